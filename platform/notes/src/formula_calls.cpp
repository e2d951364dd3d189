// The formula calls: compiling a formula into a self-contained block,
// computations behind handles, and evaluating them on notes.
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>

#include "fault.h"
#include "formula_calls.h"
#include "formula_eval.h"
#include "formula_note.h"
#include "nsf_formula.h"
#include "os_error.h"
#include "runtime_state.h"

namespace notes_internal {
namespace formula {

namespace {

// The compiled block: a header, then the name, then the text.
//   0  DWORD magic      4  WORD version   6  WORD header size
//   8  DWORD total size 12 WORD name length 14 WORD text length
//   16 DWORD checksum (FNV-1a of every byte but these four)
//   20 DWORD reserved, 0
constexpr DWORD kMagic = 0x314D4656;  // "VFM1"
constexpr WORD kVersion = 1;
// Every block carries this header size at offset 6, and ReadBlock accepts no other value, so the
// name always starts at offset 24 and the text right after it.
constexpr size_t kHeaderSize = 24;
// The name length is stored as a WORD but capped at 255 here, and both NSFFormulaCompile and
// ReadBlock reject a longer name.
constexpr size_t kMaxFormulaName = 255;

template <typename T>
T ReadAt(const unsigned char *bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <typename T>
void WriteAt(unsigned char *bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

// Hashes bytes 0 to total but skips offsets 16 to 19, where the checksum itself sits, so MakeBlock
// can hash before storing it and ReadBlock can hash a block that already holds it, and both get
// the same value.
DWORD Checksum(const unsigned char *bytes, size_t total) {
    DWORD hash = 2166136261u;
    for (size_t i = 0; i < total; i++) {
        if (i >= 16 && i < 20)
            continue;
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

}  // namespace

std::vector<unsigned char> MakeBlock(const char *name, size_t nameLength, const char *text,
                                     size_t textLength) {
    // For example, a 3-byte name and a 3-byte text give a total of 30, with the name at offset 24
    // and the text at offset 27.
    const size_t total = kHeaderSize + nameLength + textLength;
    std::vector<unsigned char> block(total);
    WriteAt<DWORD>(block.data(), 0, kMagic);
    WriteAt<WORD>(block.data(), 4, kVersion);
    WriteAt<WORD>(block.data(), 6, static_cast<WORD>(kHeaderSize));
    WriteAt<DWORD>(block.data(), 8, static_cast<DWORD>(total));
    WriteAt<WORD>(block.data(), 12, static_cast<WORD>(nameLength));
    WriteAt<WORD>(block.data(), 14, static_cast<WORD>(textLength));
    // ReadBlock rejects a block whose reserved field is not 0.
    WriteAt<DWORD>(block.data(), 20, 0);
    if (nameLength)
        std::memcpy(block.data() + kHeaderSize, name, nameLength);
    if (textLength)
        std::memcpy(block.data() + kHeaderSize + nameLength, text, textLength);
    // The checksum is written last, once every byte it covers is final.
    WriteAt<DWORD>(block.data(), 16, Checksum(block.data(), total));
    return block;
}

// A size of SIZE_MAX skips the check that the header's total equals the buffer size, and the
// checksum then reads as many bytes as the header's total names; NSFComputeStart passes it because
// it is given only a pointer.
bool ReadBlock(const unsigned char *bytes, size_t size, BlockParts *out) {
    // The header first, and only then as many bytes as it says (never more
    // than the largest formula).
    if (size < kHeaderSize || ReadAt<DWORD>(bytes, 0) != kMagic)
        return false;
    if (ReadAt<WORD>(bytes, 4) != kVersion || ReadAt<WORD>(bytes, 6) != kHeaderSize ||
        ReadAt<DWORD>(bytes, 20) != 0)
        return false;
    // The lengths are widened to size_t, so the sum checked below is at most 24 + 255 + 65535 and
    // cannot wrap.
    const size_t total = ReadAt<DWORD>(bytes, 8);
    const size_t nameLength = ReadAt<WORD>(bytes, 12);
    const size_t textLength = ReadAt<WORD>(bytes, 14);
    if (nameLength > kMaxFormulaName || total != kHeaderSize + nameLength + textLength ||
        (size != SIZE_MAX && total != size) || Checksum(bytes, total) != ReadAt<DWORD>(bytes, 16))
        return false;
    // The parts point into the caller's bytes, with no copy, so they last only as long as that
    // buffer; the name runs straight into the text, and the text ends at total with no terminating
    // NUL.
    out->name = reinterpret_cast<const char *>(bytes + kHeaderSize);
    out->nameLength = nameLength;
    out->text = out->name + nameLength;
    out->textLength = textLength;
    return true;
}

namespace {

// Parsed programs by their text, so that starting a computation of a
// formula that was just compiled (or started before) does not parse again.
// Bounded; dropped when the runtime ends.
class ProgramCache {
  public:
    // A hit is moved to the front with splice, which leaves list iterators valid, so each Entry's
    // stored position stays correct.
    std::shared_ptr<const Program> Find(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(text);
        if (found == entries_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, found->second.position);
        return found->second.program;
    }

    // A text over a quarter of kMaxBytes (1 MiB) is never cached, so no single entry can push out
    // most of the others; an existing text keeps its entry unchanged, without moving it to the
    // front.
    void Add(const std::string &text, std::shared_ptr<const Program> program) {
        if (text.size() > kMaxBytes / 4)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.count(text) != 0)
            return;
        order_.push_front(text);
        entries_.emplace(text, Entry{std::move(program), order_.begin()});
        bytes_ += text.size();
        // The least recently used entries are evicted from the back; bytes_ counts only the key
        // texts, not the parsed programs. Because of the size cap above, the entry just added is
        // never the one evicted.
        while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
            bytes_ -= order_.back().size();
            entries_.erase(order_.back());
            order_.pop_back();
        }
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        order_.clear();
        bytes_ = 0;
    }

  private:
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxBytes = 4u << 20;
    struct Entry {
        std::shared_ptr<const Program> program;
        std::list<std::string>::iterator position;
    };
    std::mutex mutex_;
    // Each text is stored twice, here and as a map key, so eviction can find the map entry from
    // the list's tail.
    std::list<std::string> order_;  // most recently used first
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
};

ProgramCache &TheCache() {
    // Allocated on the heap and never deleted, so the cache outlives static destruction and calls
    // made while the program exits still find it.
    static auto *cache = new ProgramCache;
    return *cache;
}

struct ComputeObject : HandleObject {
    std::shared_ptr<const Program> program;
};

// Holds the handles NSFComputeStart made that NSFComputeStop has not yet released, so that
// StopEverything can release whatever is left when the runtime ends.
struct OpenComputations {
    std::mutex mutex;
    std::set<DHANDLE> handles;
};

OpenComputations &TheComputations() {
    static auto *open = new OpenComputations;
    return *open;
}

// The set is swapped out under the lock, and the handles are then released without holding
// open.mutex.
void StopEverything() {
    OpenComputations &open = TheComputations();
    std::set<DHANDLE> handles;
    {
        std::lock_guard<std::mutex> lock(open.mutex);
        handles.swap(open.handles);
    }
    for (DHANDLE handle : handles)
        ReleaseHandle(HandleKind::Compute, handle);
    // Clearing the cache does not invalidate a program still in use, because every ComputeObject
    // holds its own shared_ptr to it.
    TheCache().Clear();
}

// Each output pointer is optional. A null outcome sets all three flags to FALSE, and modified is
// TRUE only when a FIELD statement set something.
void PutOutputs(DHANDLE *rethResult, DWORD *retResultLength, BOOL *matches, BOOL *deleted,
                BOOL *modified, DHANDLE result, DWORD length, const Outcome *outcome) {
    if (rethResult)
        *rethResult = result;
    if (retResultLength)
        *retResultLength = length;
    if (matches)
        *matches = outcome && outcome->matches ? TRUE : FALSE;
    if (deleted)
        *deleted = outcome && outcome->deleteNote ? TRUE : FALSE;
    if (modified)
        *modified = outcome && !outcome->fields.empty() ? TRUE : FALSE;
}

}  // namespace

void PlaceOfOffset(const char *text, size_t offset, WORD *line, WORD *column) {
    size_t l = 1, c = 1;
    for (size_t i = 0; i < offset; i++) {
        if (text[i] == '\n') {
            l++;
            c = 1;
        } else {
            c++;
        }
    }
    *line = static_cast<WORD>(l < MAXWORD ? l : MAXWORD);
    *column = static_cast<WORD>(c < MAXWORD ? c : MAXWORD);
}

// The cache key is the exact text bytes. A cache hit resets error to its default value, and a text
// that fails to parse is never cached, so it is parsed again on each call.
STATUS CompileText(const char *text, size_t length, std::shared_ptr<const Program> *out,
                   CompileError *error) {
    const std::string key(text, length);
    if (auto cached = TheCache().Find(key)) {
        *error = CompileError();
        *out = std::move(cached);
        return NOERROR;
    }
    auto program = std::make_shared<Program>();
    if (STATUS status = Parse(text, length, program.get(), error))
        return status;
    TheCache().Add(key, program);
    *out = std::move(program);
    return NOERROR;
}

// This stops at the first value that fails to encode, which can leave earlier items in out;
// callers store nothing unless it returns NOERROR.
STATUS FieldsToItems(const Outcome &outcome, std::vector<EncodedItem> *out) {
    out->clear();
    for (const FieldSet &field : outcome.fields) {
        EncodedItem item;
        item.name = field.name;
        if (STATUS status = EncodeItem(field.value, &item.type, &item.bytes))
            return status;
        out->push_back(std::move(item));
    }
    return NOERROR;
}

}  // namespace formula
}  // namespace notes_internal

using notes_internal::HandleKind;
using notes_internal::formula::CompileError;
using notes_internal::formula::ComputeObject;
using notes_internal::formula::Outcome;
using notes_internal::formula::Program;

STATUS LNPUBLIC NSFFormulaCompile(const char far *FormulaName, WORD FormulaNameLength,
                                  const char far *FormulaText, WORD FormulaTextLength,
                                  FORMULAHANDLE far *rethFormula, DWORD far *retFormulaLength,
                                  STATUS far *retCompileError, WORD far *retCompileErrorLine,
                                  WORD far *retCompileErrorColumn, WORD far *retCompileErrorOffset,
                                  WORD far *retCompileErrorLength) {
    using namespace notes_internal::formula;
    // The outputs are reset before any check, so every failure leaves a null handle and a zero
    // length.
    if (rethFormula)
        *rethFormula = NULLHANDLE;
    if (retFormulaLength)
        *retFormulaLength = 0;
    auto report = [&](STATUS status, WORD line, WORD column, WORD offset, WORD length) {
        if (retCompileError)
            *retCompileError = status;
        if (retCompileErrorLine)
            *retCompileErrorLine = line;
        if (retCompileErrorColumn)
            *retCompileErrorColumn = column;
        if (retCompileErrorOffset)
            *retCompileErrorOffset = offset;
        if (retCompileErrorLength)
            *retCompileErrorLength = length;
    };
    // The error outputs start zeroed, and only a parse failure fills them in.
    report(NOERROR, 0, 0, 0, 0);
    if (STATUS fault = notes_internal::FaultCheck("NSFFormulaCompile"))
        return fault;
    // A null name counts as length 0, whatever FormulaNameLength says.
    const size_t nameLength = FormulaName ? FormulaNameLength : 0;
    if (rethFormula == nullptr || (FormulaText == nullptr && FormulaTextLength != 0) ||
        nameLength > kMaxFormulaName)
        return ERR_BAD_PARAM;
    // A null text with length 0 becomes an empty string, so both Parse and MakeBlock get a valid
    // pointer.
    const char *text = FormulaText ? FormulaText : "";
    std::shared_ptr<const Program> program;
    CompileError error;
    try {
        if (STATUS status = CompileText(text, FormulaTextLength, &program, &error)) {
            WORD line = 0, column = 0;
            PlaceOfOffset(text, error.offset, &line, &column);
            report(status, line, column, static_cast<WORD>(error.offset),
                   static_cast<WORD>(error.length));
            return status;
        }
        // The block keeps the source text, not the parsed program; NSFComputeStart takes the
        // program from the cache or parses the text again.
        std::vector<unsigned char> block =
            MakeBlock(FormulaName, nameLength, text, FormulaTextLength);
        const size_t total = block.size();
        DHANDLE handle = notes_internal::NewMemoryObject(std::move(block));
        if (handle == NULLHANDLE)
            return ERR_MEMORY;
        *rethFormula = handle;
        if (retFormulaLength)
            *retFormulaLength = static_cast<DWORD>(total);
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

STATUS LNPUBLIC NSFComputeStart(WORD wFlags, const void far *lpCompiledFormula,
                                HCOMPUTE far *rethCompute) {
    using namespace notes_internal::formula;
    if (rethCompute)
        *rethCompute = NULLHANDLE;
    if (STATUS fault = notes_internal::FaultCheck("NSFComputeStart"))
        return fault;
    // No flags are accepted: any nonzero wFlags fails.
    if (rethCompute == nullptr || lpCompiledFormula == nullptr || wFlags != 0)
        return ERR_BAD_PARAM;
    const auto *bytes = static_cast<const unsigned char *>(lpCompiledFormula);
    BlockParts parts;
    if (!ReadBlock(bytes, SIZE_MAX, &parts))
        return ERR_FORMULA_DAMAGED;
    try {
        auto object = std::make_shared<ComputeObject>();
        CompileError error;
        // ReadBlock does not check the text, so a block that is well formed but whose text does
        // not parse is reported as damaged here.
        if (CompileText(parts.text, parts.textLength, &object->program, &error) != NOERROR)
            return ERR_FORMULA_DAMAGED;  // a whole block of a text that never compiled
        DHANDLE handle = notes_internal::RegisterHandle(HandleKind::Compute, object);
        if (handle == NULLHANDLE)
            return ERR_MEMORY;
        // Registered so that computations still open when the runtime ends are released, along
        // with the program cache.
        notes_internal::AtRuntimeEnd(StopEverything);
        OpenComputations &open = TheComputations();
        {
            std::lock_guard<std::mutex> lock(open.mutex);
            open.handles.insert(handle);
        }
        *rethCompute = handle;
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

STATUS LNPUBLIC NSFComputeEvaluate(HCOMPUTE hCompute, NOTEHANDLE hNote, DHANDLE far *rethResult,
                                   DWORD far *retResultLength, BOOL far *retNoteMatchesFormula,
                                   BOOL far *retNoteShouldBeDeleted, BOOL far *retNoteModified) {
    using namespace notes_internal::formula;
    using notes_internal::nsf::NoteObject;
    PutOutputs(rethResult, retResultLength, retNoteMatchesFormula, retNoteShouldBeDeleted,
               retNoteModified, NULLHANDLE, 0, nullptr);
    std::shared_ptr<NoteObject> note;
    STATUS noteStatus = NOERROR;
    // A null note handle is allowed: the formula is then evaluated with no items to read.
    if (hNote != NULLHANDLE)
        noteStatus = notes_internal::nsf::LookupNote(hNote, &note);
    // The note is looked up before the fault check so that its database path can be passed. The
    // errors are then returned in this order: fault, bad compute handle, bad note.
    if (STATUS fault = notes_internal::FaultCheck(
            "NSFComputeEvaluate", note ? note->db->file->relPath().c_str() : nullptr))
        return fault;
    std::shared_ptr<ComputeObject> compute;
    if (STATUS status = notes_internal::Lookup(HandleKind::Compute, hCompute, &compute))
        return status;
    if (noteStatus != NOERROR)
        return noteStatus;
    try {
        Outcome outcome;
        std::vector<EncodedItem> fields;
        std::string resultBytes;
        WORD resultType = 0;
        DHANDLE result = NULLHANDLE;
        // With a note, its mutex is held from evaluation through the stores, so items read and
        // items written belong to one state; closed is checked only after the lock is taken.
        std::unique_lock<std::mutex> lock;
        if (note) {
            lock = std::unique_lock<std::mutex>(note->mutex);
            if (note->closed)
                return ERR_INVALID_HANDLE;
        }
        const notes_internal::ItemSource *items = note.get();
        if (STATUS status = Evaluate(*compute->program, items, &outcome))
            return status;
        // Everything that can fail comes before the note changes.
        if (STATUS status = FieldsToItems(outcome, &fields))
            return status;
        // The result object is built only when the caller asks for it.
        if (rethResult) {
            const bool text = outcome.result.kind == notes_internal::ValueKind::Text;
            if (STATUS status =
                    notes_internal::EncodeValue(outcome.result, text, &resultType, &resultBytes))
                return status;
            // The result's layout is a 2-byte type followed by the encoded value; for example, 10
            // encoded bytes give a 12-byte object and a reported length of 12.
            std::vector<unsigned char> bytes(2 + resultBytes.size());
            std::memcpy(bytes.data(), &resultType, 2);
            std::memcpy(bytes.data() + 2, resultBytes.data(), resultBytes.size());
            result = notes_internal::NewMemoryObject(std::move(bytes));
            if (result == NULLHANDLE)
                return ERR_MEMORY;
        }
        if (note) {
            for (const EncodedItem &field : fields) {
                // When a store fails, the result handle made above is released, so the caller is
                // never handed a handle on failure.
                if (STATUS status = StoreItem(note.get(), field.name, field.type, field.bytes)) {
                    if (result)
                        notes_internal::ReleaseHandle(HandleKind::Memory, result);
                    return status;
                }
            }
        }
        const DWORD resultLength = result ? static_cast<DWORD>(2 + resultBytes.size()) : 0;
        PutOutputs(rethResult, retResultLength, retNoteMatchesFormula, retNoteShouldBeDeleted,
                   retNoteModified, result, resultLength, &outcome);
        // Without a note nothing can change, so modified is forced to FALSE even when FIELD
        // statements ran.
        if (!note && retNoteModified)
            *retNoteModified = FALSE;  // no note to change
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

STATUS LNPUBLIC NSFComputeStop(HCOMPUTE hCompute) {
    using namespace notes_internal::formula;
    if (STATUS fault = notes_internal::FaultCheck("NSFComputeStop"))
        return fault;
    // The handle leaves the set of open computations only after ReleaseHandle succeeds, so a bad
    // or already-released handle returns its error and leaves the set unchanged.
    if (STATUS status = notes_internal::ReleaseHandle(HandleKind::Compute, hCompute))
        return status;
    OpenComputations &open = TheComputations();
    std::lock_guard<std::mutex> lock(open.mutex);
    open.handles.erase(hCompute);
    return NOERROR;
}
