// The running task for the benchmarks that measure through it: vanterra on
// a data directory of the benchmark, its console in a file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "notes_api.h"

namespace bench_task {

// The programs of this build (the benchmark's CMake target names them).
constexpr const char *kVanterra = VANTERRA_PATH;
constexpr const char *kNotesctl = NOTESCTL_PATH;

// A new data directory made by notesctl init with the options given (each
// quoted for the shell already); false when it failed.
inline bool MakeDataDir(const std::string &dir, const std::string &options = "") {
    const std::string init =
        "'" + std::string(kNotesctl) + "' init '" + dir + "' " + options + " >/dev/null";
    if (std::system(init.c_str()) == 0)
        return true;
    std::fprintf(stderr, "notesctl init failed\n");
    return false;
}

// Starts vanterra with its notes.ini argument ("=PATH") and waits until its
// request queue opens, up to a minute; *requests is then that queue. The
// task's process, or -1 (the task killed) when it did not come up.
inline pid_t Start(const std::string &iniArg, const std::string &console, MQHANDLE *requests) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen(console.c_str(), "w", stdout) == nullptr)
            _exit(127);
        execl(kVanterra, kVanterra, iniArg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    *requests = 0;
    for (int i = 0; i < 600 && MQOpen("MQ$OutOfOffice", 0, requests) != NOERROR; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (*requests != 0)
        return pid;
    std::fprintf(stderr, "the task did not come up\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Ends the task, closes its request queue and the benchmark's reply queue,
// ends the runtime and removes the benchmark's folder.
inline void Finish(pid_t pid, MQHANDLE requests, MQHANDLE replies, const std::string &root) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    MQClose(requests, 0);
    MQClose(replies, 0);
    NotesRuntimeEnd();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace bench_task
