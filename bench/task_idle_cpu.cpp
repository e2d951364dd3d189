// The idle task: starts vanterra on a fresh data directory, waits until it is
// idle, and counts what it does while no request comes: its wake-ups (the
// context switches of all its threads, /proc/PID/task/TID/status) and its
// processor time (/proc/PID/task/TID/schedstat, in nanoseconds), as a share
// of one core. Then the same once its request queue has quit pending (the
// main loop then turns on its interval tests alone, taking no message).
// Goals: at most 2 wake-ups a second, under 0.05% of a core. Each thread is
// listed too, so that a wake-up that comes back is found.
//
//   task_idle_cpu [SECONDS]     (default 30, for each of the two spans)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

const char kVanterra[] = VANTERRA_PATH;
const char kNotesctl[] = NOTESCTL_PATH;
constexpr double kGoalWakeups = 2.0;
constexpr double kGoalPercent = 0.05;

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Quote(const std::string &text) {
    return "'" + text + "'";
}

// Runs a notesctl command and gives its standard output.
std::string Notesctl(const std::string &args, int *exitCode = nullptr) {
    std::string command = Quote(kNotesctl) + " " + args + " 2>/dev/null";
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = pclose(pipe);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

struct ThreadSample {
    std::string name;
    long long switches = 0;  // voluntary + involuntary context switches
    long long cpuNs = 0;
};

// Every thread of the process, by thread id; empty when it is gone.
std::map<int, ThreadSample> Sample(pid_t pid) {
    std::map<int, ThreadSample> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(base.c_str());
    if (dir == nullptr)
        return threads;
    while (struct dirent *entry = readdir(dir)) {
        int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        ThreadSample sample;
        std::ifstream status(base + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") {
                fields >> sample.name;
            } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                long long n = 0;
                fields >> n;
                sample.switches += n;
            }
        }
        std::ifstream schedstat(base + "/" + entry->d_name + "/schedstat");
        schedstat >> sample.cpuNs;
        threads[tid] = sample;
    }
    closedir(dir);
    return threads;
}

// Measures the task for the given span; prints each thread and the totals.
// False when a goal is missed or the task ended.
bool Measure(pid_t pid, double seconds, const char *what) {
    std::map<int, ThreadSample> before = Sample(pid);
    double start = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::map<int, ThreadSample> after = Sample(pid);
    double elapsed = Now() - start;
    if (before.empty() || after.empty()) {
        std::fprintf(stderr, "the task ended during the measurement\n");
        return false;
    }
    long long switches = 0, cpuNs = 0;
    std::printf("%s, over %.1f s:\n  thread            wake-ups/s   CPU %%\n", what, elapsed);
    for (const auto &entry : after) {
        // A thread born during the span counts from zero.
        ThreadSample first;
        auto old = before.find(entry.first);
        if (old != before.end())
            first = old->second;
        long long s = entry.second.switches - first.switches;
        long long ns = entry.second.cpuNs - first.cpuNs;
        switches += s;
        cpuNs += ns;
        std::printf("  %-16s %11.2f %7.4f\n", entry.second.name.c_str(), s / elapsed,
                    100.0 * ns / 1e9 / elapsed);
    }
    double wakeups = switches / elapsed;
    double percent = 100.0 * cpuNs / 1e9 / elapsed;
    std::printf("  wake-ups: %.2f a second (goal at most %.0f: %.2fx the goal)\n", wakeups,
                kGoalWakeups, wakeups / kGoalWakeups);
    std::printf("  CPU:      %.4f%% of one core (goal under %.2f%%: %.2fx the goal)\n", percent,
                kGoalPercent, percent / kGoalPercent);
    return wakeups <= kGoalWakeups && percent < kGoalPercent;
}

bool WaitFor(double seconds, const std::function<bool()> &condition) {
    double deadline = Now() + seconds;
    while (Now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 30;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 64;
    }
    char pattern[] = "/tmp/task_idle_cpu.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    const std::string dir = root + "/data";
    int code = 0;
    Notesctl("init " + Quote(dir), &code);
    if (code != 0) {
        std::fprintf(stderr, "notesctl init failed (%d)\n", code);
        return 1;
    }

    const std::string ini = "=" + dir + "/notes.ini";
    const std::string console = root + "/console.txt";
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = std::freopen(console.c_str(), "w", stdout);
        (void)out;
        execl(kVanterra, kVanterra, ini.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int result = 0;
    // Idle: the status line says so and the request queue is there.
    bool idle = WaitFor(60, [&] {
        return Notesctl("show " + Quote(dir) + " tasks").find(" Idle") != std::string::npos &&
               Notesctl("show " + Quote(dir) + " queues").find("MQ$OutOfOffice ") !=
                   std::string::npos;
    });
    if (!idle) {
        std::fprintf(stderr, "the task did not become idle; its console is in %s\n",
                     console.c_str());
        result = 1;
    } else {
        // Let start-up's work settle before the measured span.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!Measure(pid, seconds, "task idle"))
            result = 2;
        Notesctl("queue " + Quote(dir) + " " + Quote("MQ$OutOfOffice") + " --quit-pending", &code);
        if (code != 0) {
            std::fprintf(stderr, "notesctl queue --quit-pending failed (%d)\n", code);
            result = 1;
        } else {
            // A turn of the loop sees the flag within a second.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (!Measure(pid, seconds, "task idle with quit pending"))
                result = 2;
        }
    }

    Notesctl("tell " + Quote(dir) + " vanterra quit");
    double told = Now();
    bool ended = WaitFor(30, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
    if (!ended) {
        std::fprintf(stderr, "the task did not end within 30 s of the quit\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        result = 1;
    } else {
        std::printf("  the quit ended the task after %.2f s\n", Now() - told);
    }
    std::string remove = "rm -rf " + Quote(root);
    if (std::system(remove.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", root.c_str());
    return result;
}
