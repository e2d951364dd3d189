// Reads and queries answered through the request handler: the reply text,
// the reply document over the request file, and the log line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "standin/fault.h"
#include "standin/nsf.h"
#include "standin/runtime.h"
#include "worker_test_support.h"
#include "xml_toolkit.h"

namespace {

using Access = IPHCRTestAccess;
using Replies = std::vector<std::string>;
using worker_test::Items;
using worker_test::List;
using worker_test::Lmbcs;
using worker_test::NowPlus;
using worker_test::ReadReply;
using worker_test::Text;
using worker_test::Time;
using worker_test::UserElement;

// This name goes into every request's MQName attribute and into the fixture's constructor, so the
// worker's replies land on the queue that queue->Take() reads; a request naming another queue
// leaves this one empty.
const char kReplyQueue[] = "MQ$ReadReply";

// The fixture for reads builds mail files with an out-of-office profile and writes request files
// into a temporary directory. It runs a fresh worker over each request and offers the console log
// and an open-handle count for the checks.
class ReadQueryTest : public worker_test::QueueTest {
  protected:
    ReadQueryTest() : QueueTest(kReplyQueue) {}
    // A mail file of this server with the profile given.
    void MailFile(const std::string &path, const Items &profile,
                  const worker_test::MailFileOptions &options = worker_test::MailFileOptions()) {
        worker_test::Database db(path);
        // The mail file is built first and the profile set after, so the profile lands in a
        // complete file; options default to a MailFileOptions built with no arguments.
        worker_test::BuildMailFile(db, options);
        db.SetProfile("OutOfOfficeProfile", profile);
    }
    // A request file of these attributes for the user; its path.
    std::string Request(const std::string &attributes, const std::string &user) {
        // The counter is pre-incremented, so names run ND_1.xml, ND_2.xml and so on, and no two
        // requests of one test share a file even though a reply overwrites its request.
        const std::string path = files.file("ND_" + std::to_string(++count) + ".xml");
        // Attributes and user are pasted into the XML unescaped, so callers must pass text that is
        // already valid inside an attribute and inside an element; the user becomes the Username
        // element's text.
        test_support::WriteFile(path, "<Request><Username MQName=\"" + std::string(kReplyQueue) +
                                          "\" " + attributes + ">" + user +
                                          "</Username></Request>");
        return path;
    }
    std::string Read(const std::string &mailBox, const std::string &user,
                     const std::string &server = "") {
        // Action 1 asks for a read. MailServer stays empty unless a server is given, and the
        // mailbox is passed as written, so callers can try forms such as a backslash path without
        // the suffix.
        const std::string path =
            Request("Action=\"1\" MailServer=\"" + server + "\" MailBox=\"" + mailBox + "\"", user);
        // The worker lives on the stack and is destroyed on return, so handle counts taken after
        // Read cover everything it opened.
        IPHCR worker;
        worker.SetUseOooApi(1);
        worker.HandleXmlRequest(path);
        // The path is returned because a served read overwrites the request file with the reply
        // document.
        return path;
    }
    // Open handles but the test's own reply queue.
    static DWORD WorkerHandles() {
        // Example: with only the fixture's queue open, ANY counts 1 and QUEUE counts 1, giving 0;
        // in a QueryTest the test's directory keeps this at 1.
        return StandinHandleCount(STANDIN_HANDLE_ANY) - StandinHandleCount(STANDIN_HANDLE_QUEUE);
    }
    // The file is read anew on each call, so Logged sees the lines of every worker run so far in
    // the test.
    std::string Log() const { return test_support::ReadFile(dataFile("console.log")); }
    bool Logged(const std::string &line) const { return Log().find(line) != std::string::npos; }

    test_support::TempDir files;
    int count = 0;
};

TEST_F(ReadQueryTest, AReadOfAServiceUserIsAnsweredOkWithTheStateReply) {
    // The explicit length 9 keeps the NUL between the two words; the reply shows it as a line
    // feed.
    MailFile("mail/jdoe.nsf", {{"$Owner", Text("CN=Jane Doe/O=Acme")},
                               {"TaskType", Text("2")},
                               {"TaskState", Text("1")},
                               {"ShowHours", Text("1")},
                               {"Form", Text("Memo")},
                               {"GeneralSubject", Text("Away")},
                               {"GeneralMessage", Text(std::string("Back\0soon", 9))},
                               {"dateFirstDayOut", Time(NowPlus(-1))},
                               {"dateFirstDayBack", Time(NowPlus(3))},
                               {"Notified", Text("CN=Ann Lee/O=Acme")}});
    // The mailbox is given with a backslash and without the .nsf suffix, yet it must resolve to
    // the mail/jdoe.nsf built above.
    const std::string path = Read("mail\\jdoe", "CN=Jane Doe/O=Acme");
    EXPECT_EQ(queue->Take(), Replies{"OK"});
    const std::string reply = test_support::ReadFile(path);
    // rfind with position 0 can only match at the start, so this checks that the reply begins with
    // the XML declaration followed directly by the first User element.
    EXPECT_EQ(reply.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
                          "<HCRReadObject><User ",
                          0),
              0u)
        << reply;
    EXPECT_EQ(reply.find('\n'), std::string::npos) << "one line";
    const std::vector<UserElement> users = ReadReply(reply);
    ASSERT_EQ(users.size(), 1u);
    const UserElement &u = users[0];
    // All but the stored DaysOut and AppendSubjectDate, which the profile
    // lacks, and the learned AppendSubjectDate, which is empty.
    EXPECT_EQ(u.attributes.size(), 32u);
    EXPECT_FALSE(u.has("DaysOutValue"));
    EXPECT_FALSE(u.has("AppendSubjectDateValue"));
    // The element's text is the profile's $Owner in abbreviated form, not the request's canonical
    // name.
    EXPECT_EQ(u.text, "Jane Doe");
    EXPECT_EQ(u.at("TaskType"), "2");
    EXPECT_EQ(u.at("HCREnable"), "1");
    EXPECT_EQ(u.at("ShowHours"), "1");
    EXPECT_EQ(u.at("Subject"), "Away");
    EXPECT_EQ(u.at("Message"), "Back\nsoon");
    // Notified is stored canonical and reported abbreviated.
    EXPECT_EQ(u.at("Notified"), "Ann Lee/Acme");
    // Learned from the mail template, not its defaults.
    EXPECT_EQ(u.at("DaysOut"), "I am out of the office from var_First until var_Back.");
    EXPECT_EQ(u.at("ResetSubject"), "var_User is out of the office");
    EXPECT_FALSE(u.has("AppendSubjectDate"));
    EXPECT_EQ(u.at("User_Status"), "1");
    EXPECT_TRUE(Logged("Halcyra: [Jane Doe/Acme] OutOfOfficeProfile has been read.")) << Log();
    // Zero means the worker closed every database, note and other handle it opened for the read.
    EXPECT_EQ(WorkerHandles(), 0u);
}

TEST_F(ReadQueryTest, AReadOfAnAgentUserShowsTheAgentsState) {
    // This profile has neither $Owner nor TaskType, and the mail file is built with other options;
    // the checks expect TaskType 1 and ShowHours 0 although the profile stores ShowHours 1.
    MailFile("mail/rroe.nsf", {{"TaskState", Text("1")}, {"ShowHours", Text("1")}},
             {worker_test::MailFileOptions::Shipped, true, true});
    const std::string path = Read("mail/rroe.nsf", "CN=Rob Roe/O=Acme");
    EXPECT_EQ(queue->Take(), Replies{"OK"});
    const std::vector<UserElement> users = ReadReply(test_support::ReadFile(path));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].at("TaskType"), "1");
    EXPECT_EQ(users[0].at("ShowHours"), "0");
    EXPECT_EQ(users[0].at("HCREnable"), "1");
    // Without an $Owner, the element keeps the requested name exactly as sent, canonical form
    // included.
    EXPECT_EQ(users[0].text, "CN=Rob Roe/O=Acme");
    EXPECT_TRUE(Logged("Halcyra: [Rob Roe/Acme] OutOfOfficeProfile has been read.")) << Log();
}

// The log line tells that the read was served, also when its answer could
// not be delivered.
TEST_F(ReadQueryTest, AServedReadIsLoggedWhenItsReplyQueueIsGone) {
    MailFile("mail/jdoe.nsf", {{"TaskType", Text("2")}});
    const std::string path = files.file("ND_gone.xml");
    // The request names a queue that nobody reads, and this worker runs without SetUseOooApi; the
    // reply document is still written into the request file.
    test_support::WriteFile(path,
                            "<Request><Username MQName=\"MQ$Nobody\" Action=\"1\" "
                            "MailBox=\"mail/jdoe\">CN=Jane Doe/O=Acme</Username></Request>");
    IPHCR worker;
    worker.HandleXmlRequest(path);
    EXPECT_EQ(ReadReply(test_support::ReadFile(path)).size(), 1u);
    EXPECT_TRUE(Logged("Halcyra: [Jane Doe/Acme] OutOfOfficeProfile has been read.")) << Log();
    EXPECT_EQ(queue->Take(), Replies{});
}

TEST_F(ReadQueryTest, AReadThatFailsIsAnsweredWithTheFailingStep) {
    MailFile("mail/noagent.nsf", {{"TaskState", Text("1")}},
             {worker_test::MailFileOptions::Shipped, false, false});
    struct Case {
        const char *what;
        const char *mailBox;
        std::string reply;
    } cases[] = {
        {"no mail file", "mail/nobody", "getHCRProfile:" + test_support::StatusText(ERR_NOEXIST)},
        {"no agent where it is asked", "mail/noagent",
         "getAgent:" + test_support::StatusText(ERR_DESIGN_NOT_FOUND)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Read(c.mailBox, "CN=Jane Doe/O=Acme");
        const std::string request = test_support::ReadFile(path);
        EXPECT_EQ(queue->Take(), Replies{c.reply});
        EXPECT_EQ(test_support::ReadFile(path), request) << "the request file stays";
    }
    // Neither failed read may write the success log line.
    EXPECT_FALSE(Logged("has been read")) << Log();
    EXPECT_EQ(WorkerHandles(), 0u);
}

// Every public call of a read fails once in turn: each gives an error reply
// or "OK" (none when the reply itself fails), never a crash, and leaves no
// handle open but the one whose close was failed.
TEST_F(ReadQueryTest, EveryCallOfAReadCanFailAndLeavesNothingBehind) {
    // The out-of-office API decides (TaskState 0), the agent tells the state.
    OSSetEnvironmentVariable("HCRUseOOOAPI", "1");
    MailFile("mail/walk.nsf",
             {{"$Owner", Text("CN=Jane Doe/O=Acme")},
              {"TaskState", Text("0")},
              {"Form", Text("Memo")},
              {"Notified", Text("CN=Ann Lee/O=Acme")}},
             {worker_test::MailFileOptions::Shipped, true, true});
    {
        worker_test::Database db("mail/walk.nsf", false);
        db.SetProfile("ooserviceprofile", {{"Notified_1", Text("CN=Cy Dee/O=Acme")}});
    }
    // The library stays up between the workers, as the task holds it.
    ASSERT_TRUE(xml_toolkit::Start());
    // n serves both as the round counter and, once the walk ends, as the number of calls a whole
    // read makes; oks counts rounds where a failed call still ended in OK.
    unsigned n = 0;
    unsigned oks = 0;
    for (; n < 5000; n++) {
        SCOPED_TRACE("call " + std::to_string(n));
        const std::string path =
            Request("Action=\"1\" MailBox=\"mail/walk\"", "CN=Jane Doe/O=Acme");
        const std::string request = test_support::ReadFile(path);
        // n goes in as the third field, so each round changes which call fails; the failure's
        // status is ERR_DB_BUSY.
        StandinFaultInject({"*", ERR_DB_BUSY, n, 1, nullptr});
        {
            IPHCR worker;
            worker.SetUseOooApi(1);
            worker.HandleXmlRequest(path);
            // The reset runs inside the block, so the worker is reset and destroyed before hits
            // and handles are counted.
            worker.Reset(true);
        }
        // The hit count and the failed call's name are taken before StandinFaultClear, which ends
        // the injection; the buffer starts empty and takes up to 63 characters.
        const unsigned hits = StandinFaultHits("*");
        char failed[64] = "";
        StandinFaultLastWildcardCall(failed, sizeof failed);
        StandinFaultClear();
        // No hit means the injection fell past the read's last call. That round is a whole read
        // and must answer OK, and n is then the read's call count.
        if (hits == 0) {
            EXPECT_EQ(queue->Take(), Replies{"OK"}) << "the walk's end is a whole read";
            break;
        }
        SCOPED_TRACE(failed);
        const Replies replies = queue->Take();
        const std::string call = failed;
        // When opening the queue or putting onto it fails, no reply can arrive, so the test's
        // queue must stay empty.
        if (call == "MQOpen" || call == "MQPut") {
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_EQ(replies.size(), 1u);
            const std::string content = test_support::ReadFile(path);
            // Some failed calls still end in OK; the document must then hold exactly one element.
            if (replies[0] == "OK") {
                oks++;
                EXPECT_EQ(ReadReply(content).size(), 1u);
            } else {
                EXPECT_FALSE(replies[0].empty());
                // After an error reply, the file either still holds the request or is empty when
                // the failure came after the document was begun; it never holds a partial
                // document.
                EXPECT_TRUE(content == request || content.empty()) << content;
            }
        }
        // What is left open: nothing but the test's own reply queue, or what
        // the failed close held (a note keeps its items' memory).
        std::map<int, DWORD> expected = {{STANDIN_HANDLE_DATABASE, 0}, {STANDIN_HANDLE_NOTE, 0},
                                         {STANDIN_HANDLE_AGENT, 0},    {STANDIN_HANDLE_COMPUTE, 0},
                                         {STANDIN_HANDLE_QUEUE, 1},    {STANDIN_HANDLE_MEMORY, 0}};
        if (call == "NSFNoteClose") {
            expected[STANDIN_HANDLE_NOTE] = 1;
            // A note left open keeps its items' memory, so memory is not checked in that case.
            expected.erase(STANDIN_HANDLE_MEMORY);
        } else if (call == "NSFDbClose") {
            expected[STANDIN_HANDLE_DATABASE] = 1;
        } else if (call == "NSFComputeStop") {
            expected[STANDIN_HANDLE_COMPUTE] = 1;
        } else if (call == "MQClose") {
            // The two queue handles are the test's own and the worker's, whose close failed.
            expected[STANDIN_HANDLE_QUEUE] = 2;
        } else {
            // For any other failed call, the test's queue must be the only handle left.
            EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_ANY), 1u);
        }
        for (const auto &kind : expected)
            EXPECT_EQ(StandinHandleCount(kind.first), kind.second) << "kind " << kind.first;
        // One is subtracted for the test's queue. Anything left comes from a failed close, and
        // restarting the runtime clears it so that the next round counts from zero.
        const DWORD left = StandinHandleCount(STANDIN_HANDLE_ANY) - 1;
        if (left != 0) {
            RestartRuntime();
        }
    }
    xml_toolkit::Stop();
    // 5000 bounds the walk; reaching it would mean some call was hit in every round.
    EXPECT_LT(n, 5000u) << "the walk did not end";
    EXPECT_GT(n, 50u) << "a read makes more calls than that";
    // The call count and the OK count are recorded as test properties for the report.
    RecordProperty("calls_of_a_read", std::to_string(n));
    RecordProperty("failed_calls_answered_ok", std::to_string(oks));
}

// A directory of people with mail files of this server, and groups of them.
class QueryTest : public ReadQueryTest {
  protected:
    // The directory holds six people with mail files, one without a server, one without a mail
    // file and one whose file was never built, plus groups over them.
    void SetUp() override {
        ReadQueryTest::SetUp();
        // The directory is created before Person and the groups add entries to it.
        directory.reset(new worker_test::Directory());
        Person("CN=Ann Lee/O=Acme", "mail/alee.nsf",
               {{"TaskType", Text("2")},
                {"TaskState", Text("1")},
                {"dateFirstDayBack", Time(NowPlus(2))},
                {"Notified", Text("CN=X One/O=Acme")}});
        Person("CN=Bob Ray/O=Acme", "mail/bray.nsf",
               {{"TaskState", Text("1")},
                {"AdminP_Status", Text("ENABLE")},
                {"Notified", Text("CN=Y Two/O=Acme")}});
        // A state that says nothing: the element must not show Ann's.
        Person("CN=Cy Dee/O=Acme", "mail/cdee.nsf",
               {{"TaskType", Text("2")},
                {"TaskState", Text("7")},
                {"Notified", Text("CN=Z Three/O=Acme")}});
        Person(Lmbcs("CN=Jürgen Weiß/O=Acme"), "mail/jweiss.nsf",
               {{"$Owner", Text(Lmbcs("CN=Jürgen Weiß/O=Acme"))}});
        // No Mail has neither a server nor a mail file; Gone Mail names a file that is never
        // built.
        directory->Person({"CN=No Mail/O=Acme"}, "", "");
        directory->Person({"CN=Gone Mail/O=Acme"}, "CN=Vanterra Test/O=Acme", "mail/gone.nsf");
        // A mail file without a server: this server's.
        MailFile("mail/fonly.nsf", {{"TaskType", Text("2")}});
        directory->Person({"CN=File Only/O=Acme"}, "", "mail/fonly.nsf");
        // Team nests Inner, which names Bob in abbreviated form, so the expansion must accept both
        // forms; Team expands to Ann, Bob and Cy in that order.
        directory->Group("Team", {"CN=Ann Lee/O=Acme", "Inner"});
        directory->Group("Inner", {"Bob Ray/Acme", "CN=Cy Dee/O=Acme"});
        directory->Group("Nobody Group", {});
        // Mixed holds a name not in the directory, a person without a mail file, one whose file
        // does not exist, one servable member, a name with a percent sequence and a non-ASCII name
        // the directory lacks.
        directory->Group("Mixed", {"CN=Stranger/O=Acme", "CN=No Mail/O=Acme", "CN=Gone Mail/O=Acme",
                                   "CN=File Only/O=Acme", "Ann %a Lee", Lmbcs("CN=Jörg/O=Acme")});
    }
    void Person(const std::string &name, const std::string &mailFile, const Items &profile) {
        MailFile(mailFile, profile);
        directory->Person({name}, "CN=Vanterra Test/O=Acme", mailFile);
    }
    // A query for the name (UTF-8) through the handler; the reply texts.
    Replies Query(const std::string &name, const std::string &requester = "CN=Boss/O=Acme") {
        // Action 3 is a query, and QueryUser names the requester that the log line shows. The path
        // and the request text are kept in members so that tests can check the file after the
        // reply.
        path = Request("Action=\"3\" QueryUser=\"" + requester + "\"", name);
        request = test_support::ReadFile(path);
        IPHCR worker;
        worker.SetUseOooApi(1);
        worker.HandleXmlRequest(path);
        // The worker is reset before the replies are taken, so a reply sent during the reset is
        // still caught.
        worker.Reset(true);
        return queue->Take();
    }
    std::vector<UserElement> Users() { return ReadReply(test_support::ReadFile(path)); }
    // The full error text for a name the directory does not hold: NotFound("Stranger/Acme") gives
    // "Stranger/Acme was not found in the directory".
    static std::string NotFound(const std::string &name) {
        return name + " was not found in the directory";
    }

    std::unique_ptr<worker_test::Directory> directory;
    std::string path, request;
};

TEST_F(QueryTest, APersonIsReportedInOneFullElement) {
    // The query uses the abbreviated name, which must match Ann's canonical directory entry.
    ASSERT_EQ(Query("Ann Lee/Acme"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].text, "Ann Lee/Acme");
    EXPECT_EQ(users[0].at("User_Status"), "1");
    EXPECT_EQ(users[0].at("HCREnable"), "1");
    EXPECT_EQ(users[0].at("Notified"), "X One/Acme");
    EXPECT_FALSE(users[0].has("DaysOutValue"));
    EXPECT_TRUE(
        Logged("Halcyra: [Ann Lee/Acme] OutOfOfficeProfile has been queried by [Boss/Acme]."))
        << Log();
    EXPECT_EQ(WorkerHandles(), 1u) << "the test's directory alone";
}

// A request file that is a link to a file elsewhere is read through the
// link, but its reply takes the link's place, for a read as for a query:
// the file it led to keeps the request.
TEST_F(QueryTest, TheReplyOfALinkedRequestTakesTheLinksPlace) {
    // The real request files live in a separate temporary directory.
    test_support::TempDir outside;
    const struct {
        const char *what;
        std::string attributes, user;
        size_t users;
    } cases[] = {
        {"a read", "Action=\"1\" MailBox=\"mail/alee.nsf\"", "CN=Ann Lee/O=Acme", 1},
        {"a query", "Action=\"3\" QueryUser=\"CN=Boss/O=Acme\"", "Team", 3},
    };
    for (const auto &c : cases) {
        const std::string link = Request(c.attributes, c.user);
        const std::string request = test_support::ReadFile(link);
        const std::string kept = outside.file(std::string(c.what) + ".xml");
        // Moving the request out and linking back turns the request path into a symbolic link to
        // the kept file.
        ASSERT_EQ(std::rename(link.c_str(), kept.c_str()), 0);
        ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
        {
            IPHCR worker;
            worker.SetUseOooApi(1);
            worker.HandleXmlRequest(link);
            worker.Reset(true);
        }
        EXPECT_EQ(queue->Take(), Replies{"OK"}) << c.what;
        struct stat status;
        // lstat looks at the link itself: after the reply, the path must be a regular file, not
        // the link.
        ASSERT_EQ(lstat(link.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << c.what;
        EXPECT_EQ(ReadReply(test_support::ReadFile(link)).size(), c.users) << c.what;
        // The file the link led to must still hold the untouched request.
        EXPECT_EQ(test_support::ReadFile(kept), request) << c.what;
    }
}

TEST_F(QueryTest, ANestedGroupIsReportedMemberByMemberInTheExpansionsOrder) {
    ASSERT_EQ(Query("Team"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].text, "Ann Lee/Acme");
    EXPECT_EQ(users[1].text, "Bob Ray/Acme");
    EXPECT_EQ(users[2].text, "Cy Dee/Acme");
    EXPECT_EQ(users[0].at("Notified"), "X One/Acme");
    EXPECT_EQ(users[1].at("Notified"), "Y Two/Acme");
    EXPECT_EQ(users[2].at("Notified"), "Z Three/Acme");
    EXPECT_EQ(users[0].at("TaskType"), "2");
    // Bob's profile stores no TaskType, yet he is reported with 1.
    EXPECT_EQ(users[1].at("TaskType"), "1");
    EXPECT_EQ(users[0].at("HCREnable"), "1");
    EXPECT_EQ(users[1].at("HCREnable"), "1");
    EXPECT_EQ(users[2].at("HCREnable"), "0") << "not the previous member's";
    for (const UserElement &u : users)
        EXPECT_EQ(u.at("User_Status"), "1");
    EXPECT_TRUE(Logged("Halcyra: [Team] OutOfOfficeProfile has been queried by [Boss/Acme]."));
}

TEST_F(QueryTest, ANameForNobodyIsAnEmptyGroup) {
    // Ghost matches no directory entry at all, yet, unlike an unknown member of a group, it gets
    // the Empty Group element rather than a not-found text.
    for (const char *name : {"Nobody Group", "Ghost"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Query(name), Replies{"OK"});
        const std::vector<UserElement> users = Users();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].attributes, (std::map<std::string, std::string>{
                                           {"User_Status", "0"}, {"ErrorMsg", "Empty Group"}}));
        EXPECT_EQ(users[0].text, name);
    }
}

// Members that cannot be served get an error element under the name that
// the expansion gave, abbreviated; the others are served.
TEST_F(QueryTest, MembersThatCannotBeServedGetErrorElementsAndTheRestIsServed) {
    ASSERT_EQ(Query("Mixed"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 6u);
    struct Expected {
        const char *errorMsg;  // null: a full element
        std::string text;
    } expected[] = {
        {"", "Stranger/Acme"},  {"No mail file", "No Mail/Acme"},
        {"", "Gone Mail/Acme"}, {nullptr, "File Only/Acme"},
        {"", "Ann %a Lee"},     {"", "Jörg/Acme"},
    };
    // These texts line up with expected by index; a non-null errorMsg only marks an error element,
    // whose full text comes from here, and the entry at the served member's index is unused.
    const std::string errors[] = {
        NotFound("Stranger/Acme"), "No mail file",       test_support::StatusText(ERR_NOEXIST), "",
        NotFound("Ann %a Lee"),    NotFound("Jörg/Acme")};
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(users[i].text, expected[i].text);
        if (expected[i].errorMsg == nullptr) {
            EXPECT_EQ(users[i].at("User_Status"), "1");
            continue;
        }
        EXPECT_EQ(users[i].attributes, (std::map<std::string, std::string>{
                                           {"User_Status", "0"}, {"ErrorMsg", errors[i]}}));
    }
}

TEST_F(QueryTest, NamesOutsideAsciiComeOutInUtf8) {
    // The request file carries both names in UTF-8, while Jürgen's directory entry and profile
    // were stored through Lmbcs.
    ASSERT_EQ(Query("Jürgen Weiß/Acme", "CN=Zoë Ünal/O=Demo"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].text, "Jürgen Weiß/Acme");
    // With no GeneralSubject in his profile, the subject is built around his abbreviated name.
    EXPECT_EQ(users[0].at("Subject"), "Jürgen Weiß is out of the office");
    // Both names logged in LMBCS, which the console shows as UTF-8.
    EXPECT_TRUE(Logged(
        "Halcyra: [Jürgen Weiß/Acme] OutOfOfficeProfile has been queried by [Zoë Ünal/Demo]."))
        << Log();
}

// Other writers may store longer texts than the reply's translator takes:
// such a member is shown with the text cut, and costs nobody an answer.
TEST_F(QueryTest, ATextTooLongForTheReplyIsShownCutAndTheOthersAreServed) {
    // 40000 characters is more than the 16383 that the reply keeps.
    const std::string message(40000, 'm');  // converted in pieces, shown in one
    {
        // Longer than NSFItemSetText takes: as another writer appends it.
        const char kItem[] = "GeneralMessage";
        // Item name lengths are passed without a terminating NUL.
        const WORD length = static_cast<WORD>(std::strlen(kItem));
        worker_test::Database db("mail/alee.nsf", false);
        NOTEHANDLE profile = NULLHANDLE;
        ASSERT_NOERROR(
            NSFProfileOpen(db.handle(), "OutOfOfficeProfile", 18, nullptr, 0, TRUE, &profile));
        // The item is deleted first, so the appended value is its only one; the result is ignored
        // because the item may not exist.
        NSFItemDelete(profile, kItem, length);
        ASSERT_NOERROR(NSFItemAppend(profile, ITEM_SUMMARY, kItem, length, TYPE_TEXT,
                                     message.data(), static_cast<DWORD>(message.size())));
        ASSERT_NOERROR(NSFNoteUpdate(profile, 0));
        NSFNoteClose(profile);
    }
    ASSERT_EQ(Query("Team"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 3u);
    // Ann comes first in Team: her Message is cut to its first 16383 characters, while Bob and Cy
    // are still served.
    EXPECT_EQ(users[0].at("Message"), message.substr(0, 16383));
    EXPECT_EQ(users[1].at("User_Status"), "1");
    EXPECT_EQ(users[2].at("User_Status"), "1");
    // A read of her file cuts the text the same way.
    const std::string path = Read("mail/alee.nsf", "CN=Ann Lee/O=Acme");
    EXPECT_EQ(queue->Take(), Replies{"OK"});
    const std::vector<UserElement> read = ReadReply(test_support::ReadFile(path));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].at("Message"), message.substr(0, 16383));
}

TEST_F(QueryTest, AMemberWhoseServerIsDownIsServedByItsClusterMate) {
    // Each temporary directory serves as the data directory of one registered server.
    test_support::TempDir down, mate;
    ASSERT_NOERROR(StandinServerRegister("CN=Down/O=Acme", down.path().c_str()));
    ASSERT_NOERROR(StandinServerRegister("CN=Mate/O=Acme", mate.path().c_str()));
    // Both servers belong to cluster Pair, so one can answer for the other.
    directory->Server("CN=Down/O=Acme", "Pair");
    directory->Server("CN=Mate/O=Acme", "Pair");
    {
        // The mail file is built only under the mate's directory.
        worker_test::Database db(mate.path() + "/mail/far.nsf");
        worker_test::BuildMailFile(db);
        db.SetProfile("OutOfOfficeProfile",
                      {{"TaskType", Text("2")}, {"GeneralSubject", Text("from the mate")}});
    }
    directory->Person({"CN=Far Away/O=Acme"}, "CN=Down/O=Acme", "mail/far.nsf");
    // Servers are marked down by their abbreviated names.
    ASSERT_NOERROR(StandinServerSetDown("Down/Acme", TRUE));
    ASSERT_EQ(Query("Far Away/Acme"), Replies{"OK"});
    const std::vector<UserElement> users = Users();
    ASSERT_EQ(users.size(), 1u);
    // This subject is stored only in the mate's copy, so it shows that the mate served the member.
    EXPECT_EQ(users[0].at("Subject"), "from the mate");
    ASSERT_NOERROR(StandinServerSetDown("Mate/Acme", TRUE));
    // With both servers down, the query still answers OK and the member gets an error element.
    ASSERT_EQ(Query("Far Away/Acme"), Replies{"OK"});
    ASSERT_EQ(Users().size(), 1u);
    EXPECT_EQ(Users()[0].at("ErrorMsg"), test_support::StatusText(ERR_SERVER_NOT_RESPONDING));
}

// Before the document exists a failure is the reply and the request stays;
// after, the document is not written.
TEST_F(QueryTest, AFailedQueryIsAnsweredWithItsTextAndWritesNoDocument) {
    // Each list call fails in turn while Team is expanded. The reply names getUserStatus, and the
    // request file is left as it was because no document was begun.
    for (const char *call : {"ListAllocate", "ListAddEntry", "NAMEExpandNamesList"}) {
        SCOPED_TRACE(call);
        StandinFaultInject({call, ERR_MEMORY, 0, 1, nullptr});
        EXPECT_EQ(Query("Team"), Replies{"getUserStatus:" + test_support::StatusText(ERR_MEMORY)});
        StandinFaultClear();
        EXPECT_EQ(test_support::ReadFile(path), request);
    }
    // The third member's out-of-office version cannot be read.
    {
        worker_test::Database db("mail/cdee.nsf", false);
        NOTEHANDLE icon = NULLHANDLE;
        // The icon note is reached through NOTE_ID_SPECIAL combined with the icon class.
        ASSERT_NOERROR(NSFNoteOpen(db.handle(), NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon));
        worker_test::SetItem(icon, "$OOOVersion", Text("7"));
        ASSERT_NOERROR(NSFNoteUpdate(icon, 0));
        NSFNoteClose(icon);
        NOTEHANDLE profile = NULLHANDLE;
        ASSERT_NOERROR(
            NSFProfileOpen(db.handle(), "OutOfOfficeProfile", 18, nullptr, 0, TRUE, &profile));
        // TaskState 0 together with the environment variable set below makes the worker consult
        // $OOOVersion, and the reply expects that to fail with a bad-version status.
        worker_test::SetItem(profile, "TaskState", Text("0"));
        ASSERT_NOERROR(NSFNoteUpdate(profile, 0));
        NSFNoteClose(profile);
    }
    OSSetEnvironmentVariable("HCRUseOOOAPI", "1");
    EXPECT_EQ(Query("Team"),
              Replies{"getHCRType:" + test_support::StatusText(ERR_OOO_BAD_VERSION)});
    // This failure comes after the document was begun, so the file is left empty and no query line
    // is logged.
    EXPECT_EQ(test_support::ReadFile(path), "");
    EXPECT_FALSE(Logged("queried")) << Log();
    EXPECT_EQ(WorkerHandles(), 1u) << "the test's directory alone";
}

// The reply bytes for texts of every kind, in reads and in one query over
// all of them, against the bytes that an earlier build wrote
// (tests/assets/replies/reply_bytes.txt): nothing in the building of the
// elements may change a byte. Set VANTERRA_CAPTURE_REPLIES=1 to write the
// expectation anew from this build.
class ReplyBytesTest : public ReadQueryTest {
  protected:
    // Mailbox paths are 1-based and lack the suffix: index 0 gives mail/case1.
    static std::string MailFilePath(size_t i) { return "mail/case" + std::to_string(i + 1); }
    static std::string ExpectationPath() {
        const std::string here = __FILE__;
        // The path is built from this source file's location, so it resolves only while the
        // sources sit where they were compiled.
        return here.substr(0, here.rfind('/')) + "/../../assets/replies/reply_bytes.txt";
    }

  private:
    // The reply shows times on the server's clock.
    test_support::ZoneScope zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

// The expectation file: per reply a line "<label> <byte count>", the bytes
// and a line feed.
std::map<std::string, std::string> ParseReplies(const std::string &file) {
    std::map<std::string, std::string> replies;
    size_t at = 0;
    // Example: "query 5\nhello\n" gives end 7, blank 5 and count 5, so replies["query"] is "hello"
    // and at becomes 7+1+5+1 = 14, the file's size, which ends the loop.
    while (at < file.size()) {
        const size_t end = file.find('\n', at);
        // Searching back from the line feed finds the last space on the label line, so labels such
        // as "read long" may contain spaces.
        const size_t blank = file.rfind(' ', end);
        // blank < at stops the loop when the only space found lies in an earlier record.
        if (end == std::string::npos || blank == std::string::npos || blank < at)
            break;
        const size_t count = std::stoul(file.substr(blank + 1, end - blank - 1));
        replies[file.substr(at, blank - at)] = file.substr(end + 1, count);
        // The reply's bytes and their trailing line feed are skipped to reach the next label line.
        at = end + 1 + count + 1;
    }
    return replies;
}

TEST_F(ReplyBytesTest, RepliesKeepTheirBytesForTextsOfEveryKind) {
    // Long, yet within the 16,383 UTF-16 units that a text may have.
    std::string longText;
    // The line mixes two-, three- and four-byte UTF-8 characters; the emoji also takes two UTF-16
    // units.
    for (int i = 0; i < 400; i++)
        longText += "Long line with ü, € and 😀 in it. ";
    struct Case {
        const char *label;
        std::string owner;  // UTF-8, canonical
        std::string text;   // UTF-8; line feeds are stored as NUL bytes
    } cases[] = {
        {"long", "CN=Lena Long/O=Acme", longText},
        {"empty", "CN=Emil Empty/O=Acme", ""},
        {"ascii", "CN=Ada Plain/O=Acme", "Back on Monday"},
        {"markup", "CN=Mark Up/O=Acme", "Tom & Jerry <\"quoted\"> 'x' ]]>"},
        {"lines", "CN=Lina Breaks/O=Acme", "First line\nSecond line\n\nFourth\n"},
        {"non-ascii", "CN=Jürgen Weiß/O=Acme", "Zurück am Montag – ça va? 中文 ✓ 😀"},
    };
    worker_test::Directory directory;
    std::vector<std::string> members;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string stored = c.text;
        // Line feeds are stored as NUL, as the profile holds them; the checks below expect them
        // back as line feeds.
        std::replace(stored.begin(), stored.end(), '\n', '\0');
        // The other texts of the long case are short: one long text tells
        // enough.
        const std::string other = i == 0 ? std::string("Long line with ü, €") : stored;
        MailFile(MailFilePath(i) + ".nsf",
                 {{"$Owner", Text(Lmbcs(c.owner))},
                  {"TaskType", Text("2")},
                  {"TaskState", Text("1")},
                  {"ShowHours", Text("1")},
                  {"Form", Text("Memo")},
                  {"GeneralSubject", Text(Lmbcs(other))},
                  {"GeneralMessage", Text(Lmbcs(stored))},
                  {"DaysOut", Text(Lmbcs(other))},
                  {"AppendSubjectDate", Text(Lmbcs(other))},
                  {"AppendSubject", Text("1")},
                  {"dateFirstDayOut", Time(worker_test::LocalTime(2099, 3, 5, 9, 5, 7))},
                  {"StartTime", Time(worker_test::LocalTime(2099, 3, 5, 0, 5, 0))},
                  {"dateFirstDayBack", Time(worker_test::LocalTime(2099, 12, 31, 23, 59, 59))},
                  {"EndTime", Time(worker_test::LocalTime(2099, 7, 1, 17, 30, 0))},
                  {"Notified", List({Lmbcs(c.owner), Lmbcs("CN=Zoë Ärger/O=Acme")})}});
        directory.Person({Lmbcs(c.owner)}, "CN=Vanterra Test/O=Acme", MailFilePath(i) + ".nsf");
        members.push_back(Lmbcs(c.owner));
        // After the second case, a person the directory lacks and one without a mail file join the
        // group, so Everyone has eight members: six served and two error elements.
        if (i == 1) {
            // Error elements between the full ones.
            members.push_back(Lmbcs("CN=Zoë Nobody/O=Acme"));
            directory.Person({"CN=No Mail/O=Acme"}, "", "");
            members.push_back("CN=No Mail/O=Acme");
        }
    }
    directory.Group("Everyone", members);

    std::map<std::string, std::string> replies;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string mailBox = MailFilePath(i);
        // Mailboxes are given with backslashes and no suffix, for example mail\case1.
        std::replace(mailBox.begin(), mailBox.end(), '/', '\\');
        const std::string path = Read(mailBox, cases[i].owner);
        ASSERT_EQ(queue->Take(), Replies{"OK"}) << cases[i].label;
        // The keys are "read <label>" for each case plus "query": seven replies in all.
        replies[std::string("read ") + cases[i].label] = test_support::ReadFile(path);
    }
    {
        const std::string path = Request("Action=\"3\" QueryUser=\"CN=Boss/O=Acme\"", "Everyone");
        IPHCR worker;
        worker.SetUseOooApi(1);
        worker.HandleXmlRequest(path);
        ASSERT_EQ(queue->Take(), Replies{"OK"});
        replies["query"] = test_support::ReadFile(path);
    }
    // Every text came through: the replies are no empty shells.
    for (const Case &c : cases) {
        const std::vector<UserElement> users = ReadReply(replies[std::string("read ") + c.label]);
        ASSERT_EQ(users.size(), 1u) << c.label;
        // Message must equal the original text, with its line feeds restored.
        EXPECT_EQ(users[0].at("Message"), c.text) << c.label;
    }
    EXPECT_EQ(ReadReply(replies["query"]).size(), std::size(cases) + 2);

    // Capture writes the replies in key order, the format ParseReplies reads back, and skips the
    // comparison.
    if (getenv("VANTERRA_CAPTURE_REPLIES") != nullptr) {
        std::string file;
        for (const auto &reply : replies)
            file += reply.first + " " + std::to_string(reply.second.size()) + "\n" + reply.second +
                    "\n";
        test_support::WriteFile(ExpectationPath(), file);
        GTEST_SKIP() << "expectation written to " << ExpectationPath();
    }
    const std::map<std::string, std::string> expected =
        ParseReplies(test_support::ReadFile(ExpectationPath()));
    // An absent or empty expectation file parses to no entries, which this size check reports.
    ASSERT_EQ(expected.size(), replies.size()) << "no expectation at " << ExpectationPath();
    for (const auto &reply : replies) {
        auto found = expected.find(reply.first);
        ASSERT_NE(found, expected.end()) << reply.first;
        EXPECT_TRUE(found->second == reply.second)
            << reply.first << ": the bytes differ\nexpected: " << found->second
            << "\nwritten:  " << reply.second;
    }
}

}  // namespace
