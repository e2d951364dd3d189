// Design lookup and collections (nif.h), over the view engine of
// nif_view.h.
#include "nif.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "collation.h"
#include "fault.h"
#include "nif_view.h"
#include "nsf_internal.h"
#include "nsf_note.h"
#include "os_error.h"
#include "os_mem_internal.h"
#include "runtime_state.h"

namespace notes_internal {
namespace {

// An open view: a snapshot of the view's index (nif_view.h), read as the
// calls ask. It holds one connection, so its calls take turns.
struct CollectionObject : HandleObject {
    // The shared_ptr keeps the DbFile alive as long as the collection holds it.
    std::shared_ptr<nsf::DbFile> file;
    // Kept so NIFUpdateCollection can take a fresh snapshot of the same view.
    NOTEID view = 0;
    // Guards snapshot: NIFFindByName and NIFReadEntries hold it for their whole read,
    // NIFUpdateCollection only for the swap.
    std::mutex mutex;
    std::unique_ptr<views::Snapshot> snapshot;
};

// Every open collection handle, so CloseAllCollections can release those the caller left open.
struct OpenCollections {
    std::mutex mutex;
    std::set<DHANDLE> handles;
};

OpenCollections &TheOpenCollections() {
    // Allocated and never freed, so the registry is still usable when CloseAllCollections runs at
    // runtime end, even during static destruction.
    static auto *open = new OpenCollections;
    return *open;
}

// Swaps the set out under the lock and releases outside it, so ReleaseHandle never runs with
// open.mutex held, and a close racing with this finds the handle already gone from the set.
void CloseAllCollections() {
    std::set<DHANDLE> handles;
    {
        OpenCollections &open = TheOpenCollections();
        std::lock_guard<std::mutex> lock(open.mutex);
        handles.swap(open.handles);
    }
    for (DHANDLE handle : handles)
        ReleaseHandle(HandleKind::Collection, handle);
}

// The path of a collection's database for the fault point of a call, null
// when the handle did not look up.
const char *PathFor(STATUS lookup, const std::shared_ptr<CollectionObject> &collection) {
    // collection is only dereferenced after a successful lookup, since it is empty otherwise.
    return lookup == NOERROR ? collection->file->relPath().c_str() : nullptr;
}

// Whether a design note's "$Flags" fits a pattern of NIFFindDesignNoteExt.
bool FlagsFit(const std::string &flags, const char *pattern) {
    // A null or empty pattern fits every note.
    if (pattern == nullptr || *pattern == '\0')
        return true;
    const char sign = *pattern;
    // A leading '-' or '+' is a sign and not part of the character set; with no sign the whole
    // pattern is the set.
    const std::string set = sign == '-' || sign == '+' ? pattern + 1 : pattern;
    auto holds = [&](char ch) { return flags.find(ch) != std::string::npos; };
    // With flags "PQ": "-Q" fails because Q is present, "+XQ" fits because Q is present, and "PX"
    // fails because X is missing.
    if (sign == '-')
        return std::none_of(set.begin(), set.end(), holds);
    if (sign == '+')
        return std::any_of(set.begin(), set.end(), holds);
    return std::all_of(set.begin(), set.end(), holds);
}

// Places 1 to count are entries; 0 and count + 1 are the two ends.
bool OnEntry(size_t at, size_t count) {
    return at >= 1 && at <= count;
}

// Up to `moves` moves of a navigator from place `at` among `count` entries
// (0 stands before the first, count + 1 after the last), one at a time: a
// move that leaves the entries stops there, at 0 or count + 1, and does not
// count. Returns the moves that reached an entry.
size_t Skip(WORD navigator, size_t moves, size_t count, size_t *at) {
    if (moves == 0)
        return 0;
    // Only NEXT and PREV move. NAVIGATE_CURRENT, or a move from the end it points away from,
    // returns 0 and leaves at unchanged.
    if (navigator == NAVIGATE_NEXT && *at <= count) {
        // With count 10, at 7 and 5 moves, room is 3, so at becomes 11 and 3 is returned.
        const size_t room = count - *at;
        if (moves <= room) {
            *at += moves;
            return moves;
        }
        *at = count + 1;
        return room;
    }
    if (navigator == NAVIGATE_PREV && *at > 0) {
        // From at 3 with 5 moves, room is 2, so at becomes 0 and 2 is returned.
        const size_t room = *at - 1;
        if (moves <= room) {
            *at -= moves;
            return moves;
        }
        *at = 0;
        return room;
    }
    return 0;
}

void SetPosition(COLLECTIONPOSITION *position, size_t at) {
    // Only the first tumbler is used; Level and every other field are zeroed, matching what
    // NIFReadEntries accepts.
    std::memset(position, 0, sizeof *position);
    position->Tumbler[0] = static_cast<DWORD>(at);
}

}  // namespace
}  // namespace notes_internal

using notes_internal::HandleKind;
using notes_internal::nsf::DbObject;

STATUS LNPUBLIC NIFFindDesignNoteExt(DBHANDLE hFile, const char far *Name, WORD Class,
                                     const char far *pszFlags, NOTEID far *retNoteID,
                                     DWORD Options) {
    // Cleared first so every error leaves 0.
    if (retNoteID != nullptr)
        *retNoteID = 0;
    std::shared_ptr<DbObject> db;
    // The handle is checked before the parameters, so a bad handle reports its own error even when
    // the parameters are also bad.
    if (STATUS status = notes_internal::nsf::DbForCall("NIFFindDesignNoteExt", hFile, &db))
        return status;
    if (Name == nullptr || retNoteID == nullptr || Options != 0)
        return ERR_BAD_PARAM;
    try {
        std::vector<notes_internal::nsf::DbFile::DesignMatch> matches;
        // Matches come in FindDesigns' order, and the first whose $Flags fit the pattern wins
        // among designs with the same name.
        if (STATUS status = db->file->FindDesigns(Class, Name, std::strlen(Name), &matches))
            return status;
        for (const auto &match : matches) {
            if (notes_internal::FlagsFit(match.flags, pszFlags)) {
                *retNoteID = match.id;
                return NOERROR;
            }
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    // Reached when no match fits, including when FindDesigns finds none.
    return ERR_DESIGN_NOT_FOUND;
}

STATUS LNPUBLIC NIFOpenCollection(DBHANDLE hViewDB, DBHANDLE hDataDB, NOTEID ViewNoteID,
                                  WORD OpenFlags, DHANDLE hUnreadList,
                                  HCOLLECTION far *rethCollection, NOTEHANDLE far *rethViewNote,
                                  UNID far *retViewUNID, DHANDLE far *rethCollapsedList,
                                  DHANDLE far *rethSelectedList) {
    using namespace notes_internal;
    (void)hUnreadList;
    // Every output handle starts as NULLHANDLE, so the caller sees no handle after any error;
    // rethCollapsedList and rethSelectedList are not set anywhere else.
    for (DHANDLE *out : {rethCollection, rethViewNote, rethCollapsedList, rethSelectedList}) {
        if (out != nullptr)
            *out = NULLHANDLE;
    }
    if (retViewUNID != nullptr)
        std::memset(retViewUNID, 0, sizeof *retViewUNID);
    std::shared_ptr<DbObject> viewDb, dataDb;
    if (STATUS status = nsf::DbForCall("NIFOpenCollection", hViewDB, &viewDb))
        return status;
    if (STATUS status = nsf::LookupDb(hDataDB, &dataDb))
        return status;
    // OPEN_REBUILD_INDEX is the only flag accepted.
    if (rethCollection == nullptr || (OpenFlags & ~OPEN_REBUILD_INDEX) != 0)
        return ERR_BAD_PARAM;
    // Both handles must refer to the same DbFile object.
    if (dataDb->file != viewDb->file)
        return ERR_VIEW_OTHER_DATABASE;
    if (ViewNoteID == 0)
        return ERR_INVALID_NOTE;
    try {
        auto collection = std::make_shared<CollectionObject>();
        collection->file = viewDb->file;
        collection->view = ViewNoteID;
        // The rebuild comes before the snapshot, so the snapshot reads the rebuilt index.
        if (OpenFlags & OPEN_REBUILD_INDEX) {
            if (STATUS status = views::Build(*viewDb->file, ViewNoteID, true))
                return status;
        }
        UNID unid{};
        if (STATUS status =
                views::Snapshot::Take(viewDb->file, ViewNoteID, &unid, &collection->snapshot))
            return status;

        std::shared_ptr<nsf::NoteObject> viewNote;
        if (rethViewNote != nullptr) {
            // The view note is opened before the handle is registered, so a failure here leaves
            // nothing registered.
            if (STATUS status = nsf::OpenStoredNote(viewDb, ViewNoteID, &viewNote))
                return status;
        }
        AtRuntimeEnd(CloseAllCollections);
        DHANDLE handle = RegisterHandle(HandleKind::Collection, collection);
        // The view note opened above is closed, so a failed registration leaves no note handle
        // behind.
        if (handle == NULLHANDLE) {
            if (viewNote)
                nsf::CloseNote(viewNote->handle);
            return ERR_MEMORY;
        }
        {
            // Only a handle that was registered is listed, so CloseAllCollections never releases
            // one that failed.
            OpenCollections &open = TheOpenCollections();
            std::lock_guard<std::mutex> lock(open.mutex);
            open.handles.insert(handle);
        }
        *rethCollection = handle;
        if (viewNote)
            *rethViewNote = viewNote->handle;
        if (retViewUNID != nullptr)
            *retViewUNID = unid;
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

STATUS LNPUBLIC NIFFindByName(HCOLLECTION hCollection, const char far *Name, WORD FindFlags,
                              COLLECTIONPOSITION far *retIndexPos, DWORD far *retNumMatches) {
    using namespace notes_internal;
    // An error leaves position 0 and no matches.
    if (retIndexPos != nullptr)
        SetPosition(retIndexPos, 0);
    if (retNumMatches != nullptr)
        *retNumMatches = 0;
    std::shared_ptr<CollectionObject> collection;
    STATUS found = Lookup(HandleKind::Collection, hCollection, &collection);
    // The fault point is checked before the lookup result, with a null path when the handle is
    // unknown.
    if (STATUS fault = FaultCheck("NIFFindByName", PathFor(found, collection)))
        return fault;
    if (found != NOERROR)
        return found;
    const WORD known = FIND_PARTIAL | FIND_CASE_INSENSITIVE | FIND_LAST_EQUAL;
    // Any flag outside the three known ones is rejected.
    if (Name == nullptr || (FindFlags & ~known) != 0)
        return ERR_BAD_PARAM;
    size_t first = 0, matches = 0;
    try {
        // The key is built before the collection mutex is taken, so the lock covers only the
        // search.
        const std::string key = CollationKey(Name, std::strlen(Name));
        std::lock_guard<std::mutex> lock(collection->mutex);
        if (STATUS status =
                collection->snapshot->Find(key, (FindFlags & FIND_PARTIAL) != 0, &first, &matches))
            return status;
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    if (matches == 0)
        return ERR_NIF_KEY_NOT_FOUND;
    // With first 4 and 3 matches, FIND_LAST_EQUAL gives place 6; otherwise the place is 4.
    const size_t place = (FindFlags & FIND_LAST_EQUAL) ? first + matches - 1 : first;
    if (retIndexPos != nullptr)
        SetPosition(retIndexPos, place);
    if (retNumMatches != nullptr)
        *retNumMatches = static_cast<DWORD>(matches);
    return NOERROR;
}

STATUS LNPUBLIC NIFReadEntries(HCOLLECTION hCollection, COLLECTIONPOSITION far *IndexPos,
                               WORD SkipNavigator, DWORD SkipCount, WORD ReturnNavigator,
                               DWORD ReturnCount, DWORD ReturnMask, DHANDLE far *rethBuffer,
                               WORD far *retBufferLength, DWORD far *retNumEntriesSkipped,
                               DWORD far *retNumEntriesReturned, WORD far *retSignalFlags) {
    using namespace notes_internal;
    if (rethBuffer != nullptr)
        *rethBuffer = NULLHANDLE;
    if (retBufferLength != nullptr)
        *retBufferLength = 0;
    if (retNumEntriesSkipped != nullptr)
        *retNumEntriesSkipped = 0;
    if (retNumEntriesReturned != nullptr)
        *retNumEntriesReturned = 0;
    if (retSignalFlags != nullptr)
        *retSignalFlags = 0;
    std::shared_ptr<CollectionObject> collection;
    STATUS found = Lookup(HandleKind::Collection, hCollection, &collection);
    if (STATUS fault = FaultCheck("NIFReadEntries", PathFor(found, collection)))
        return fault;
    if (found != NOERROR)
        return found;
    auto knownNavigator = [](WORD navigator) {
        return navigator == NAVIGATE_CURRENT || navigator == NAVIGATE_NEXT ||
               navigator == NAVIGATE_PREV;
    };
    // Only a flat position is read, so a nonzero Level is rejected, as is any ReturnMask bit other
    // than READ_MASK_NOTEID.
    if (!knownNavigator(SkipNavigator) || !knownNavigator(ReturnNavigator) ||
        (ReturnMask & ~static_cast<DWORD>(READ_MASK_NOTEID)) != 0 ||
        (IndexPos != nullptr && IndexPos->Level != 0))
        return ERR_BAD_PARAM;

    // One lock covers count, skip and read, so all three use the same snapshot even if
    // NIFUpdateCollection swaps it meanwhile.
    std::lock_guard<std::mutex> lock(collection->mutex);
    views::Snapshot &snapshot = *collection->snapshot;
    size_t count = 0;
    if (STATUS status = snapshot.Count(&count))
        return status;
    // A null IndexPos starts before the first entry, and a place past the end is clamped to count
    // + 1.
    size_t at = IndexPos != nullptr ? IndexPos->Tumbler[0] : 0;
    if (at > count)
        at = count + 1;
    const DWORD skipped = static_cast<DWORD>(Skip(SkipNavigator, SkipCount, count, &at));

    // The return starts on the entry it stands on, or one move away from
    // either end; it goes on by its navigator up to the count, the end of
    // the view, or a full buffer (at most 65535 bytes).
    size_t cursor = at;
    // After a skip ran off the end (at = count + 1), a PREV return starts on the last entry; a
    // NEXT return from there finds no entry and returns nothing.
    if (!OnEntry(cursor, count)) {
        if (ReturnNavigator == NAVIGATE_NEXT && cursor == 0)
            cursor = 1;
        else if (ReturnNavigator == NAVIGATE_PREV && cursor == count + 1)
            cursor = count;
    }
    size_t returned = 0, last = at;
    bool more = false;
    if (OnEntry(cursor, count) && ReturnCount > 0) {
        // Counts the entries from cursor to the end in the return direction; NAVIGATE_CURRENT
        // reads only the entry at the cursor.
        const size_t ahead = ReturnNavigator == NAVIGATE_NEXT   ? count - cursor + 1
                             : ReturnNavigator == NAVIGATE_PREV ? cursor
                                                                : 1;
        // Only a return of IDs is limited: retBufferLength is a WORD, so at most 0xFFFF /
        // sizeof(NOTEID) IDs can be reported.
        const size_t room = ReturnMask != 0 ? 0xFFFF / sizeof(NOTEID) : SIZE_MAX;
        returned = std::min<size_t>({ReturnCount, ahead, room});
        // SIGNAL_MORE_TO_DO is raised when the count or the buffer limit, not the end of the view,
        // stopped the return.
        more = returned < ahead;
        // last is the place of the final entry returned and stays at when nothing is returned;
        // NEXT from cursor 3 returning 4 entries gives 6.
        last = ReturnNavigator == NAVIGATE_PREV ? cursor - (returned - 1) : cursor + (returned - 1);
    }
    try {
        std::vector<NOTEID> ids;
        if (ReturnMask != 0 && returned > 0) {
            // Reads forward unless the navigator is PREV; NAVIGATE_CURRENT reads its one entry
            // forward.
            if (STATUS status =
                    snapshot.Read(cursor, ReturnNavigator != NAVIGATE_PREV, returned, &ids))
                return status;
        }
        // The IDs go into a new memory object only when the caller asked for a buffer; otherwise
        // they are dropped.
        if (!ids.empty() && rethBuffer != nullptr) {
            std::vector<unsigned char> bytes(ids.size() * sizeof(NOTEID));
            std::memcpy(bytes.data(), ids.data(), bytes.size());
            DHANDLE handle = NewMemoryObject(std::move(bytes));
            if (handle == NULLHANDLE)
                return ERR_MEMORY;
            *rethBuffer = handle;
            if (retBufferLength != nullptr)
                *retBufferLength = static_cast<WORD>(ids.size() * sizeof(NOTEID));
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    // The outputs are written only after a successful read, so an error leaves IndexPos as it was.
    if (IndexPos != nullptr)
        SetPosition(IndexPos, last);
    if (retNumEntriesSkipped != nullptr)
        *retNumEntriesSkipped = skipped;
    if (retNumEntriesReturned != nullptr)
        *retNumEntriesReturned = static_cast<DWORD>(returned);
    if (retSignalFlags != nullptr && more)
        *retSignalFlags = SIGNAL_MORE_TO_DO;
    return NOERROR;
}

STATUS LNPUBLIC NIFUpdateCollection(HCOLLECTION hCollection) {
    using namespace notes_internal;
    std::shared_ptr<CollectionObject> collection;
    STATUS found = Lookup(HandleKind::Collection, hCollection, &collection);
    if (STATUS fault = FaultCheck("NIFUpdateCollection", PathFor(found, collection)))
        return fault;
    if (found != NOERROR)
        return found;
    try {
        // The new snapshot is taken without the collection mutex, so readers wait only for the
        // swap.
        std::unique_ptr<views::Snapshot> fresh;
        if (STATUS status =
                views::Snapshot::Take(collection->file, collection->view, nullptr, &fresh))
            return status;
        // The old snapshot is let go after the lock.
        std::lock_guard<std::mutex> lock(collection->mutex);
        collection->snapshot.swap(fresh);
    } catch (const std::bad_alloc &) {
        return ERR_MEMORY;
    }
    return NOERROR;
}

STATUS LNPUBLIC NIFCloseCollection(HCOLLECTION hCollection) {
    using namespace notes_internal;
    std::shared_ptr<CollectionObject> collection;
    STATUS found = Lookup(HandleKind::Collection, hCollection, &collection);
    if (STATUS fault = FaultCheck("NIFCloseCollection", PathFor(found, collection)))
        return fault;
    if (found != NOERROR)
        return found;
    // Drops this call's reference before the release, so it does not keep the object alive past
    // ReleaseHandle.
    collection.reset();
    if (STATUS status = ReleaseHandle(HandleKind::Collection, hCollection))
        return status;
    // The registry entry goes only after a successful release; if the release fails, the handle
    // stays listed for CloseAllCollections.
    OpenCollections &open = TheOpenCollections();
    std::lock_guard<std::mutex> lock(open.mutex);
    open.handles.erase(hCollection);
    return NOERROR;
}
