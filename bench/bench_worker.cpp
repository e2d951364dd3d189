// The worker's reads and queries in this process:
//   - the worker time of one read (a new worker, the handler, its reset),
//     for a user on the agent and one on the service, with the XML library
//     held as the task holds it, and for comparison without the hold
//     (goal: median under 1.5 ms, p99 under 3 ms); against the peer of the
//     same run, the same reads with the mail file held open by a handle of
//     the process, as ratios;
//   - a query over a group of 100 members (goal: under 50 ms);
//   - memory and open handles after 10,000 reads through the request-thread
//     entry against after 100 (goal: growth under 1 MB, handles back at 0).
//
//   bench_worker [READS (2000)] [THREAD_READS (10000)]
//
// The figures go to standard error; the task's log lines to standard output.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_mail_data.h"
#include "iphcr.h"
#include "request_thread.h"
#include "standin/runtime.h"
#include "win32.h"
#include "xml_toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Request puts this name into MQName, so each worker replies to the queue that main creates and
// opens here.
const char kReplyQueue[] = "MQ$BenchReply";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Truncates first, so the file holds only the newest request; every worker reads its request from
// this one path.
void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Attributes go into the Username element as they stand and the user becomes its text;
// Request("Action=\"1\"", "X") gives <Request><Username MQName="MQ$BenchReply"
// Action="1">X</Username></Request>.
std::string Request(const std::string &attributes, const std::string &user) {
    return std::string("<Request><Username MQName=\"") + kReplyQueue + "\" " + attributes + ">" +
           user + "</Username></Request>";
}

// Takes the one reply; exits when it is not "OK".
void ExpectOk(MQHANDLE queue, const char *what) {
    char text[MQ_MAX_MSGSIZE];
    WORD length = 0;
    // Exactly one reply is expected for each request; taking it here keeps the queue empty for the
    // next round.
    STATUS status = MQGet(queue, text, sizeof text, 0, 0, &length);
    // A failing get or any reply other than exactly "OK" ends the whole run with status 1, so no
    // figure is printed from a broken read.
    if (status != NOERROR || std::string(text, length) != "OK") {
        std::fprintf(stderr, "%s: no OK reply (%s)\n", what,
                     status == NOERROR ? std::string(text, length).c_str() : "none");
        std::exit(1);
    }
}

struct Figures {
    double median, p90, p99, max;
};

// Sorts its own copy and takes index floor(q * n), clamped to n - 1; with 2000 reads the median is
// entry 1000, p90 entry 1800 and p99 entry 1980, while with 50 reads p99 is entry 49, the maximum.
Figures Summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    return {at(0.5), at(0.9), at(0.99), ms.back()};
}

// Returns the figures as well as printing them, so main can set a read against its peer.
Figures Print(const char *what, const std::vector<double> &ms) {
    const Figures f = Summarise(ms);
    std::fprintf(stderr, "%-44s n=%5zu  median %7.3f ms  p90 %7.3f  p99 %7.3f  max %7.3f\n", what,
                 ms.size(), f.median, f.p90, f.p99, f.max);
    return f;
}

// One request served as a request thread serves it, on this thread.
std::vector<double> Serve(const std::string &path, const std::string &content, MQHANDLE replies,
                          int count, const char *what) {
    std::vector<double> ms;
    for (int i = 0; i < count; i++) {
        // The request file is rewritten before the clock starts, so the write is not counted.
        WriteFile(path, content);
        const auto start = Clock::now();
        {
            // The worker lives only inside this block, so its construction, handling, reset and
            // destruction all fall within the timed span.
            IPHCR worker;
            worker.SetUseOooApi(1);
            worker.HandleXmlRequest(path);
            worker.Reset(true);
        }
        // The time is taken before the reply is read, so waiting on the reply queue is not
        // counted.
        ms.push_back(Ms(Clock::now() - start));
        ExpectOk(replies, what);
    }
    return ms;
}

// malloc_trim hands freed heap back first, so VmRSS reflects memory in use rather than free blocks
// malloc keeps; the result is in kB, or -1 with no VmRSS line.
long RssKb() {
    malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test; atol skips the spaces after "VmRSS:" and stops at
        // " kB".
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    // Reads per figure, then reads through the request-thread entry; a non-numeric argument gives
    // 0.
    const int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int threadReads = argc > 2 ? std::atoi(argv[2]) : 10000;
    char pattern[] = "/tmp/bench_worker.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    // Directory points at the temporary folder, so relative paths such as mail/agent.nsf resolve
    // inside it.
    WriteFile(dir + "/notes.ini",
              "[Notes]\nDirectory=" + dir + "\nServerName=Bench/Acme\nHCRUseOOOAPI=1\n");
    // The runtime takes notes.ini as "=PATH" in its second argument.
    std::string iniArg = "=" + dir + "/notes.ini";
    char program[] = "bench_worker";
    char *args[] = {program, &iniArg[0], nullptr};
    bench_data::Check(NotesRuntimeStart(2, args), "NotesRuntimeStart");

    bench_data::CreateMailFile("mail/agent.nsf", "CN=Jane Doe/O=Acme", false);
    bench_data::CreateMailFile("mail/service.nsf", "CN=Rob Roe/O=Acme", true);
    DBHANDLE names = bench_data::CreateDirectory();
    std::vector<std::string> members;
    // Each member gets a mail file and a person entry; even members get true as the third argument
    // like the service file, odd ones false like the agent's.
    for (int i = 0; i < 100; i++) {
        const std::string name = "CN=Member " + std::to_string(i) + "/O=Acme";
        const std::string file = "mail/m" + std::to_string(i) + ".nsf";
        bench_data::CreateMailFile(file, name, i % 2 == 0);
        bench_data::AddPerson(names, name, "CN=Bench/O=Acme", file);
        members.push_back(name);
    }
    // The directory is closed before any request is served.
    bench_data::AddGroup(names, "Hundred", members);
    NSFDbClose(names);

    MQHANDLE replies = 0;
    bench_data::Check(MQCreate(kReplyQueue, 0, 0), "MQCreate");
    bench_data::Check(MQOpen(kReplyQueue, 0, &replies), "MQOpen");
    const std::string path = dir + "/request.xml";
    const std::string agentRead =
        Request("Action=\"1\" MailBox=\"mail/agent\"", "CN=Jane Doe/O=Acme");
    const std::string serviceRead =
        Request("Action=\"1\" MailBox=\"mail/service\"", "CN=Rob Roe/O=Acme");

    std::fprintf(stderr, "worker time of one read (new worker, handler, reset):\n");
    // Started once and held across the following figures, as the task holds it.
    if (!xml_toolkit::Start())
        return 1;
    // The warm-up times are discarded.
    Serve(path, agentRead, replies, 50, "warm-up");
    const Figures agent =
        Print("  agent, XML library held", Serve(path, agentRead, replies, reads, "agent read"));
    const Figures service = Print("  service, XML library held",
                                  Serve(path, serviceRead, replies, reads, "service read"));
    // The peer: both mail files stay open in this process for the peer reads and are closed right
    // after them.
    DBHANDLE held[2] = {NULLHANDLE, NULLHANDLE};
    bench_data::Check(NSFDbOpen("mail/agent.nsf", &held[0]), "hold");
    bench_data::Check(NSFDbOpen("mail/service.nsf", &held[1]), "hold");
    const Figures agentHeld = Print("  agent, mail file held open (the peer)",
                                    Serve(path, agentRead, replies, reads, "agent read"));
    const Figures serviceHeld = Print("  service, mail file held open (the peer)",
                                      Serve(path, serviceRead, replies, reads, "service read"));
    for (DBHANDLE db : held)
        NSFDbClose(db);
    // A ratio above 1 means the reads without the hold are slower; 1.2 ms against 1.0 ms prints
    // 1.20x.
    std::fprintf(stderr, "  agent:   median %.2fx the peer's, p99 %.2fx\n",
                 agent.median / agentHeld.median, agent.p99 / agentHeld.p99);
    std::fprintf(stderr, "  service: median %.2fx the peer's, p99 %.2fx\n",
                 service.median / serviceHeld.median, service.p99 / serviceHeld.p99);
    // With the library stopped, each worker starts it itself; a tenth of the reads, at least one,
    // so 5 reads give 1.
    xml_toolkit::Stop();
    Print("  agent, XML library started per worker",
          Serve(path, agentRead, replies, std::max(1, reads / 10), "agent read"));
    if (!xml_toolkit::Start())
        return 1;

    std::fprintf(stderr, "query of a group of 100 members:\n");
    // Twenty rounds of a query over the group Hundred, with no warm-up.
    Print("  Hundred", Serve(path, Request("Action=\"3\" QueryUser=\"CN=Boss/O=Acme\"", "Hundred"),
                             replies, 20, "query"));

    std::fprintf(stderr,
                 "reads through the request-thread entry (a thread each, one at a time):\n");
    auto running = std::make_shared<RunningRequests>();
    // Taken before any request thread, so later counts show only growth.
    const DWORD baseHandles = StandinHandleCount(STANDIN_HANDLE_ANY);
    long rssAfter100 = 0;
    DWORD handlesAfter100 = 0;
    const auto start = Clock::now();
    for (int i = 1; i <= threadReads; i++) {
        // Odd rounds read the agent's mail file, even rounds the service's.
        WriteFile(path, i % 2 ? agentRead : serviceRead);
        std::unique_ptr<RequestContext> record(new RequestContext());
        record->requestFilePath = path;
        record->productDbBuild = 450;
        if (!StartRequestThread(std::move(record), running))
            return 1;
        // Spins with Sleep(0) until the thread is gone, so threads run one at a time and the reply
        // is read after each ends.
        while (running->Count() != 0)
            Sleep(0);
        ExpectOk(replies, "thread read");
        // The 100th read is the baseline, leaving out growth from the first reads.
        if (i == 100) {
            rssAfter100 = RssKb();
            handlesAfter100 = StandinHandleCount(STANDIN_HANDLE_ANY) - baseHandles;
        }
    }
    // The span includes file writes, thread starts, waiting and reply reads, not only worker time.
    const double seconds = Ms(Clock::now() - start) / 1000;
    const long rssAfterAll = RssKb();
    std::fprintf(stderr, "  %d reads in %.1f s (%.2f ms each)\n", threadReads, seconds,
                 seconds * 1000 / threadReads);
    std::fprintf(stderr, "  VmRSS after 100: %ld kB, after %d: %ld kB, growth %ld kB\n",
                 rssAfter100, threadReads, rssAfterAll, rssAfterAll - rssAfter100);
    std::fprintf(stderr, "  open handles beyond the bench's own: after 100: %u, after %d: %u\n",
                 handlesAfter100, threadReads,
                 StandinHandleCount(STANDIN_HANDLE_ANY) - baseHandles);

    xml_toolkit::Stop();
    MQClose(replies, 0);
    NotesRuntimeEnd();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
