// The main loop's read of the server's app settings, which it makes for
// every request message: BuildServerAppSettings on HCR.nsf with this
// server's settings document present. The read must cost the same whatever
// the number of servers' documents in the view "(Setup Doc)": it is timed
// on four HCR.nsf files in one run, with the documents of 1, 10, 100 and
// 1,000 servers (this server's among them), the reads taking turns, and
// each median is printed beside the one of a single server's document as a
// ratio (goal: 1,000/1 near 1).
//
//   settings_read [DIR] [ROUNDS]    defaults: /tmp/vanterra-bench-settings, 1000
//
// Makes DIR afresh: notes.ini and a product folder per size, each with
// HCR.nsf, its view "(Setup Doc)" and the other servers' documents.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "notes_api.h"
#include "server_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kServer[] = "CN=Bench/O=Acme";
const int kSizes[] = {1, 10, 100, 1000};

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Check(STATUS status, const char *what) {
    if (status != NOERROR) {
        std::fprintf(stderr, "settings_read: %s failed: 0x%04X\n", what, status);
        std::exit(1);
    }
}

void MakeDataDirectory(const std::string &dir) {
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "settings_read: cannot make %s\n", dir.c_str());
        std::exit(1);
    }
    std::ofstream ini(dir + "/notes.ini");
    ini << "[Notes]\nDirectory=" << dir << "\nServerName=Bench/Acme\n";
}

void SetText(NOTEHANDLE note, const char *item, const std::string &text) {
    Check(NSFItemSetText(note, item, text.c_str(), MAXWORD), "NSFItemSetText");
}

void AddView(DBHANDLE db) {
    NOTEHANDLE view;
    Check(NSFNoteCreate(db, &view), "NSFNoteCreate");
    WORD cls = NOTE_CLASS_VIEW;
    NSFNoteSetInfo(view, _NOTE_CLASS, &cls);
    SetText(view, "$TITLE", "(Setup Doc)");
    SetText(view, "$SelectionFormula", "SELECT Form = \"FServerLicense\"");
    SetText(view, "$KeyFormula", "Server");
    Check(NSFNoteUpdate(view, 0), "NSFNoteUpdate");
    NSFNoteClose(view);
}

// HCR.nsf in FOLDER with the view and the documents of servers - 1 other
// servers; this server's document is made by its first read.
void MakeProductDatabase(const std::string &folder, int servers) {
    const std::string path = folder + "/HCR.nsf";
    Check(NSFDbCreate(path.c_str(), DBCLASS_NOTEFILE, FALSE), "NSFDbCreate");
    DBHANDLE db;
    Check(NSFDbOpen(path.c_str(), &db), "NSFDbOpen");
    AddView(db);
    for (int i = 1; i < servers; i++) {
        NOTEHANDLE note;
        Check(NSFNoteCreate(db, &note), "NSFNoteCreate");
        SetText(note, "Form", "FServerLicense");
        SetText(note, "Server", "CN=Server" + std::to_string(i) + "/O=Acme");
        SetText(note, "serverURL", "https://server" + std::to_string(i) + ".acme.example");
        Check(NSFNoteUpdate(note, 0), "NSFNoteUpdate");
        NSFNoteClose(note);
    }
    NSFDbClose(db);
    std::string url, page, query;
    BuildServerAppSettings(kServer, folder.c_str(), url, page, query);
    if (query.empty()) {
        std::fprintf(stderr, "settings_read: no settings were read from %s\n", path.c_str());
        std::exit(1);
    }
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/vanterra-bench-settings";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: settings_read [DIR] [ROUNDS]\n");
        return 64;
    }
    MakeDataDirectory(dir);
    std::string arg = "=" + dir + "/notes.ini";
    char program[] = "settings_read";
    char *args[] = {program, arg.data(), nullptr};
    Check(NotesRuntimeStart(2, args), "NotesRuntimeStart");

    std::vector<std::string> folders;
    for (int servers : kSizes) {
        folders.push_back("s" + std::to_string(servers));
        MakeProductDatabase(folders.back(), servers);
    }

    // Taking turns, so that a busy spell of the machine falls on every size.
    std::vector<std::vector<double>> times(folders.size());
    std::string url, page, query;
    for (int r = 0; r < rounds; r++) {
        for (size_t s = 0; s < folders.size(); s++) {
            url.clear();
            page.clear();
            query.clear();
            const auto start = Clock::now();
            BuildServerAppSettings(kServer, folders[s].c_str(), url, page, query);
            times[s].push_back(Ms(Clock::now() - start));
        }
    }

    std::printf("settings read with this server's document present, %d rounds\n", rounds);
    const double base = Quantile(times[0], 0.5);
    for (size_t s = 0; s < folders.size(); s++) {
        const double median = Quantile(times[s], 0.5);
        std::printf("  %5d servers' documents   median %.3f ms   p99 %.3f ms   %d/1: %.2f\n",
                    kSizes[s], median, Quantile(times[s], 0.99), kSizes[s], median / base);
    }
    NotesRuntimeEnd();
    return 0;
}
