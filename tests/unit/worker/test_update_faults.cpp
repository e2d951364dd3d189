// The update road under failure and under concurrency: every platform call
// of a switch on or off fails in turn, and twenty updates of one mail file
// run at once. Whatever happens, the requester gets an answer, no handle
// stays open, and every stored note is the whole result of one of its saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_fixture.h"
#include "standin/fault.h"
#include "standin/runtime.h"
#include "update_fixture.h"
#include "worker_test_support.h"
#include "xml_toolkit.h"

namespace {

using Replies = std::vector<std::string>;
using update_test::Note;
using update_test::Update;
using worker_test::Items;
using worker_test::List;
using worker_test::Text;

const char kReplyQueue[] = "MQ$FaultReply";
const char kServer[] = "CN=Vanterra Test/O=Acme";
const char kUser[] = "CN=Jane Doe/O=Acme";
const NOTEID kIcon = NOTE_ID_SPECIAL | NOTE_CLASS_ICON;

// The items that a calendar entry is made with, before its "ApptUNID".
const char *const kEntryItems[] = {
    "Form",          "StartDate",       "StartDateTime",   "EndDate",       "EndDateTime",
    "From",          "PRINCIPAL",       "$BusyName",       "$BusyPriority", "BookFreeTime",
    "$PublicAccess", "AppointmentType", "ExcludeFromView", "Subject",       "_ViewIcon",
    "CreatedByAgent"};

// What the notes that an update may save hold: each is as it was, or the
// whole result of one save of the update.
struct Notes {
    std::string agent, icon, profile, service;
};

Notes Read(DBHANDLE db) {
    Notes n;
    const std::vector<NOTEID> agents = worker_test::NotesOfClass(db, NOTE_CLASS_FILTER);
    if (!agents.empty()) {
        Note agent(db, agents[0]);
        n.agent = agent.state();
    }
    Note icon(db, kIcon);
    n.icon = icon.state();
    Note profile(db, std::string("OutOfOfficeProfile"));
    n.profile = profile.state();
    Note service(db, std::string("ooserviceprofile"));
    n.service = service.state();
    return n;
}

bool HasNotified(const Note &note) {
    for (const std::string &name : note.names()) {
        if (strncasecmp(name.c_str(), "Notified_", 9) == 0)
            return true;
    }
    return false;
}

// Checks that each note that may have been saved is as it was, or as one
// save of the update leaves it; and that no busy entry is left that the
// stored profile does not record.
void ExpectWhole(DBHANDLE db, const Notes &before, const Update &update, bool agentRoad) {
    Notes now = Read(db);
    if (agentRoad && now.agent != before.agent) {
        const std::vector<NOTEID> agents = worker_test::NotesOfClass(db, NOTE_CLASS_FILTER);
        Note agent(db, agents.at(0));
        EXPECT_EQ(agent.signer(), kServer) << "the agent note";
        EXPECT_EQ(agent.text("$AssistFlags").find('E') != std::string::npos, update.on);
        EXPECT_EQ(agent.text("$MachineName"), kServer);
    }
    if (now.icon != before.icon) {
        Note icon(db, kIcon);
        EXPECT_EQ(icon.signer(), kServer) << "the icon note";
        EXPECT_NE(icon.text("$Flags").find('O'), std::string::npos);
        EXPECT_TRUE(icon.has("$OOOProfSeqNum"));
        EXPECT_TRUE(icon.has("$OOOProfSeqTime"));
    }
    Note profile(db, std::string("OutOfOfficeProfile"));
    if (now.profile != before.profile) {
        EXPECT_EQ(profile.text("GeneralSubject"), update.subject) << "the profile";
        EXPECT_EQ(profile.text("DaysOut"), update.daysOut);
        EXPECT_EQ(profile.text("AppendSubjectDate"), update.appendSubjectDate);
        EXPECT_TRUE(profile.has("SaveOptions"));
        EXPECT_TRUE(profile.has("CurrentStatus"));
    }
    if (now.service != before.service) {
        Note service(db, std::string("ooserviceprofile"));
        EXPECT_FALSE(HasNotified(service)) << "the service profile";
    }
    const std::string recorded = profile.text("CalendarEntryUNID");
    for (NOTEID id : update_test::Entries(db)) {
        Note entry(db, id);
        for (const char *item : kEntryItems)
            EXPECT_TRUE(entry.has(item)) << "entry " << id << " lacks " << item;
        const std::string unid = update_test::UnidText({entry.oid().File, entry.oid().Note});
        if (entry.text("$BusyPriority") == "1") {
            EXPECT_EQ(unid, recorded) << "a busy entry that no profile records";
        }
    }
}

// Updates of one mail file that run at the same time, all switching on,
// each with settings, dates and a reply queue of its own. No profile save is
// forced: a request that saves after another saved since it read the
// profile gets the conflict, whatever it saved before. Through the service a
// request saves the profile, then the icon note, then the profile twice
// more, so one that loses a later save may leave its settings stored, or its
// dates on the entry that the stored profile records.
struct Race {
    bool agentRoad = false;
    std::string mail;
    std::vector<Update> updates;
    std::vector<std::string> requests, contents;
    std::vector<std::unique_ptr<worker_test::ReplyQueue>> queues;
    Notes before;
};

// What a race left, by request; -1 for nobody.
struct Outcome {
    std::set<int> ok;    // answered "OK"; the others answered the conflict
    int profile = -1;    // whose settings the stored profile holds
    int busy = -1;       // whose dates the busy entry holds
    std::set<int> free;  // whose dates the free entries hold
};

bool SameDay(TIMEDATE a, TIMEDATE b) {
    return update_test::Compare(update_test::DatePart(a), update_test::DatePart(b)) == 0;
}

// The request whose leave and return days an entry's four dates are, or -1.
int DatesOwner(const Race &race, const Note &entry) {
    for (size_t i = 0; i < race.updates.size(); i++) {
        const Update &u = race.updates[i];
        if (SameDay(entry.time("StartDate"), u.leave) &&
            SameDay(entry.time("StartDateTime"), u.leave) &&
            SameDay(entry.time("EndDate"), u.back) && SameDay(entry.time("EndDateTime"), u.back))
            return static_cast<int>(i);
    }
    return -1;
}

class UpdateFaultTest : public worker_test::QueueTest {
  protected:
    UpdateFaultTest() : QueueTest(kReplyQueue) {}

    // A mail file made as told, then, when asked, switched on once by an
    // update that works: the first state of every walk.
    std::string Pristine(const char *name, const char *taskType, bool switchedOn) {
        const std::string path = std::string("mail/") + name + ".nsf";
        {
            worker_test::Database db(path);
            worker_test::BuildMailFile(db);
            db.SetProfile("OutOfOfficeProfile", {{"Form", Text("OutOfOfficeProfile")},
                                                 {"TaskType", Text(taskType)},
                                                 {"TaskState", Text("0")},
                                                 {"BookBusyTime", Text("1")},
                                                 {"$MachineName", Text(kServer)},
                                                 {"CalendarCategoryRefresh", Text("1")}});
            db.SetProfile("ooserviceprofile",
                          {{"Notified_1", Text("CN=A/O=Acme")}, {"Other", Text("stays")}});
            db.SetProfile("CalendarProfile", {{"Owner", List({"CN=Boss/O=Acme"})}});
        }
        if (switchedOn) {
            Update on;
            on.subject = "first";
            on.leave = worker_test::NowPlus(2);
            on.back = worker_test::NowPlus(6);
            EXPECT_EQ(Run(path, on), Replies{"OK"});
            worker_test::Database db(path, false);
            db.SetProfile("ooserviceprofile", {{"Notified_2", Text("CN=B/O=Acme")}});
        }
        return path;
    }

    std::string RequestFile(const std::string &mailFile, Update update,
                            const std::string &replyQueue = kReplyQueue) {
        update.mailBox = mailFile;
        const std::string path = files.file("ND_" + std::to_string(++count) + ".xml");
        test_support::WriteFile(path, "<Request><Username MailServer=\"" + std::string(kServer) +
                                          "\" " + update.attributes(replyQueue) + ">" + kUser +
                                          "</Username></Request>");
        return path;
    }
    Replies Run(const std::string &mailFile, const Update &update) {
        IPHCR worker;
        worker.HandleXmlRequest(RequestFile(mailFile, update));
        worker.Reset(true);
        return queue->Take();
    }

    // Fails the Nth call of the update for every N, on a fresh copy of the
    // first state each time, until the update runs through.
    void Walk(const std::string &pristine, const Update &update, bool agentRoad) {
        ASSERT_TRUE(xml_toolkit::Start());  // held as the task holds it
        unsigned n = 0, oks = 0;
        for (; n < 5000; n++) {
            SCOPED_TRACE("call " + std::to_string(n));
            const std::string path = "mail/walk" + std::to_string(n) + ".nsf";
            ASSERT_NOERROR(
                NSFDbCreateAndCopy(pristine.c_str(), path.c_str(), NOTE_CLASS_ALL, 0, 0, nullptr));
            Notes before;
            {
                worker_test::Database db(path, false);
                before = Read(db.handle());
            }
            const std::string request = RequestFile(path, update);
            const std::string content = test_support::ReadFile(request);
            const DWORD open = StandinHandleCount(STANDIN_HANDLE_ANY);
            StandinFaultInject({"*", ERR_DB_BUSY, n, 1, nullptr});
            {
                IPHCR worker;
                worker.HandleXmlRequest(request);
                worker.Reset(true);
            }
            const unsigned hits = StandinFaultHits("*");
            char failed[64] = "";
            StandinFaultLastWildcardCall(failed, sizeof failed);
            StandinFaultClear();
            const std::string call = failed;
            SCOPED_TRACE(call);
            const Replies replies = queue->Take();
            if (call == "MQOpen" || call == "MQPut") {
                EXPECT_TRUE(replies.empty());
            } else {
                ASSERT_EQ(replies.size(), 1u);
                if (replies[0] == "OK") {
                    oks++;
                    const auto users = worker_test::ReadReply(test_support::ReadFile(request));
                    ASSERT_EQ(users.size(), 1u);
                    // An agent that answers wrongly (its fault) is believed.
                    if (call != "AgentIsEnabled") {
                        EXPECT_EQ(users[0].at("HCREnable"), update.on ? "1" : "0");
                    }
                } else {
                    EXPECT_FALSE(replies[0].empty());
                    const std::string now = test_support::ReadFile(request);
                    EXPECT_TRUE(now == content || now.empty()) << now;
                }
            }
            // Nothing open but what a failed close held (a note keeps its
            // items' memory).
            const DWORD left = StandinHandleCount(STANDIN_HANDLE_ANY) - open;
            if (call == "NSFNoteClose" || call == "NSFDbClose" || call == "NSFComputeStop" ||
                call == "MQClose") {
                EXPECT_GE(left, 1u);
            } else {
                EXPECT_EQ(left, 0u);
            }
            {
                worker_test::Database db(path, false);
                ExpectWhole(db.handle(), before, update, agentRoad);
            }
            if (StandinHandleCount(STANDIN_HANDLE_ANY) != open) {
                RestartRuntime();
            }
            if (hits == 0) {
                EXPECT_EQ(replies, Replies{"OK"}) << "the walk's end is a whole update";
                break;
            }
        }
        xml_toolkit::Stop();
        EXPECT_LT(n, 5000u) << "the walk did not end";
        EXPECT_GT(n, 100u) << "an update makes more calls than that";
        RecordProperty("calls_of_the_update", std::to_string(n));
        RecordProperty("failed_calls_answered_ok", std::to_string(oks));
        std::printf("%u calls, %u failed ones answered OK\n", n, oks);
    }

    // A mail file switched off, and n requests that switch it on.
    Race MakeRace(const std::string &name, bool agentRoad, int n) {
        Race race;
        race.agentRoad = agentRoad;
        race.mail = Pristine(name.c_str(), agentRoad ? "1" : "2", false);
        // Whole days from one moment: no two requests share a day.
        TIMEDATE now;
        OSCurrentTIMEDATE(&now);
        for (int i = 0; i < n; i++) {
            const std::string tag = std::to_string(i);
            Update u;
            u.showHours = "";
            u.subject = "Subject " + tag;
            u.message = "Message " + tag;
            u.daysOut = "DaysOut " + tag;
            u.appendSubjectDate = "ASD " + tag;
            u.leave = u.back = now;
            EXPECT_EQ(TimeDateAdjust(&u.leave, 0, 0, 0, 1 + i, 0, 0), 0);
            EXPECT_EQ(TimeDateAdjust(&u.back, 0, 0, 0, 30 + i, 0, 0), 0);
            const std::string queue = "MQ$Race_" + name + "_" + tag;
            race.queues.emplace_back(new worker_test::ReplyQueue(queue));
            race.requests.push_back(RequestFile(race.mail, u, queue));
            race.contents.push_back(test_support::ReadFile(race.requests.back()));
            race.updates.push_back(u);
        }
        worker_test::Database db(race.mail, false);
        race.before = Read(db.handle());
        return race;
    }

    // Checks what holds in whatever order the requests' saves met, and
    // tells who won what.
    void Settle(Race &race, Outcome *out) {
        const std::string conflict = test_support::StatusText(ERR_CONFLICT);
        const int n = static_cast<int>(race.updates.size());
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE("request " + std::to_string(i));
            const Replies replies = race.queues[i]->Take();
            ASSERT_EQ(replies.size(), 1u);
            const std::string file = test_support::ReadFile(race.requests[i]);
            if (replies[0] == "OK") {
                out->ok.insert(i);
                const auto users = worker_test::ReadReply(file);
                ASSERT_EQ(users.size(), 1u);
                EXPECT_EQ(users[0].at("HCREnable"), "1");
                EXPECT_EQ(users[0].at("Subject"), race.updates[i].subject);
            } else {
                const size_t colon = replies[0].find(':');
                EXPECT_TRUE(colon != std::string::npos && replies[0].substr(colon + 1) == conflict)
                    << replies[0];
                EXPECT_EQ(file, race.contents[i]) << "a request that failed wrote its reply";
            }
        }

        worker_test::Database db(race.mail, false);
        Note profile(db.handle(), std::string("OutOfOfficeProfile"));
        const std::string subject = profile.text("GeneralSubject");
        for (int i = 0; i < n; i++) {
            if (race.updates[i].subject == subject)
                out->profile = i;
        }
        ASSERT_GE(out->profile, 0) << "the stored subject is no request's: " << subject;
        // Every setting of the one request: each save stores a whole note.
        const Update &u = race.updates[out->profile];
        EXPECT_EQ(profile.text("GeneralMessage"), u.message);
        EXPECT_EQ(profile.text("DaysOut"), u.daysOut);
        EXPECT_EQ(profile.text("AppendSubjectDate"), u.appendSubjectDate);
        EXPECT_TRUE(SameDay(profile.time("FirstDayOut"), u.leave));
        EXPECT_TRUE(SameDay(profile.time("dateFirstDayOut"), u.leave));
        EXPECT_TRUE(SameDay(profile.time("FirstDayBack"), u.back));
        EXPECT_TRUE(SameDay(profile.time("dateFirstDayBack"), u.back));
        // Set before a request's first save, whatever it saved last.
        EXPECT_EQ(profile.text("CurrentStatus"), "1");
        EXPECT_EQ(profile.text("TaskType"), race.agentRoad ? "1" : "2");
        // Through the agent "0" when the request found the agent switched on
        // by another.
        const std::string taskState = profile.text("TaskState");
        if (race.agentRoad) {
            EXPECT_TRUE(taskState == "0" || taskState == "1") << taskState;
        } else {
            EXPECT_EQ(taskState, "1");
        }
        const bool ownerOk = out->ok.count(out->profile) == 1;
        // Through the agent a request saves the profile once; through the
        // service the owner may have lost a save after its first.
        if (race.agentRoad) {
            EXPECT_TRUE(ownerOk) << "the stored profile is of a request that answered the conflict";
        }
        if (ownerOk) {
            EXPECT_EQ(profile.text("UpdateSettings"), "") << "not the last save of its request";
        }

        // At most one entry is busy: the one that the stored profile records,
        // at the days of one request. The others are free, each at the days
        // of the request that made it and lost the save that would have
        // recorded it: nobody moves an entry that no profile records.
        const std::string recorded = profile.text("CalendarEntryUNID");
        int busy = 0;
        std::set<int> owners;
        for (NOTEID id : update_test::Entries(db.handle())) {
            SCOPED_TRACE("entry " + std::to_string(id));
            Note entry(db.handle(), id);
            for (const char *item : kEntryItems)
                EXPECT_TRUE(entry.has(item)) << item;
            const std::string unid = update_test::UnidText({entry.oid().File, entry.oid().Note});
            EXPECT_EQ(entry.text("ApptUNID"), unid);
            const int dates = DatesOwner(race, entry);
            EXPECT_GE(dates, 0) << "the entry's days are not those of one request";
            EXPECT_TRUE(owners.insert(dates).second) << "two entries at the days of " << dates;
            if (entry.text("$BusyPriority") == "1") {
                EXPECT_EQ(entry.text("BookFreeTime"), "");
                busy++;
                EXPECT_EQ(unid, recorded) << "a busy entry that the stored profile does not record";
                out->busy = dates;
            } else {
                EXPECT_EQ(entry.text("$BusyPriority"), "2");
                EXPECT_EQ(entry.text("BookFreeTime"), "1");
                out->free.insert(dates);
                EXPECT_EQ(out->ok.count(dates), 0u) << "the entry of a request answered OK is free";
            }
        }
        EXPECT_EQ(busy, recorded == "<none>" ? 0 : 1) << "recorded: " << recorded;
        if (race.agentRoad) {
            // The first profile save recorded the entry that its request
            // booked, if any; who saved after found the agent on and booked
            // nothing.
            if (out->busy >= 0) {
                EXPECT_EQ(out->ok.count(out->busy), 1u) << "the busy entry's request lost";
            }
            if (taskState == "1") {
                // The owner switched the agent on: it read the profile before
                // any save, so its save was the only one that worked.
                EXPECT_EQ(out->busy, out->profile);
                EXPECT_EQ(out->ok, std::set<int>{out->profile});
            }
        } else if (ownerOk) {
            EXPECT_NE(recorded, "<none>") << "a request that went through books an entry";
        }

        // Switched on whole by whoever switched it; the other machinery, and
        // the service profile's other items, as they were.
        const Notes now = Read(db.handle());
        if (race.agentRoad) {
            const std::vector<NOTEID> agents =
                worker_test::NotesOfClass(db.handle(), NOTE_CLASS_FILTER);
            Note agent(db.handle(), agents.at(0));
            EXPECT_EQ(agent.signer(), kServer);
            EXPECT_NE(agent.text("$AssistFlags").find('E'), std::string::npos);
            EXPECT_EQ(now.icon, race.before.icon);
        } else {
            Note icon(db.handle(), kIcon);
            EXPECT_EQ(icon.signer(), kServer);
            EXPECT_NE(icon.text("$Flags").find('O'), std::string::npos);
            EXPECT_TRUE(icon.has("$OOOProfSeqNum"));
            EXPECT_TRUE(icon.has("$OOOProfSeqTime"));
            EXPECT_EQ(now.agent, race.before.agent);
        }
        // Who was told before is told again: the first to switch removed
        // the names, and only it saved the service profile.
        Note service(db.handle(), std::string("ooserviceprofile"));
        EXPECT_FALSE(HasNotified(service));
        EXPECT_EQ(service.text("Other"), "stays");
    }

    // One request run whole on this thread; false when it left a handle open.
    bool RunWhole(const std::string &request) {
        const DWORD open = StandinHandleCount(STANDIN_HANDLE_ANY);
        {
            IPHCR worker;
            worker.HandleXmlRequest(request);
            worker.Reset(true);
        }
        return StandinHandleCount(STANDIN_HANDLE_ANY) == open;
    }

    test_support::TempDir files;
    int count = 0;
};

Update Switch(bool on) {
    Update u;
    u.on = on;
    u.showHours = "";
    return u;
}

TEST_F(UpdateFaultTest, EveryCallOfASwitchOnThroughTheAgentCanFail) {
    Walk(Pristine("agent", "1", false), Switch(true), true);
}

TEST_F(UpdateFaultTest, EveryCallOfASwitchOffThroughTheAgentCanFail) {
    Walk(Pristine("agent", "1", true), Switch(false), true);
}

TEST_F(UpdateFaultTest, EveryCallOfASwitchOnThroughTheServiceCanFail) {
    Walk(Pristine("service", "2", false), Switch(true), false);
}

TEST_F(UpdateFaultTest, EveryCallOfASwitchOffThroughTheServiceCanFail) {
    Walk(Pristine("service", "2", true), Switch(false), false);
}

// Twenty updates of one mail file on request threads let go at once, through
// each machinery.
TEST_F(UpdateFaultTest, TwentyUpdatesOfOneMailFileAtOnce) {
    for (bool agentRoad : {true, false}) {
        SCOPED_TRACE(agentRoad ? "through the agent" : "through the service");
        constexpr int kRequests = 20;
        Race race = MakeRace(agentRoad ? "agent" : "service", agentRoad, kRequests);
        const DWORD handles = StandinHandleCount(STANDIN_HANDLE_ANY);
        const DWORD notesThreads = StandinThreadCount();
        std::atomic<int> waiting{kRequests};
        std::atomic<int> unready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; i++) {
            threads.emplace_back([&, i] {
                const bool notes = NotesInitThread() == NOERROR;
                unready += notes ? 0 : 1;
                waiting--;
                while (waiting.load() > 0)
                    std::this_thread::yield();
                if (!notes)
                    return;
                {
                    IPHCR worker;
                    worker.HandleXmlRequest(race.requests[i]);
                    worker.Reset(true);
                }
                NotesTermThread();
            });
        }
        for (std::thread &t : threads)
            t.join();
        ASSERT_EQ(unready.load(), 0) << "threads that the runtime refused";
        EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_ANY), handles)
            << "a request left a handle open";
        EXPECT_EQ(StandinThreadCount(), notesThreads);

        Outcome outcome;
        Settle(race, &outcome);
        RecordProperty(std::string("answered_ok_of_20_") + (agentRoad ? "agent" : "service"),
                       std::to_string(outcome.ok.size()));
    }
}

// Requests whose saves meet in a chosen order: a request starts in a process
// of its own and stops itself just before a chosen call (the call's first
// use after `skip` others), goes on from there to its end, or runs whole in
// this process.
struct Step {
    enum Kind { kStart, kGoOn, kRun } kind;
    int request;
    const char *call;
    unsigned skip;
};

struct Order {
    const char *what;
    bool agentRoad;
    std::vector<Step> steps;
    Outcome expected;
};

const Order kOrders[] = {
    {"a request that lost stays the stored profile's owner: each saved the profile "
     "first and read the icon note switched off, then 0 saved the icon note and lost its "
     "next profile save to 1, whose icon save lost to 0's",
     false,
     {{Step::kStart, 0, "NSFNoteSign", 0},
      {Step::kStart, 1, "NSFNoteSign", 0},
      {Step::kGoOn, 0, nullptr, 0},
      {Step::kGoOn, 1, nullptr, 0}},
     {{}, 1, -1, {0}}},
    {"a request that lost leaves its days on the recorded entry: 1 saved the profile "
     "that 0 left, 2 went through after it, and 1 then moved the entry and lost",
     false,
     {{Step::kRun, 0, nullptr, 0},
      {Step::kStart, 1, "NSFNoteOpenByUNID", 0},
      {Step::kRun, 2, nullptr, 0},
      {Step::kGoOn, 1, nullptr, 0}},
     {{0, 2}, 2, 1, {}}},
    {"through the agent, the request that switched it on and booked loses the profile "
     "to one that found it on, and its entry is freed",
     true,
     {{Step::kStart, 0, "NSFNoteComputeWithForm", 0},
      {Step::kRun, 1, nullptr, 0},
      {Step::kGoOn, 0, nullptr, 0}},
     {{1}, 1, -1, {0}}},
};

// Processes started by a test: killed if a failure leaves them running.
class Children {
  public:
    ~Children() {
        for (const auto &child : pids_) {
            kill(child.second, SIGKILL);
            waitpid(child.second, nullptr, 0);
        }
    }
    void Add(int request, pid_t pid) { pids_[request] = pid; }
    // The process of the request, no longer kept; 0 when there is none.
    pid_t Take(int request) {
        const auto found = pids_.find(request);
        if (found == pids_.end())
            return 0;
        const pid_t pid = found->second;
        pids_.erase(found);
        return pid;
    }

  private:
    std::map<int, pid_t> pids_;
};

TEST_F(UpdateFaultTest, UpdatesWhoseSavesMeetInAChosenOrder) {
    int number = 0;
    for (const Order &order : kOrders) {
        SCOPED_TRACE(order.what);
        const std::string name = "order" + std::to_string(number++);
        int requests = 0;
        for (const Step &step : order.steps)
            requests = std::max(requests, step.request + 1);
        Race race = MakeRace(name, order.agentRoad, requests);
        Children children;
        for (const Step &step : order.steps) {
            SCOPED_TRACE("request " + std::to_string(step.request));
            const std::string &request = race.requests[step.request];
            if (step.kind == Step::kRun) {
                EXPECT_TRUE(RunWhole(request)) << "a handle left open";
            } else if (step.kind == Step::kStart) {
                const std::string rule = std::string(step.call) + "=stop@" + race.mail + "+" +
                                         std::to_string(step.skip) + "*1";
                std::fflush(nullptr);
                const pid_t child = fork();
                if (child == 0) {
                    if (!StandinFaultParse(rule.c_str()))
                        _exit(3);
                    _exit(RunWhole(request) ? 0 : 4);
                }
                ASSERT_GT(child, 0);
                children.Add(step.request, child);
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
                ASSERT_TRUE(WIFSTOPPED(status)) << "it did not stop at " << rule << ": " << status;
            } else {
                const pid_t child = children.Take(step.request);
                ASSERT_NE(child, 0);
                ASSERT_EQ(kill(child, SIGCONT), 0);
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), 0)
                    << "a handle left open (4), or the rule refused (3)";
            }
        }
        Outcome outcome;
        Settle(race, &outcome);
        EXPECT_EQ(outcome.ok, order.expected.ok);
        EXPECT_EQ(outcome.profile, order.expected.profile);
        EXPECT_EQ(outcome.busy, order.expected.busy);
        EXPECT_EQ(outcome.free, order.expected.free);
    }
}

}  // namespace
