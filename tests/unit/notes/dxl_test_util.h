// Helpers of the DXL tests: texts handed to an import in chunks, exports
// gathered, and the notes of a database in a form that compares.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "notes_api.h"
#include "nsf_test_util.h"
#include "standin/dxl.h"
#include "test_support.h"

namespace dxl_test {

// Central Europe and New York, with their daylight-saving rules.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";

using nsf_test::NoteIds;
using nsf_test::NoteOid;

// Hands the text in chunks of the given size; fails with failStatus once
// failAt bytes are handed.
struct TextReader {
    std::string text;
    size_t chunk = 1 << 20;
    size_t pos = 0;
    size_t failAt = std::string::npos;
    STATUS failStatus = ERR_FILE_IO;
    size_t calls = 0;
};

inline STATUS LNCALLBACK ReadText(void *context, char *buffer, DWORD length, DWORD *retLength) {
    auto *r = static_cast<TextReader *>(context);
    r->calls++;
    if (r->pos >= r->failAt)
        return r->failStatus;
    size_t n = std::min<size_t>({r->chunk, length, r->text.size() - r->pos});
    std::memcpy(buffer, r->text.data() + r->pos, n);
    r->pos += n;
    *retLength = static_cast<DWORD>(n);
    return NOERROR;
}

inline STATUS LNCALLBACK WriteText(void *context, const char *bytes, DWORD length) {
    static_cast<std::string *>(context)->append(bytes, length);
    return NOERROR;
}

inline STATUS LNCALLBACK RefuseWrite(void *, const char *, DWORD) {
    return ERR_FILE_IO;
}

// One note as the note calls see it.
struct SeenItem {
    std::string name;
    WORD type;
    WORD flags;
    std::string bytes;
    bool operator==(const SeenItem &o) const {
        return name == o.name && type == o.type && flags == o.flags && bytes == o.bytes;
    }
};
struct SeenNote {
    WORD noteClass;
    DWORD seq;
    std::vector<SeenItem> items;
    bool operator==(const SeenNote &o) const {
        return noteClass == o.noteClass && seq == o.seq && items == o.items;
    }
};

inline std::string UnidKey(const OID &oid) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X", oid.File.Innards[1], oid.File.Innards[0],
                  oid.Note.Innards[1], oid.Note.Innards[0]);
    return text;
}

// Every stored note by UNID, deletion stubs left out.
inline std::map<std::string, SeenNote> Snapshot(DBHANDLE db) {
    std::map<std::string, SeenNote> notes;
    for (NOTEID id : NoteIds(db)) {
        NOTEHANDLE note = NULLHANDLE;
        if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
            continue;
        SeenNote seen{};
        NSFNoteGetInfo(note, _NOTE_CLASS, &seen.noteClass);
        OID oid = NoteOid(note);
        seen.seq = oid.Sequence;
        BLOCKID item{};
        STATUS s = NSFItemInfo(note, nullptr, 0, &item, nullptr, nullptr, nullptr);
        while (s == NOERROR) {
            char name[256] = {};
            WORD nameLength = 0, flags = 0, type = 0;
            BLOCKID value{};
            DWORD length = 0;
            NSFItemQuery(note, item, name, sizeof name, &nameLength, &flags, &type, &value,
                         &length);
            const char *p = OSLockBlock(char, value);
            seen.items.push_back(
                {std::string(name, nameLength), type, flags, std::string(p + 2, length - 2)});
            OSUnlockBlock(value);
            BLOCKID next{};
            s = NSFItemInfoNext(note, item, nullptr, 0, &next, nullptr, nullptr, nullptr);
            item = next;
        }
        notes[UnidKey(oid)] = seen;
        NSFNoteClose(note);
    }
    return notes;
}

// The same notes by UNID, item for item; a difference is shown by name.
inline void ExpectSameNotes(const std::map<std::string, SeenNote> &actual,
                            const std::map<std::string, SeenNote> &expected,
                            const std::string &what = "") {
    EXPECT_EQ(actual.size(), expected.size()) << what;
    for (const auto &e : expected) {
        auto a = actual.find(e.first);
        if (a == actual.end()) {
            ADD_FAILURE() << what << ": no note of UNID " << e.first;
            continue;
        }
        EXPECT_EQ(a->second.noteClass, e.second.noteClass) << what << ": " << e.first;
        EXPECT_EQ(a->second.seq, e.second.seq) << what << ": " << e.first;
        ASSERT_EQ(a->second.items.size(), e.second.items.size()) << what << ": " << e.first;
        for (size_t i = 0; i < e.second.items.size(); i++) {
            const SeenItem &x = a->second.items[i], &y = e.second.items[i];
            EXPECT_TRUE(x == y) << what << ": item " << i << " \"" << x.name << "\" type " << x.type
                                << " flags " << x.flags << " (" << x.bytes.size()
                                << " bytes), wanted \"" << y.name << "\" type " << y.type
                                << " flags " << y.flags << " (" << y.bytes.size() << " bytes)";
        }
    }
}

// Without the icon note, which each new database has of its own.
inline std::map<std::string, SeenNote> WithoutIcon(std::map<std::string, SeenNote> notes) {
    for (auto it = notes.begin(); it != notes.end();)
        it = it->second.noteClass == NOTE_CLASS_ICON ? notes.erase(it) : std::next(it);
    return notes;
}

// Calls visit with each note of the database, open, and its class, until
// it says to stop (false).
inline void ForEachNote(DBHANDLE db,
                        const std::function<bool(NOTEID, NOTEHANDLE, WORD noteClass)> &visit) {
    for (NOTEID id : NoteIds(db)) {
        NOTEHANDLE note = NULLHANDLE;
        if (NSFNoteOpen(db, id, 0, &note) != NOERROR)
            continue;
        WORD c = 0;
        NSFNoteGetInfo(note, _NOTE_CLASS, &c);
        const bool more = visit(id, note, c);
        NSFNoteClose(note);
        if (!more)
            return;
    }
}

// The first note of the class that match accepts (any, without one), or 0.
inline NOTEID FirstNote(DBHANDLE db, WORD noteClass,
                        const std::function<bool(NOTEHANDLE)> &match = nullptr) {
    NOTEID found = 0;
    ForEachNote(db, [&](NOTEID id, NOTEHANDLE note, WORD c) {
        if (c == noteClass && (!match || match(note)))
            found = id;
        return found == 0;
    });
    return found;
}

// Each piece stands in the text of an export.
inline void ExpectWritten(const std::string &exported, const std::vector<std::string> &pieces) {
    for (const std::string &piece : pieces)
        EXPECT_NE(exported.find(piece), std::string::npos) << piece << "\n" << exported;
}

inline std::string Lmbcs(const std::string &utf8) {
    std::vector<char> out(3 * utf8.size() + 3);
    WORD n = OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, utf8.data(), static_cast<WORD>(utf8.size()),
                         out.data(), static_cast<WORD>(out.size()));
    return std::string(out.data(), n);
}

inline std::string Bytes(const void *p, size_t n) {
    return std::string(static_cast<const char *>(p), n);
}

// Strips what differs between two databases of the same notes: the note
// IDs and the database's path.
inline std::string WithoutIds(std::string dxl) {
    auto erase = [&](size_t at, size_t prefix) {
        const size_t end = dxl.find('\'', at + prefix);
        dxl.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    };
    for (size_t at = dxl.find(" noteid='"); at != std::string::npos; at = dxl.find(" noteid='", at))
        erase(at, 9);
    const size_t database = dxl.find("<database path='");
    if (database != std::string::npos)
        erase(database + 9, 7);
    return dxl;
}

class DxlTest : public nsf_test::NsfTest {
  protected:
    STATUS Import(DBHANDLE db, const std::string &text, StandinDxlResult *result = nullptr,
                  size_t chunk = 1 << 20) {
        TextReader reader;
        reader.text = text;
        reader.chunk = chunk;
        StandinDxlResult local{};
        return StandinDxlImport(db, ReadText, &reader, result ? result : &local);
    }
    // The export of a new database that the text was imported into.
    std::string ImportedAndExported(const std::string &text) {
        const std::string path = "imported" + std::to_string(++databases_) + ".nsf";
        DBHANDLE db = CreateAndOpen(path.c_str());
        StandinDxlResult result{};
        EXPECT_EQ(Import(db, text, &result), NOERROR) << path << ": " << result.message;
        std::string out = Export(db);
        NSFDbClose(db);
        return out;
    }
    // Import, export, import, export: both exports are the same text but
    // for the note IDs and paths; the first export is returned.
    std::string RoundTrip(const std::string &text) {
        const std::string first = ImportedAndExported(text);
        EXPECT_EQ(WithoutIds(ImportedAndExported(first)), WithoutIds(first));
        return first;
    }
    std::string Export(DBHANDLE db) {
        std::string out;
        char problem[256] = {};
        EXPECT_EQ(StandinDxlExport(db, WriteText, &out, nullptr, problem, sizeof problem), NOERROR)
            << problem;
        return out;
    }
    // An item appended as it is, with any type and flags.
    void Append(NOTEHANDLE note, const char *name, WORD type, WORD flags,
                const std::string &bytes) {
        ASSERT_NOERROR(NSFItemAppend(note, flags, name, static_cast<WORD>(std::strlen(name)), type,
                                     bytes.data(), static_cast<DWORD>(bytes.size())));
    }
    NOTEID StoreWith(DBHANDLE db, WORD noteClass, const std::function<void(NOTEHANDLE)> &fill) {
        NOTEHANDLE note = NULLHANDLE;
        EXPECT_NOERROR(NSFNoteCreate(db, &note));
        NSFNoteSetInfo(note, _NOTE_CLASS, &noteClass);
        fill(note);
        EXPECT_NOERROR(NSFNoteUpdate(note, 0));
        NOTEID id = nsf_test::NoteId(note);
        EXPECT_NOERROR(NSFNoteClose(note));
        return id;
    }

  private:
    int databases_ = 0;
};

}  // namespace dxl_test
