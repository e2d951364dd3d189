// The query of the out-of-office states of a group's members, against bare
// SQLite on the same mail files:
//   - worker time in this process (a new worker, the handler, its reset);
//   - put-to-reply at the running task (vanterra on the same data directory,
//     each request put once the main loop waits on its queue again);
//   - the floor: bare SQLite opening each member's mail file, reading its two
//     profiles' rows and closing it, and the same on files held open.
// Each figure is printed with its ratio to the open-each floor of the same
// run (goal: put-to-reply under 1.5x that floor, linear in the members).
//
//   group_query [MEMBERS...]     default: 100 1000
//
// A first round of each kind warms the page cache and is not counted. The
// figures go to standard error; the worker's log lines to standard output,
// the task's console to a file.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_mail_data.h"
#include "bench_task.h"
#include "iphcr.h"
#include "xml_toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kReplyQueue[] = "MQ$GroupQuery";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Fail(const char *what) {
    std::fprintf(stderr, "group_query: %s\n", what);
    std::exit(1);
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string QueryRequest(const std::string &group) {
    return std::string("<Request><Username MQName=\"") + kReplyQueue +
           "\" Action=\"3\" QueryUser=\"CN=Boss/O=Acme\">" + group + "</Username></Request>";
}

void ExpectOk(MQHANDLE queue, DWORD timeout) {
    char text[MQ_MAX_MSGSIZE];
    WORD length = 0;
    STATUS status = MQGet(queue, text, sizeof text, 0, timeout, &length);
    if (status != NOERROR)
        Fail("no reply");
    if (std::string(text, length) != "OK")
        Fail(("reply: " + std::string(text, length)).c_str());
}

// The bare reads of one mail file: its two profiles' items, as the worker's
// profile opens read them.
struct BareFile {
    sqlite3 *db = nullptr;
    sqlite3_stmt *profile = nullptr;
    sqlite3_stmt *items = nullptr;

    void Open(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            Fail("sqlite3_open_v2");
        if (sqlite3_prepare_v2(db, "SELECT note_id FROM profiles WHERE name_key=?1", -1, &profile,
                               nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db,
                               "SELECT name, type, value FROM items WHERE note_id=?1"
                               " ORDER BY pos",
                               -1, &items, nullptr) != SQLITE_OK)
            Fail("sqlite3_prepare_v2");
    }
    size_t Read(const std::vector<std::string> &keys) {
        size_t bytes = 0;
        for (const std::string &key : keys) {
            sqlite3_reset(profile);
            sqlite3_bind_blob(profile, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            if (sqlite3_step(profile) != SQLITE_ROW)
                Fail("bare profile");
            sqlite3_reset(items);
            sqlite3_bind_int64(items, 1, sqlite3_column_int64(profile, 0));
            while (sqlite3_step(items) == SQLITE_ROW)
                bytes += static_cast<size_t>(sqlite3_column_bytes(items, 2));
        }
        sqlite3_reset(profile);
        sqlite3_reset(items);
        return bytes;
    }
    void Close() {
        sqlite3_finalize(profile);
        sqlite3_finalize(items);
        sqlite3_close(db);
        *this = BareFile();
    }
};

// The profiles' name keys as the store keeps them, from the first file.
std::vector<std::string> ProfileKeys(const std::string &path) {
    BareFile file;
    file.Open(path);
    std::vector<std::string> keys;
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(file.db, "SELECT name_key FROM profiles ORDER BY note_id", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        keys.emplace_back(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    file.Close();
    if (keys.size() != 2)
        Fail("the two profiles");
    return keys;
}

struct Group {
    std::string name;
    std::vector<std::string> files;  // absolute paths
};

void Report(const char *what, double ms, double floor) {
    std::fprintf(stderr, "  %-44s %9.2f ms   %5.2fx the floor\n", what, ms, ms / floor);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100, 1000};
    for (int size : sizes) {
        if (size < 1 || size > 5000)
            Fail("usage: group_query [MEMBERS...] (1 to 5000 each)");
    }
    char pattern[] = "/tmp/group_query.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    const std::string dir = root + "/data";
    if (!bench_task::MakeDataDir(dir, "--server Bench/Acme"))
        return 1;
    std::string iniArg = "=" + dir + "/notes.ini";
    char program[] = "group_query";
    char *args[] = {program, &iniArg[0], nullptr};
    bench_data::Check(NotesRuntimeStart(2, args), "NotesRuntimeStart");

    std::fprintf(stderr, "building the mail files ...\n");
    DBHANDLE names = bench_data::CreateDirectory();
    std::vector<Group> groups;
    int made = 0;
    for (int size : sizes) {
        Group group;
        group.name = "Group of " + std::to_string(size);
        std::vector<std::string> members;
        for (int i = 0; i < size; i++, made++) {
            const std::string name = "CN=Member " + std::to_string(made) + "/O=Acme";
            const std::string file = "mail/m" + std::to_string(made) + ".nsf";
            bench_data::CreateMailFile(file, name, made % 2 == 0);
            bench_data::AddPerson(names, name, "CN=Bench/O=Acme", file);
            members.push_back(name);
            group.files.push_back(dir + "/" + file);
        }
        bench_data::AddGroup(names, group.name, members);
        groups.push_back(std::move(group));
    }
    NSFDbClose(names);
    const std::vector<std::string> keys = ProfileKeys(groups.front().files.front());

    MQHANDLE replies = 0;
    bench_data::Check(MQCreate(kReplyQueue, 0, 0), "MQCreate");
    bench_data::Check(MQOpen(kReplyQueue, 0, &replies), "MQOpen");
    const std::string path = dir + "/request.xml";

    std::vector<double> floors;
    for (const Group &group : groups) {
        const int rounds = group.files.size() >= 1000 ? 5 : 15;
        std::vector<double> openEach, held, worker;
        for (int r = 0; r <= rounds; r++) {
            auto start = Clock::now();
            for (const std::string &file : group.files) {
                BareFile bare;
                bare.Open(file);
                bare.Read(keys);
                bare.Close();
            }
            if (r > 0)
                openEach.push_back(Ms(Clock::now() - start));
        }
        {
            std::vector<BareFile> open(group.files.size());
            for (size_t i = 0; i < open.size(); i++)
                open[i].Open(group.files[i]);
            for (int r = 0; r <= rounds; r++) {
                auto start = Clock::now();
                for (BareFile &bare : open)
                    bare.Read(keys);
                if (r > 0)
                    held.push_back(Ms(Clock::now() - start));
            }
            for (BareFile &bare : open)
                bare.Close();
        }
        if (!xml_toolkit::Start())
            Fail("the XML library");
        const std::string request = QueryRequest(group.name);
        for (int r = 0; r <= rounds; r++) {
            WriteFile(path, request);
            auto start = Clock::now();
            {
                IPHCR query;
                query.HandleXmlRequest(path);
                query.Reset(true);
            }
            if (r > 0)
                worker.push_back(Ms(Clock::now() - start));
            ExpectOk(replies, 0);
        }
        xml_toolkit::Stop();
        const double floor = Median(openEach);
        floors.push_back(floor);
        std::fprintf(stderr, "query of a group of %zu members, medians of %d rounds:\n",
                     group.files.size(), rounds);
        std::fprintf(stderr, "  %-44s %9.2f ms\n",
                     "floor: bare SQLite, each file opened and closed", floor);
        Report("bare SQLite, the files held open", Median(held), floor);
        Report("worker time in this process", Median(worker), floor);
    }

    // The running task on the same files.
    MQHANDLE requests = 0;
    const pid_t pid = bench_task::Start(iniArg, root + "/console.txt", &requests);
    if (pid < 0)
        return 1;
    for (size_t g = 0; g < groups.size(); g++) {
        const int rounds = groups[g].files.size() >= 1000 ? 5 : 15;
        const std::string request = QueryRequest(groups[g].name);
        std::vector<double> ms;
        for (int r = 0; r <= rounds; r++) {
            // The loop pauses 1000 ms after each message before it waits again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            WriteFile(path, request);
            auto start = Clock::now();
            bench_data::Check(MQPut(requests, 0, path.data(), static_cast<WORD>(path.size()), 0),
                              "MQPut");
            ExpectOk(replies, 120000);
            if (r > 0)
                ms.push_back(Ms(Clock::now() - start));
        }
        std::fprintf(stderr, "query of a group of %zu members at the running task:\n",
                     groups[g].files.size());
        Report("put to reply", Median(ms), floors[g]);
    }

    bench_task::Finish(pid, requests, replies, root);
    return 0;
}
