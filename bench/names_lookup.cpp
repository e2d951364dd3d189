// The directory at two sizes in one run: a small one of 100 people and a
// large one of 100,000 (each names.nsf of a server of its own). For each:
// "$Users" opened as a collection and a person found and read in it (as the
// task reads the directory's views), a lookup of a person in "$Users" as the
// worker's LookupMailLocations makes it (NAMELookup2 of one name with
// "MailServer", "MailFile" and "FullName", the walk, the free), and a save
// of a person with the directory's views kept. The rounds take turns
// between the two sizes; each median of the large directory is printed
// beside the small one's as a ratio (goal for the reads: near 1). The
// large directory is also this server's own, where the names expansion
// looks: the query of a group of 100 as the worker makes it (the
// expansion, then one lookup per member; the system's goal: under 50 ms) is
// timed on it.
//
//   names_lookup [SMALL] [LARGE] [ROUNDS]   defaults: 100, 100000, 200
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "names.h"
#include "nif.h"
#include "nsf_db.h"
#include "nsf_note.h"
#include "os_mem.h"
#include "os_runtime.h"
#include "standin/dxl.h"
#include "standin/nsf.h"
#include "textlist.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kMembers = 100;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "names_lookup: %s failed\n", what);
        std::exit(1);
    }
}

void SetText(NOTEHANDLE note, const char *name, const std::string &text) {
    Check(NSFItemSetText(note, name, text.data(), static_cast<WORD>(text.size())) == NOERROR,
          "NSFItemSetText");
}

void StoreView(DBHANDLE db, const char *title, const char *selection, const char *key) {
    NOTEHANDLE note;
    Check(NSFNoteCreate(db, &note) == NOERROR, "NSFNoteCreate");
    const WORD view = NOTE_CLASS_VIEW;
    NSFNoteSetInfo(note, _NOTE_CLASS, &view);
    SetText(note, "$TITLE", title);
    SetText(note, "$SelectionFormula", selection);
    SetText(note, "$KeyFormula", key);
    Check(NSFNoteUpdate(note, 0) == NOERROR, "NSFNoteUpdate");
    Check(NSFNoteClose(note) == NOERROR, "NSFNoteClose");
}

std::string Canonical(int i) {
    return "CN=Person " + std::to_string(i) + "/OU=Staff/O=Acme";
}

std::string Text(const char *item, const std::string &text) {
    return std::string("<item name='") + item + "'><text>" + text + "</text></item>";
}

// The people and the group as one import: one transaction.
std::string DirectoryText(int people) {
    std::string dxl = "<database>";
    for (int i = 0; i < people; i++) {
        const std::string n = std::to_string(i);
        dxl += "<document form='Person'>" + Text("Type", "Person") +
               "<item name='FullName'><textlist><text>" + Canonical(i) + "</text><text>Person " +
               n + "</text></textlist></item>" + Text("ShortName", "p" + n) +
               Text("MailServer", "CN=Mail" + std::to_string(i % 4) + "/O=Acme") +
               Text("MailFile", "mail/p" + n) +
               Text("Department", "Department " + std::to_string(i % 40)) +
               Text("Comment", std::string(120, 'c')) + "</document>";
    }
    dxl += "<document form='Group'>" + Text("ListName", "Bench Group") +
           "<item name='Members'><textlist>";
    for (int i = 0; i < kMembers; i++)
        dxl += "<text>" + Canonical(i * (people / kMembers)) + "</text>";
    return dxl + "</textlist></item></document></database>";
}

STATUS LNCALLBACK ReadText(void *context, char *buffer, DWORD length, DWORD *retLength) {
    auto *reader = static_cast<std::pair<const std::string *, size_t> *>(context);
    const size_t n = std::min<size_t>(length, reader->first->size() - reader->second);
    std::memcpy(buffer, reader->first->data() + reader->second, n);
    reader->second += n;
    *retLength = static_cast<DWORD>(n);
    return NOERROR;
}

// One lookup as the worker's LookupMailLocations makes it.
void LookUp(const std::string &server, const std::string &name) {
    static const std::string spaces("$Users\0", 7);
    static const std::string items("MailServer\0MailFile\0FullName\0", 29);
    const std::string names = name + '\0';
    DHANDLE buffer = NULLHANDLE;
    Check(NAMELookup2(server.c_str(), 0, 1, spaces.data(), 1, names.data(), 3, items.data(),
                      &buffer) == NOERROR,
          "NAMELookup2");
    const void *lookup = OSLockObject(buffer);
    WORD matches = 0;
    const void *entry = NAMELocateNextName2(lookup, nullptr, &matches);
    Check(entry != nullptr && matches == 1, "one match");
    const void *match = NAMELocateNextMatch2(lookup, entry, nullptr);
    WORD type = 0, size = 0;
    Check(NAMELocateItem2(match, 1, &type, &size) != nullptr && type == TYPE_TEXT, "MailFile");
    char full[256];
    Check(NAMEGetTextItem2(match, 2, 0, full, sizeof full) == NOERROR, "FullName");
    OSUnlockObject(buffer);
    OSMemFree(buffer);
}

// The expansion as the worker calls it; the names it gives.
std::vector<std::string> Expand(const std::string &name) {
    DHANDLE list = NULLHANDLE;
    void *locked = nullptr;
    WORD size = 0;
    Check(ListAllocate(0, 0, TRUE, &list, &locked, &size) == NOERROR, "ListAllocate");
    const WORD entries = ListGetNumEntries(locked, TRUE);
    OSUnlockObject(list);
    Check(ListAddEntry(list, TRUE, &size, entries, name.data(), static_cast<WORD>(name.size())) ==
              NOERROR,
          "ListAddEntry");
    DHANDLE expanded = NULLHANDLE;
    WORD expandedSize = 0;
    Check(NAMEExpandNamesList(list, size, &expanded, &expandedSize, 0, 0) == NOERROR,
          "NAMEExpandNamesList");
    OSMemFree(list);
    std::vector<std::string> names;
    const void *p = OSLockObject(expanded);
    for (WORD i = 0; i < ListGetNumEntries(p, TRUE); i++) {
        char *text = nullptr;
        WORD length = 0;
        Check(ListGetText(p, TRUE, i, &text, &length) == NOERROR, "ListGetText");
        names.emplace_back(text, length);
    }
    OSUnlockObject(expanded);
    OSMemFree(expanded);
    return names;
}

// "$Users" as a collection: the design lookup, the open, the find of a
// person's short name and the read of its matches, the close.
void FindInCollection(DBHANDLE names, const std::string &name) {
    NOTEID view = 0;
    Check(NIFFindDesignNoteExt(names, "$Users", NOTE_CLASS_VIEW, "-G40n^", &view, 0) == NOERROR,
          "NIFFindDesignNoteExt");
    HCOLLECTION collection;
    Check(NIFOpenCollection(names, names, view, 0, NULLHANDLE, &collection, nullptr, nullptr,
                            nullptr, nullptr) == NOERROR,
          "NIFOpenCollection");
    COLLECTIONPOSITION position;
    DWORD count = 0;
    Check(NIFFindByName(collection, name.c_str(), FIND_CASE_INSENSITIVE, &position, &count) ==
                  NOERROR &&
              count == 1,
          "NIFFindByName");
    DHANDLE buffer = NULLHANDLE;
    DWORD returned = 0;
    Check(NIFReadEntries(collection, &position, NAVIGATE_CURRENT, 0, NAVIGATE_NEXT, count,
                         READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned,
                         nullptr) == NOERROR &&
              returned == 1 && buffer != NULLHANDLE,
          "NIFReadEntries");
    OSMemFree(buffer);
    Check(NIFCloseCollection(collection) == NOERROR, "NIFCloseCollection");
}

struct Directory {
    int people = 0;
    std::string server;  // the server whose names.nsf it is
    bool local = false;  // that server's data directory is this one's
    DBHANDLE db = NULLHANDLE;
    std::vector<NOTEID> ids;
    std::vector<std::string> shortNames;  // of ids, as the saves change them
    double imported = 0, firstLookup = 0;
    std::vector<double> collections, lookups, queries, saves;
};

void Build(const std::string &dataDir, Directory *d) {
    const std::string folder = d->local ? "." : "srv" + std::to_string(d->people);
    std::filesystem::create_directories(dataDir + "/" + folder);
    Check(StandinServerRegister(d->server.c_str(), folder.c_str()) == NOERROR,
          "StandinServerRegister");
    const std::string path = d->server + "!!names.nsf";
    Check(NSFDbCreate(path.c_str(), DBCLASS_BY_EXTENSION, FALSE) == NOERROR, "NSFDbCreate");
    Check(NSFDbOpen(path.c_str(), &d->db) == NOERROR, "NSFDbOpen");
    StoreView(d->db, "$Users", "SELECT Form = \"Person\" | Type = \"Person\"",
              "FullName : @Name([Abbreviate]; FullName) : ShortName");
    StoreView(d->db, "($Servers)", "SELECT Form = \"Server\" | Type = \"Server\"",
              "ServerName : @Name([Abbreviate]; ServerName)");
    StoreView(d->db, "($Clusters)",
              "SELECT (Form = \"Server\" | Type = \"Server\") & ClusterName != \"\"",
              "ClusterName");
    StoreView(d->db, "($Groups)", "SELECT Form = \"Group\" | Type = \"Group\"", "ListName");
    const std::string text = DirectoryText(d->people);
    std::pair<const std::string *, size_t> reader{&text, 0};
    auto start = Clock::now();
    Check(StandinDxlImport(d->db, ReadText, &reader, nullptr) == NOERROR, "StandinDxlImport");
    d->imported = Ms(Clock::now() - start);

    DWORD count = 0;
    Check(StandinDbNoteIDs(d->db, nullptr, 0, &count) == NOERROR, "StandinDbNoteIDs");
    std::vector<NOTEID> all(count);
    Check(StandinDbNoteIDs(d->db, all.data(), count, &count) == NOERROR, "StandinDbNoteIDs");
    for (NOTEID id : all) {
        char form[16] = "";
        NOTEHANDLE note;
        if (NSFNoteOpen(d->db, id, 0, &note) != NOERROR)
            continue;
        NSFItemGetText(note, "Form", form, sizeof form);
        if (std::strcmp(form, "Person") == 0) {
            char shortName[32] = "";
            NSFItemGetText(note, "ShortName", shortName, sizeof shortName);
            d->ids.push_back(id);
            d->shortNames.push_back(shortName);
        }
        NSFNoteClose(note);
    }
    Check(d->ids.size() == static_cast<size_t>(d->people), "the people");

    start = Clock::now();
    LookUp(d->server, "p0");
    d->firstLookup = Ms(Clock::now() - start);
    if (d->local)
        Check(Expand("Bench Group").size() == static_cast<size_t>(kMembers), "the group's members");
}

void Round(Directory *d, std::mt19937 *random, int round) {
    std::uniform_int_distribution<int> anyone(0, d->people - 1);
    auto t = Clock::now();
    FindInCollection(d->db, d->shortNames[anyone(*random)]);
    d->collections.push_back(Ms(Clock::now() - t));

    const int who = anyone(*random);
    const std::string name = round % 3 == 0   ? Canonical(who)
                             : round % 3 == 1 ? "Person " + std::to_string(who) + "/Staff/Acme"
                                              : d->shortNames[anyone(*random)];
    t = Clock::now();
    LookUp(d->server, name);
    d->lookups.push_back(Ms(Clock::now() - t));

    if (d->local && round % 10 == 0) {
        t = Clock::now();
        for (const std::string &member : Expand("Bench Group"))
            LookUp(d->server, member);
        d->queries.push_back(Ms(Clock::now() - t));
    }

    // A new short name: the save moves the person's entry in "$Users".
    const int changed = anyone(*random);
    d->shortNames[changed] = "p" + std::to_string(d->people + round);
    NOTEHANDLE note;
    Check(NSFNoteOpen(d->db, d->ids[changed], 0, &note) == NOERROR, "NSFNoteOpen");
    SetText(note, "Comment", "changed in round " + std::to_string(round));
    SetText(note, "ShortName", d->shortNames[changed]);
    t = Clock::now();
    Check(NSFNoteUpdate(note, 0) == NOERROR, "NSFNoteUpdate");
    d->saves.push_back(Ms(Clock::now() - t));
    Check(NSFNoteClose(note) == NOERROR, "NSFNoteClose");
}

void Row(const char *what, const std::vector<double> &small, const std::vector<double> &large) {
    const double a = Median(small), b = Median(large);
    std::printf("  %-44s %9.3f ms %9.3f ms   %6.2f\n", what, a, b, b / a);
}

}  // namespace

int main(int argc, char **argv) {
    const int small = argc > 1 ? std::atoi(argv[1]) : 100;
    const int large = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    if (small < kMembers || large < small || rounds < 10) {
        std::fprintf(stderr, "usage: names_lookup [SMALL >= %d] [LARGE >= SMALL] [ROUNDS >= 10]\n",
                     kMembers);
        return 2;
    }
    char pattern[] = "/tmp/names-lookup-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    {
        std::ofstream ini(dir + "/notes.ini");
        ini << "[Notes]\nDirectory=" << dir << "\nServerName=Bench/Acme\n";
    }
    std::string iniArg = "=" + dir + "/notes.ini";
    char program[] = "names_lookup";
    char *args[] = {program, iniArg.data(), nullptr};
    Check(NotesRuntimeStart(2, args) == NOERROR, "NotesRuntimeStart");

    Directory dirs[2];
    dirs[0].people = small;
    dirs[0].server = "CN=Small/O=Acme";
    dirs[1].people = large;
    dirs[1].server = "CN=Large/O=Acme";
    dirs[1].local = true;
    for (Directory &d : dirs)
        Build(dir, &d);

    std::mt19937 random(7);
    for (int r = 0; r < rounds; r++) {
        for (Directory &d : dirs)
            Round(&d, &random, r);
    }

    std::printf("directories of %d and %d people, %d rounds\n", small, large, rounds);
    std::printf("  %-44s %12s %12s   %6s\n", "", "small", "large", "ratio");
    std::printf("  %-44s %9.1f ms %9.1f ms\n", "import of the people (one transaction)",
                dirs[0].imported, dirs[1].imported);
    std::printf("  %-44s %9.1f ms %9.1f ms\n", "first lookup, building \"$Users\"",
                dirs[0].firstLookup, dirs[1].firstLookup);
    Row("\"$Users\" as a collection: open, find, read", dirs[0].collections, dirs[1].collections);
    Row("lookup in \"$Users\"", dirs[0].lookups, dirs[1].lookups);
    std::printf("  %-44s %12s %9.3f ms\n", "query of a group of 100 (goal: < 50 ms)", "",
                Median(dirs[1].queries));
    Row("save of a person, views kept", dirs[0].saves, dirs[1].saves);

    for (Directory &d : dirs)
        Check(NSFDbClose(d.db) == NOERROR, "NSFDbClose");
    NotesRuntimeEnd();
    std::filesystem::remove_all(dir);
    return 0;
}
