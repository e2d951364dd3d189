// Mail files whose stored values do not hold their own layout, written into
// the file's tables behind the library's back as an outside writer could:
// each request on such a file is answered, the other members of a query are
// still served, and the worker reads nothing beyond a value.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "nsf_raw_sqlite.h"
#include "update_fixture.h"
#include "worker_test_support.h"

namespace {

using Replies = std::vector<std::string>;
using update_test::Note;
using worker_test::List;
using worker_test::NowPlus;
using worker_test::ReadReply;
using worker_test::Text;
using worker_test::Time;
using worker_test::UserElement;

const char kReplyQueue[] = "MQ$DamageReply";
const char kDan[] = "CN=Dan Damage/O=Acme";
const char kDanFile[] = "mail/dan.nsf";
const char kOwner[] = "CN=Dan Owner/O=Acme";

std::string Damaged() {
    return test_support::StatusText(ERR_DB_DAMAGED);
}

// A value's bytes (after its type word) in the hex of an SQL literal.
std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A text list's bytes after its type word, as they claim to be: the count,
// the lengths, then the bytes that follow.
std::string ListBytes(WORD count, const std::vector<WORD> &lengths, const std::string &texts) {
    std::string bytes(reinterpret_cast<const char *>(&count), sizeof count);
    for (WORD length : lengths)
        bytes.append(reinterpret_cast<const char *>(&length), sizeof length);
    return bytes + texts;
}

// A TIMEDATE's eight bytes as a stored value holds them.
std::string TimeBytes(const TIMEDATE &t) {
    return std::string(reinterpret_cast<const char *>(&t), sizeof t);
}

class DamagedValueTest : public worker_test::QueueTest {
  protected:
    DamagedValueTest() : QueueTest(kReplyQueue) {}
    void SetUp() override {
        QueueTest::SetUp();
        directory.reset(new worker_test::Directory());
        const std::vector<std::vector<std::string>> people = {
            {"CN=Ann Lee/O=Acme", "mail/alee.nsf", "Ann is away"},
            {kDan, kDanFile, "Dan is away"},
            {"CN=Cy Dee/O=Acme", "mail/cdee.nsf", "Cy is away"}};
        for (const std::vector<std::string> &p : people) {
            MailFile(p[0], p[1], p[2]);
            directory->Person({p[0]}, "", p[1]);
        }
        directory->Group("Team", {"CN=Ann Lee/O=Acme", kDan, "CN=Cy Dee/O=Acme"});
    }
    void TearDown() override {
        directory.reset();
        QueueTest::TearDown();
    }

    // A user of the service (or of the agent, by taskType) whose profile
    // holds every item that the worker reads; the calendar profile names
    // another owner.
    void MailFile(const std::string &name, const std::string &file, const std::string &subject,
                  const char *taskType = "2") {
        const std::string path = dataFile(file);
        for (const char *end : {"", "-wal", "-shm"})
            unlink((path + end).c_str());
        worker_test::Database db(file);
        worker_test::BuildMailFile(db);
        db.SetProfile("OutOfOfficeProfile",
                      {{"$Owner", Text(name)},
                       {"TaskType", Text(taskType)},
                       {"TaskState", Text(taskType[0] == '2' ? "1" : "0")},
                       {"GeneralSubject", Text(subject)},
                       {"GeneralMessage", Text(std::string("Back\0soon", 9))},
                       {"dateFirstDayOut", Time(NowPlus(-1))},
                       {"StartTime", Time(NowPlus(-1))},
                       {"dateFirstDayBack", Time(NowPlus(3))},
                       {"EndTime", Time(NowPlus(3))},
                       {"DaysOut", Text("Out for a while")},
                       {"AppendSubjectDate", Text("(back soon)")},
                       {"BookBusyTime", Text("1")},
                       {"Notified", List({"CN=X One/O=Acme", "CN=Y Two/O=Acme"})}});
        db.SetProfile("CalendarProfile", {{"Owner", Text(kOwner)}});
    }

    // Dan's mail file made anew, then one value written over in its tables:
    // the type word and the bytes after it, of the first item of that name
    // in the notes that the condition selects.
    void Damage(const char *item, WORD type, const std::string &bytes,
                const std::string &notes = "SELECT note_id FROM profiles",
                const char *taskType = "2") {
        MailFile(kDan, kDanFile, "Dan is away", taskType);
        const std::string path = dataFile(kDanFile);
        const std::string where =
            " WHERE name=CAST('" + std::string(item) + "' AS BLOB) AND note_id IN (" + notes + ")";
        ASSERT_TRUE(nsf_test::RawExec(path, "UPDATE items SET type=" + std::to_string(type) +
                                                ", value=X'" + Hex(bytes) + "'" + where));
        ASSERT_EQ(nsf_test::RawInt(path, "SELECT count(*) FROM items" + where +
                                             " AND type=" + std::to_string(type) + " AND value=X'" +
                                             Hex(bytes) + "'"),
                  1)
            << item;
    }

    static std::string Asking() { return "MQName=\"" + std::string(kReplyQueue) + "\" "; }
    // One request through the handler; its reply texts, and the elements of
    // the reply document when it wrote one.
    Replies Send(const std::string &attributes, const std::string &user,
                 std::vector<UserElement> *users = nullptr) {
        const std::string path = files.file("ND_" + std::to_string(++count) + ".xml");
        const std::string request =
            "<Request><Username " + attributes + ">" + user + "</Username></Request>";
        test_support::WriteFile(path, request);
        {
            IPHCR worker;
            worker.HandleXmlRequest(path);
            worker.Reset(true);
        }
        const std::string reply = test_support::ReadFile(path);
        if (users != nullptr)
            *users = reply == request ? std::vector<UserElement>() : ReadReply(reply);
        return queue->Take();
    }
    Replies Read(std::vector<UserElement> *users = nullptr) {
        return Send(Asking() + "Action=\"1\" MailBox=\"mail/dan\"", kDan, users);
    }
    Replies Query(std::vector<UserElement> *users) {
        return Send(Asking() + "Action=\"3\" QueryUser=\"CN=Boss/O=Acme\"", "Team", users);
    }
    Replies SwitchOn(std::vector<UserElement> *users = nullptr) {
        update_test::Update u;
        u.mailBox = kDanFile;
        return Send(u.attributes(kReplyQueue), kDan, users);
    }
    // Handles that requests left open: the test's directory and reply
    // queue are its own.
    static DWORD LeftOpen() {
        return StandinHandleCount(STANDIN_HANDLE_ANY) - StandinHandleCount(STANDIN_HANDLE_QUEUE) -
               1;
    }

    std::unique_ptr<worker_test::Directory> directory;
    test_support::TempDir files;
    int count = 0;
};

// What a request on Dan's file comes to: an error reply (and, in a query, an
// error element for Dan alone), or an answer that shows the damaged value
// as unreadable.
TEST_F(DamagedValueTest, EachDamagedProfileValueIsAnsweredAndTheQueryServesTheOthers) {
    const std::string readError = "LoadProfileSettings:" + Damaged();
    const std::string ok = "OK";
    TIMEDATE old = worker_test::LocalTime(2001, 2, 3, 4, 5, 6);
    struct Case {
        const char *what;
        const char *item;
        WORD type;
        std::string bytes;
        std::string read;    // the read's reply; in a query Dan's "ErrorMsg" when not "OK"
        std::string update;  // the reply of switching on
    } cases[] = {
        // The two bytes FF FF: a count of 65535 and nothing after it.
        {"a list whose count runs past its value", "GeneralSubject", TYPE_TEXT_LIST,
         ListBytes(0xFFFF, {}, ""), readError, ok},
        {"a length that runs past the value", "Notified", TYPE_TEXT_LIST,
         ListBytes(1, {0x7FFF}, "abc"), readError, ok},
        {"texts cut short of their lengths", "GeneralMessage", TYPE_TEXT_LIST,
         ListBytes(2, {3, 3}, "abc"), readError, ok},
        {"too short for its own count", "DaysOut", TYPE_TEXT_LIST, std::string(1, '\x01'),
         readError, ok},
        {"bytes after its last text", "AppendSubjectDate", TYPE_TEXT_LIST, ListBytes(1, {1}, "ab"),
         readError, ok},
        {"no bytes at all", "$Owner", TYPE_TEXT_LIST, "", readError, readError},
        // Read on the update road only, which stops there.
        {"a damaged busy-time switch", "BookBusyTime", TYPE_TEXT_LIST, ListBytes(5, {}, ""), ok,
         "EnableService:" + Damaged()},
        // A value of another type is no text: as if absent.
        {"a subject stored as a number", "GeneralSubject", TYPE_NUMBER, std::string(8, '\0'), ok,
         ok},
        // Times that cannot be read are now.
        {"a time of four bytes", "dateFirstDayOut", TYPE_TIME, TimeBytes(old).substr(0, 4), ok, ok},
        {"a time of twelve bytes", "dateFirstDayOut", TYPE_TIME, TimeBytes(old) + "xxxx", ok, ok},
        {"a time stored as a list", "dateFirstDayOut", TYPE_TEXT_LIST, std::string("\xFF\xFF", 2),
         ok, ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Damage(c.item, c.type, c.bytes);

        std::vector<UserElement> users;
        ASSERT_EQ(Read(&users), Replies{c.read});
        if (c.read == ok) {
            ASSERT_EQ(users.size(), 1u);
            EXPECT_NE(users[0].at("StartTimeYear"), "2001") << "the damaged time was taken";
            if (c.type == TYPE_NUMBER) {
                EXPECT_EQ(users[0].at("Subject"), "Dan Damage is out of the office");
            }
        } else {
            EXPECT_TRUE(users.empty()) << "the request file stays";
        }

        ASSERT_EQ(Query(&users), Replies{ok});
        ASSERT_EQ(users.size(), 3u);
        EXPECT_EQ(users[0].at("Subject"), "Ann is away");
        EXPECT_EQ(users[2].at("Subject"), "Cy is away");
        EXPECT_EQ(users[2].at("Notified"), "X One/Acme;Y Two/Acme");
        EXPECT_EQ(users[1].text, "Dan Damage/Acme");
        if (c.read == ok) {
            EXPECT_EQ(users[1].at("User_Status"), "1");
        } else {
            EXPECT_EQ(users[1].attributes, (std::map<std::string, std::string>{
                                               {"User_Status", "0"}, {"ErrorMsg", Damaged()}}));
        }

        EXPECT_EQ(SwitchOn(&users), Replies{c.update});
        if (c.update == ok) {
            // The update wrote its own values over the damaged ones it
            // replaces: the next read is whole.
            ASSERT_EQ(users.size(), 1u);
            EXPECT_EQ(users[0].at("Subject"), "Away");
            EXPECT_EQ(users[0].at("HCREnable"), "1");
        }
        EXPECT_EQ(LeftOpen(), 0u);
    }
    // Served as ever afterwards.
    MailFile(kDan, kDanFile, "Dan is back");
    std::vector<UserElement> users;
    EXPECT_EQ(Read(&users), Replies{"OK"});
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].at("Subject"), "Dan is back");
}

// The values that switching on through the agent reads: the calendar
// profile's owner stands in by the user's name, a "$Restricted" that cannot
// be read is written anew, and an "$AssistInfo" that is not one whole
// record stays as it is.
TEST_F(DamagedValueTest, SwitchingOnThroughTheAgentReadsOnlyWholeValues) {
    const std::string agentNotes = "SELECT note_id FROM notes WHERE note_class=512";
    // Version 1: a record that is read is raised to version 2.
    const std::string record = std::string("\x01\x00", 2) + std::string(62, 'r');
    struct Case {
        const char *what;
        const char *item;
        WORD type;
        std::string bytes;
        std::string notes;
        std::string reply;
    } cases[] = {
        {"an owner list whose count runs past it", "Owner", TYPE_TEXT_LIST, ListBytes(9, {1}, ""),
         "SELECT note_id FROM profiles", "OK"},
        {"a number of three bytes", "$Restricted", TYPE_NUMBER, "abc", agentNotes, "OK"},
        {"a record one byte short", "$AssistInfo", TYPE_ASSISTANT_INFO, record.substr(1),
         agentNotes, "OK"},
        {"a record with a byte after it", "$AssistInfo", TYPE_ASSISTANT_INFO, record + "x",
         agentNotes, "OK"},
        {"flags whose list runs past them", "$AssistFlags", TYPE_TEXT_LIST,
         ListBytes(1, {0x40}, "E"), agentNotes, "setAgentEnable:" + Damaged()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Damage(c.item, c.type, c.bytes, c.notes, "1");
        EXPECT_EQ(SwitchOn(), Replies{c.reply});
        EXPECT_EQ(LeftOpen(), 0u);
        worker_test::Database db(kDanFile, false);
        const std::vector<NOTEID> agents =
            worker_test::NotesOfClass(db.handle(), NOTE_CLASS_FILTER);
        ASSERT_EQ(agents.size(), 1u);
        Note agent(db.handle(), agents[0]);
        const std::vector<update_test::Item> items = update_test::NoteItems(agent.handle());
        auto stored = [&items](const char *name) {
            for (const update_test::Item &i : items) {
                if (i.name == name)
                    return std::to_string(i.type) + ":" + i.value;
            }
            return std::string("<none>");
        };
        if (c.reply != "OK") {
            EXPECT_EQ(stored(c.item), std::to_string(c.type) + ":" + c.bytes) << "left as it was";
            continue;
        }
        EXPECT_EQ(agent.text("$OnBehalfOf"), std::string(c.item) == "Owner" ? kDan : kOwner);
        EXPECT_EQ(stored("$Restricted"), std::to_string(TYPE_NUMBER) + ":" + std::string(8, '\0'));
        if (c.type == TYPE_ASSISTANT_INFO) {
            EXPECT_EQ(stored("$AssistInfo"), std::to_string(c.type) + ":" + c.bytes);
        }
    }
}

}  // namespace
