// The running task for the benchmarks that measure through it: vanterra on
// a data directory of the benchmark, its console in a file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "notes_api.h"

namespace bench_task {

// Starts vanterra with its notes.ini argument ("=PATH") and waits until its
// request queue opens, up to a minute; *requests is then that queue. The
// task's process, or -1 (the task killed) when it did not come up.
inline pid_t Start(const char *vanterra, const std::string &iniArg, const std::string &console,
                   MQHANDLE *requests) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen(console.c_str(), "w", stdout) == nullptr)
            _exit(127);
        execl(vanterra, vanterra, iniArg.c_str(), static_cast<char *>(nullptr));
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

// Ends the task and closes its request queue.
inline void Stop(pid_t pid, MQHANDLE requests) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    MQClose(requests, 0);
}

}  // namespace bench_task
