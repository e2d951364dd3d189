// How fast notesctl starts: "notesctl show DIR tasks" beside its peer, a
// program that only starts and ends the runtime on the same data directory
// (this program, run with --runtime-only). Each is run as a process
// (posix_spawn) many times, the two by turns, from the spawn to the end of
// the process. Goal: notesctl under 1.5x its peer.
//
//   notesctl_start [RUNS [NOTESCTL]]     (default 200 of each, and the
//                                         notesctl of this build)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os_runtime.h"

extern char **environ;

namespace {

constexpr double kGoal = 1.5;

using Clock = std::chrono::steady_clock;

// Runs the program to its end, its output thrown away; the time it took in
// milliseconds, or -1 when it could not run or failed.
double RunMs(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Clock::time_point start = Clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1) + 0.5)];
}

// The peer: the runtime started on the data directory's notes.ini and ended.
int RuntimeOnly(const char *ini) {
    std::string arg = std::string("=") + ini;
    char program[] = "runtime-only";
    char *argv[] = {program, &arg[0], nullptr};
    if (NotesRuntimeStart(2, argv) != NOERROR)
        return 1;
    NotesRuntimeEnd();
    return 0;
}

// A data directory made by notesctl init, in a new folder of its own
// (*root, to be removed); "" when it cannot be made.
std::string MakeDataDirectory(const std::string &notesctl, std::string *root) {
    char pattern[] = "/tmp/notesctl_start.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return std::string();
    *root = pattern;
    std::string dir = *root + "/data";
    return RunMs({notesctl, "init", dir}) < 0 ? std::string() : dir;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--runtime-only") == 0)
        return RuntimeOnly(argv[2]);
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string kNotesctl = argc > 2 ? argv[2] : NOTESCTL_PATH;
    if (runs <= 0 || argc > 3) {
        std::fprintf(stderr, "usage: %s [RUNS [NOTESCTL]]\n", argv[0]);
        return 64;
    }
    std::string root;
    const std::string dir = MakeDataDirectory(kNotesctl, &root);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int result = 0;
    std::vector<double> notesctl, peer;
    if (dir.empty()) {
        std::fprintf(stderr, "no data directory could be made with %s init\n", kNotesctl.c_str());
        result = 1;
    }
    for (int i = 0; i < runs && result == 0; i++) {
        double a = RunMs({kNotesctl, "show", dir, "tasks"});
        double b = RunMs({self, "--runtime-only", dir + "/notes.ini"});
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a run failed\n");
            result = 1;
        }
        notesctl.push_back(a);
        peer.push_back(b);
    }
    if (result == 0) {
        std::printf(
            "notesctl show DIR tasks beside a program that only starts and ends the "
            "runtime, %d runs each:\n",
            runs);
        std::printf("         notesctl      peer     ratio\n");
        for (const auto &row : {std::make_pair("median", 0.50), std::make_pair("p90   ", 0.90)}) {
            double mine = Percentile(notesctl, row.second);
            double floor = Percentile(peer, row.second);
            std::printf("  %s %7.2f ms %7.2f ms %6.2fx\n", row.first, mine, floor, mine / floor);
        }
        double ratio = Percentile(notesctl, 0.5) / Percentile(peer, 0.5);
        std::printf("  goal: under %.1fx the peer (%s)\n", kGoal, ratio < kGoal ? "met" : "missed");
        if (ratio >= kGoal)
            result = 2;
    }
    std::error_code ec;
    if (!root.empty())
        std::filesystem::remove_all(root, ec);
    return result;
}
