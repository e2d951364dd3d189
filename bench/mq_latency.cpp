// Delay from MQPut in one process to the return of an MQGet that waits for
// it in another process, over many messages with small random gaps between
// them, beside its peer in the same run: the same messages through a pipe
// between two processes, the plainest wake of one process by another. And
// the cost of a put and a get in one thread, and the life of a reply queue
// as notesctl request lives it (runtime start, create, open, runtime end)
// beside the runtime's start and end alone.
//
//   mq_latency [MESSAGES]     (default 2000)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mq.h"
#include "os_error.h"
#include "os_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the same in every process

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

const char *Text(STATUS status) {
    static char text[256];
    OSLoadString(nullptr, status, text, sizeof text);
    return text;
}

struct Message {
    int64_t putAtNs;
    uint32_t number;
};

// Sends `count` messages, each after a random gap of 0 to 2 ms; send gives
// false when a message cannot go.
template <typename Send>
int SendSpaced(int count, Send send) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> gapUs(0, 2000);
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        Message m;
        std::memset(&m, 0, sizeof m);
        m.number = static_cast<uint32_t>(i);
        m.putAtNs = NowNs();
        if (!send(m))
            return 3;
    }
    return 0;
}

int Putter(const char *queue, int count) {
    MQHANDLE h;
    if (MQOpen(queue, 0, &h) != NOERROR)
        return 2;
    int result = SendSpaced(count, [h](const Message &m) {
        return MQPut(h, 0, reinterpret_cast<const char *>(&m), sizeof m, 0) == NOERROR;
    });
    MQClose(h, 0);
    return result;
}

// The peer: the same messages through a pipe, read by a blocking read.
std::vector<double> PipeDelaysUs(int count) {
    std::vector<double> delaysUs;
    int fds[2];
    if (pipe(fds) != 0)
        return delaysUs;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        _exit(SendSpaced(count, [&](const Message &m) {
            return write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
        }));
    }
    close(fds[1]);
    Message m;
    while (static_cast<int>(delaysUs.size()) < count &&
           read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
        delaysUs.push_back((NowNs() - m.putAtNs) / 1000.0);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return delaysUs;
}

double Percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty())
        return 0;
    size_t index = static_cast<size_t>(p * (sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [MESSAGES]\n", argv[0]);
        return 2;
    }

    char pattern[] = "/tmp/mq-latency-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    std::ofstream(dir + "/notes.ini") << "Directory=" << dir << "\nServerName=Bench/Acme\n";
    std::string iniArg = "=" + dir + "/notes.ini";
    char program[] = "mq_latency";
    char *startArgv[] = {program, iniArg.data(), nullptr};
    if (STATUS status = NotesRuntimeStart(2, startArgv)) {
        std::fprintf(stderr, "NotesRuntimeStart: %s\n", Text(status));
        return 1;
    }

    int result = 0;
    const char *queue = "bench-latency";
    MQHANDLE h = NULLHANDLE;
    STATUS status = MQCreate(queue, 0, 0);
    if (status == NOERROR)
        status = MQOpen(queue, 0, &h);
    if (status != NOERROR) {
        std::fprintf(stderr, "queue: %s\n", Text(status));
        result = 1;
    }

    if (result == 0) {
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0)
            _exit(Putter(queue, count));

        std::vector<double> delaysUs;
        delaysUs.reserve(count);
        uint32_t expected = 0;
        while (static_cast<int>(delaysUs.size()) < count) {
            Message m;
            WORD length = 0;
            status = MQGet(h, reinterpret_cast<char *>(&m), sizeof m, 0, 10000, &length);
            int64_t gotAt = NowNs();
            if (status != NOERROR || length != sizeof m) {
                std::fprintf(stderr, "MQGet: %s\n", Text(status));
                result = 1;
                break;
            }
            if (m.number != expected++) {
                std::fprintf(stderr, "message %u came out of order\n", m.number);
                result = 1;
            }
            delaysUs.push_back((gotAt - m.putAtNs) / 1000.0);
        }
        int childStatus = 0;
        if (result != 0)
            kill(child, SIGKILL);
        waitpid(child, &childStatus, 0);
        if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
            result = 1;

        std::vector<double> peer = PipeDelaysUs(count);
        if (!delaysUs.empty() && !peer.empty()) {
            std::sort(delaysUs.begin(), delaysUs.end());
            std::sort(peer.begin(), peer.end());
            std::printf(
                "put in one process -> waiting get in another, %zu messages, gaps 0-2 ms,\n"
                "beside a pipe between two processes in the same run:\n",
                delaysUs.size());
            std::printf("         queue      pipe     ratio\n");
            for (const auto &row : {std::make_pair("median", 0.50), std::make_pair("p90   ", 0.90),
                                    std::make_pair("p99   ", 0.99)}) {
                double mine = Percentile(delaysUs, row.second);
                double floor = Percentile(peer, row.second);
                std::printf("  %s %7.1f us %7.1f us %6.2fx\n", row.first, mine, floor,
                            mine / floor);
            }
            std::printf("  max    %7.1f us %7.1f us\n", delaysUs.back(), peer.back());
        }

        // One thread, no waiting: what a put and a get cost by themselves.
        const int rounds = 200000;
        const char small[64] = "/data/hcr/request_000000.xml";
        char buffer[64];
        Clock::time_point start = Clock::now();
        for (int i = 0; i < rounds && result == 0; i++) {
            WORD length;
            if (MQPut(h, 0, small, sizeof small, 0) != NOERROR ||
                MQGet(h, buffer, sizeof buffer, 0, 0, &length) != NOERROR)
                result = 1;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (result == 0)
            std::printf("put + get of 64 bytes in one thread: %.2f us per pair\n", us / rounds);
    }

    if (h != NULLHANDLE)
        MQClose(h, 0);
    NotesRuntimeEnd();

    // A reply queue's life, a new name each time, as the front end's.
    const int lives = 300;
    double withQueueUs = 0, aloneUs = 0;
    for (int i = 0; i < lives && result == 0; i++) {
        const std::string name = "MQ$Reply_" + std::to_string(i);
        for (bool queue : {true, false}) {
            Clock::time_point start = Clock::now();
            if (NotesRuntimeStart(2, startArgv) != NOERROR) {
                result = 1;
                break;
            }
            MQHANDLE reply = NULLHANDLE;
            if (queue && (MQCreate(name.c_str(), 0, 0) != NOERROR ||
                          MQOpen(name.c_str(), 0, &reply) != NOERROR))
                result = 1;
            NotesRuntimeEnd();
            double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            (queue ? withQueueUs : aloneUs) += us;
        }
    }
    if (result == 0) {
        std::printf(
            "a reply queue's life (runtime start, create, open, runtime end): %.1f us,\n"
            "beside the runtime's start and end alone: %.1f us (%.2fx)\n",
            withQueueUs / lives, aloneUs / lives, withQueueUs / aloneUs);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}
