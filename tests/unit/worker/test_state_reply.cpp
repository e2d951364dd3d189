// The state reply: the document over the request file, the element that a
// query adds, the times on the server's clock, and the failures.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "mail_fixture.h"
#include "standin/runtime.h"
#include "state_reply.h"
#include "worker_test_support.h"

namespace {

using Access = IPHCRTestAccess;
using worker_test::LocalTime;
using worker_test::ReadReply;
using worker_test::UserElement;

using test_support::ZoneScope;

const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";

class StateReplyTest : public worker_test::WorkerTest {
  protected:
    void SetUp() override {
        WorkerTest::SetUp();
        Fill();
    }
    void Fill() {
        // Every field that the reply shows, set as a loaded profile leaves
        // them.
        Access::subject(w()) = "Away";
        Access::message(w()) = "Line one\nLine two";
        Access::agentType(w()) = 0;
        Access::enabled(w()) = 1;
        Access::showHours(w()) = "1";
        Access::appendSubjectPresent(w()) = 1;
        Access::appendSubject(w()) = 0;
        Access::excludeInternetMail(w()) = 1;
        Access::uiFirstDayOut(w()) = LocalTime(2014, 3, 5, 0, 5, 0);
        Access::leaveTime(w()) = LocalTime(2014, 3, 5, 9, 5, 7);
        Access::uiFirstDayBack(w()) = LocalTime(2015, 1, 1, 12, 0, 0);
        Access::returnTime(w()) = LocalTime(2014, 3, 9, 0, 5, 0);
        Access::daysOut(w()) = "D var_First var_Back";
        Access::daysOutS(w()) = "S var_Back";
        Access::daysOutV(w()) = "V var_First";
        Access::daysOutValue(w()) = "stored days out";
        Access::appendSubjectDate(w()) = "(back var_Back)";
        Access::appendSubjectDateValue(w()) = "(back 3/9/2014)";
        Access::resetSubject(w()) = "var_User is away";
        Access::notifiedNames(w()) = {"Ann Lee/Acme", "Bob Ray/Acme"};
        Access::ownerDisplayName(w()) = "Jane Doe";
        Access::userName(w()) = "Jane Doe/Acme";
    }
    std::string Path() { return files.file("request.xml"); }
    // The file form over a request file; the exception's text or "".
    std::string WriteFileForm() {
        test_support::WriteFile(Path(), "<Request/>");
        return FileFormAt(Path());
    }
    // The file form over whatever stands at the path; the exception's text
    // or "".
    std::string FileFormAt(const std::string &path) {
        try {
            EXPECT_EQ(w().getHCRInfo(path), "OK");
            return "";
        } catch (const IPException &e) {
            return e.message();
        }
    }
    UserElement OnlyUser() {
        EXPECT_EQ(WriteFileForm(), "");
        std::vector<UserElement> users = ReadReply(test_support::ReadFile(Path()));
        EXPECT_EQ(users.size(), 1u);
        return users.empty() ? UserElement() : users[0];
    }
    ZoneScope zone{kBerlin};
};

// The whole document: one line, the declaration, the attributes sorted by
// name as the library keeps them, the values escaped.
TEST_F(StateReplyTest, FileFormWritesTheWholeDocumentOnOneLine) {
    Access::message(w()) = "Tom & \"Jerry\" <away>\nback";
    ASSERT_EQ(WriteFileForm(), "");
    EXPECT_EQ(
        test_support::ReadFile(Path()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
        "<HCRReadObject><User AMString=\"AM\" ASDEnable=\"1\" AppendSubject=\"0\" "
        "AppendSubjectDate=\"(back var_Back)\" AppendSubjectDateValue=\"(back 3/9/2014)\" "
        "BuildVersion=\"230\" DateFlag=\"292\" DateString=\"/\" DaysOut=\"D var_First var_Back\" "
        "DaysOutValue=\"stored days out\" DaysOut_S=\"S var_Back\" DaysOut_V=\"V var_First\" "
        "EndTimeDay=\"1\" EndTimeHour=\"0\" EndTimeMin=\"5\" EndTimeMonth=\"1\" EndTimeSec=\"0\" "
        "EndTimeYear=\"2015\" HCREnable=\"1\" InternetAddress=\"1\" "
        "Message=\"Tom &amp; &quot;Jerry&quot; &lt;away>&#xA;back\" "
        "Notified=\"Ann Lee/Acme;Bob Ray/Acme\" PMString=\"PM\" ResetSubject=\"var_User is away\" "
        "ShowHours=\"1\" StartTimeDay=\"5\" StartTimeHour=\"9\" StartTimeMin=\"5\" "
        "StartTimeMonth=\"3\" StartTimeSec=\"7\" StartTimeYear=\"2014\" Subject=\"Away\" "
        "TaskType=\"2\" TimeString=\":\" User_Status=\"1\">Jane Doe</User></HCRReadObject>");
    EXPECT_EQ(Access::resultText(w()), "OK");
}

TEST_F(StateReplyTest, AttributesFollowTheFields) {
    struct Case {
        const char *what;
        std::function<void(IPHCR &)> set;
        std::map<std::string, std::string> expected;  // "<none>": no such attribute
    } cases[] = {
        {"no subject, no message",
         [](IPHCR &w) {
             Access::subject(w).clear();
             Access::message(w).clear();
         },
         {{"Subject", "<none>"}, {"Message", ""}}},
        {"the agent hides ShowHours",
         [](IPHCR &w) { Access::agentType(w) = 1; },
         {{"TaskType", "1"}, {"ShowHours", "0"}}},
        {"the service shows ShowHours as it is, also empty",
         [](IPHCR &w) { Access::showHours(w).clear(); },
         {{"TaskType", "2"}, {"ShowHours", ""}}},
        {"flags are 1 for any non-zero value",
         [](IPHCR &w) {
             Access::enabled(w) = 7;
             Access::appendSubject(w) = -1;
             Access::appendSubjectPresent(w) = 0;
             Access::excludeInternetMail(w) = 0;
         },
         {{"HCREnable", "1"},
          {"AppendSubject", "1"},
          {"ASDEnable", "0"},
          {"InternetAddress", "0"}}},
        {"no notified names",
         [](IPHCR &w) { Access::notifiedNames(w).clear(); },
         {{"Notified", ""}}},
        {"one notified name",
         [](IPHCR &w) { Access::notifiedNames(w) = {"a"}; },
         {{"Notified", "a"}}},
        {"an empty name keeps its separator",
         [](IPHCR &w) {
             Access::notifiedNames(w) = {"a", "", "c"};
         },
         {{"Notified", "a;;c"}}},
        {"empty templates are left out",
         [](IPHCR &w) {
             Access::daysOut(w).clear();
             Access::daysOutS(w).clear();
             Access::daysOutV(w).clear();
             Access::daysOutValue(w).clear();
             Access::appendSubjectDate(w).clear();
             Access::appendSubjectDateValue(w).clear();
             Access::resetSubject(w).clear();
         },
         {{"DaysOut", "<none>"},
          {"DaysOut_S", "<none>"},
          {"DaysOut_V", "<none>"},
          {"DaysOutValue", "<none>"},
          {"AppendSubjectDate", "<none>"},
          {"AppendSubjectDateValue", "<none>"},
          {"ResetSubject", "<none>"},
          {"User_Status", "1"},
          {"BuildVersion", "230"}}},
        {"texts outside ASCII",
         [](IPHCR &w) {
             Access::subject(w) = "Weiß";
             Access::message(w) = "日本";
         },
         {{"Subject", "Weiß"}, {"Message", "日本"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fill();
        c.set(w());
        const UserElement user = OnlyUser();
        for (const auto &e : c.expected)
            EXPECT_EQ(user.at(e.first), e.second) << e.first;
        EXPECT_EQ(user.attributes.size(),
                  35u - std::count_if(c.expected.begin(), c.expected.end(),
                                      [](const auto &e) { return e.second == "<none>"; }));
        EXPECT_EQ(user.text, "Jane Doe");
    }
}

TEST_F(StateReplyTest, WithoutAnOwnerTheNameIsUnknow) {
    Access::ownerDisplayName(w()).clear();
    EXPECT_EQ(OnlyUser().text, "Unknow");
}

// Each of the four values gives only its own part: the dates of the leave
// and the return from the first days, the times of day from the times.
TEST_F(StateReplyTest, DatesAndTimesOfDayComeFromTheirOwnFields) {
    Access::uiFirstDayOut(w()) = LocalTime(2020, 12, 31, 23, 59, 59);
    Access::leaveTime(w()) = LocalTime(2001, 6, 7, 0, 5, 0);
    Access::uiFirstDayBack(w()) = LocalTime(2021, 1, 1, 0, 0, 0);
    Access::returnTime(w()) = LocalTime(1999, 2, 3, 23, 1, 2);
    const UserElement user = OnlyUser();
    EXPECT_EQ(user.at("StartTimeYear") + "-" + user.at("StartTimeMonth") + "-" +
                  user.at("StartTimeDay") + " " + user.at("StartTimeHour") + ":" +
                  user.at("StartTimeMin") + ":" + user.at("StartTimeSec"),
              "2020-12-31 0:5:0");
    EXPECT_EQ(user.at("EndTimeYear") + "-" + user.at("EndTimeMonth") + "-" + user.at("EndTimeDay") +
                  " " + user.at("EndTimeHour") + ":" + user.at("EndTimeMin") + ":" +
                  user.at("EndTimeSec"),
              "2021-1-1 23:1:2");
}

// A value that was made in another zone is shown on the server's clock: the
// same moment, whatever zone bits the value carries. A date alone stays the
// calendar date it names.
TEST_F(StateReplyTest, TimesAreShownInTheServersOwnZone) {
    // Made in Berlin: 09:30 and 01:00 summer time are 07:30 and 23:00 (the
    // day before) GMT.
    const TIMEDATE leave = LocalTime(2014, 7, 1, 9, 30, 0);
    const TIMEDATE firstDay = LocalTime(2014, 7, 1, 1, 0, 0);
    TIMEDATE dateAlone = {};
    ASSERT_NOERROR(TimeDateSplit(&firstDay, TIMEDATE_PART_DATE, &dateAlone));
    ZoneScope newYork(kNewYork);
    Access::leaveTime(w()) = leave;
    Access::uiFirstDayOut(w()) = firstDay;
    Access::uiFirstDayBack(w()) = dateAlone;
    Access::returnTime(w()) = LocalTime(2014, 7, 2, 18, 0, 0);
    const UserElement user = OnlyUser();
    EXPECT_EQ(user.at("StartTimeHour") + ":" + user.at("StartTimeMin"), "3:30");
    EXPECT_EQ(user.at("StartTimeMonth") + "/" + user.at("StartTimeDay"), "6/30");
    EXPECT_EQ(user.at("EndTimeMonth") + "/" + user.at("EndTimeDay"), "7/1");
    EXPECT_EQ(user.at("EndTimeHour"), "18");
}

TEST_F(StateReplyTest, InternationalSettingsComeFromTheServer) {
    test_support::WriteFile(iniPath(), test_support::ReadFile(iniPath()) +
                                           "IntlFlags=65535\nIntlAMString=vorm\n"
                                           "IntlPMString=nachm\nIntlDateSeparator=.\n"
                                           "IntlTimeSeparator=h\n");
    const UserElement user = OnlyUser();
    EXPECT_EQ(user.at("DateFlag"), "65535");
    EXPECT_EQ(user.at("AMString"), "vorm");
    EXPECT_EQ(user.at("PMString"), "nach");
    EXPECT_EQ(user.at("DateString"), ".");
    EXPECT_EQ(user.at("TimeString"), "h");
}

TEST_F(StateReplyTest, AFailedTimeConversionLeavesTheFileEmpty) {
    Access::uiFirstDayBack(w()) = TIMEDATE{{ALLDAY, ANYDAY}};
    EXPECT_EQ(WriteFileForm(), "getHCRInfo:Convert Time error");
    EXPECT_TRUE(test_support::FileExists(Path()));
    EXPECT_EQ(test_support::ReadFile(Path()), "");
    EXPECT_EQ(Access::resultText(w()), "");
}

TEST_F(StateReplyTest, AFileThatCannotBeOpenedGivesTheLibrarysMessage) {
    const std::string path = files.file("no/such/folder/request.xml");
    try {
        w().getHCRInfo(path);
        ADD_FAILURE() << "no exception";
    } catch (const IPException &e) {
        const std::string text = e.message();
        EXPECT_EQ(text.rfind("getHCRInfo:", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("getHCRInfo:").size()) << text;
        EXPECT_EQ(text.find("Unexpected"), std::string::npos) << text;
    }
    EXPECT_FALSE(test_support::FileExists(path));
    EXPECT_EQ(Access::resultText(w()), "");
}

// The reply takes the request's place as a regular file of its own, with the
// bytes a plain request file gets, and never writes through a link or into
// another name of the file: what those lead to stays as it was.
TEST_F(StateReplyTest, TheReplyIsARegularFileInTheRequestsPlaceAndNothingElse) {
    ASSERT_EQ(WriteFileForm(), "");
    const std::string reply = test_support::ReadFile(Path());
    test_support::TempDir outside;
    const std::string kept = outside.file("kept.xml");
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;  // the request's place
    } cases[] = {
        {"a link to a file outside",
         [&](const std::string &path) { ASSERT_EQ(symlink(kept.c_str(), path.c_str()), 0); }},
        {"a link to nothing yet",
         [&](const std::string &path) {
             unlink(kept.c_str());
             ASSERT_EQ(symlink(kept.c_str(), path.c_str()), 0);
         }},
        {"another name of a file outside",
         [&](const std::string &path) { ASSERT_EQ(link(kept.c_str(), path.c_str()), 0); }},
        {"a pipe", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"an empty folder",
         [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    // Readable as a new file of the library's own target is: as the
    // process's mask lets.
    const mode_t mask = umask(0);
    umask(mask);
    int n = 0;
    for (const Case &c : cases) {
        test_support::WriteFile(kept, "<Request/>");
        const std::string path = files.file("place" + std::to_string(++n) + ".xml");
        c.make(path);
        EXPECT_EQ(FileFormAt(path), "") << c.what;
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << c.what;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << c.what;
        EXPECT_EQ(status.st_nlink, 1u) << c.what;
        EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask) << c.what;
        EXPECT_EQ(test_support::ReadFile(path), reply) << c.what;
        if (test_support::FileExists(kept)) {
            EXPECT_EQ(test_support::ReadFile(kept), "<Request/>") << c.what;
        }
    }
    EXPECT_TRUE(test_support::FileExists(kept));

    // A folder that holds something is no place for the reply, and keeps
    // what it holds.
    const std::string folder = files.file("folder.xml");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    test_support::WriteFile(folder + "/inside", "kept");
    const std::string failure = FileFormAt(folder);
    EXPECT_EQ(failure.rfind("getHCRInfo:", 0), 0u) << failure;
    EXPECT_NE(failure.find(folder), std::string::npos) << failure;  // the library's message
    EXPECT_EQ(test_support::ReadFile(folder + "/inside"), "kept");
    EXPECT_EQ(Access::resultText(w()), "");
}

// A reply of many elements arrives whole, and one that the file cannot take
// is no "OK": the library's error of a file it cannot write.
TEST_F(StateReplyTest, AReplyArrivesWholeOrFailsWithTheLibrarysError) {
    using namespace xercesc;
    const size_t members = 200;  // far more than the writer holds at once
    test_support::WriteFile(Path(), "");
    {
        state_reply::DocumentWriter writer(Path());
        for (size_t i = 0; i < members; i++)
            w().getHCRInfo(writer.document, writer.root());
        writer.Write();
    }
    const std::string reply = test_support::ReadFile(Path());
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
        "<HCRReadObject>";
    const std::string tail = "</HCRReadObject>";
    ASSERT_GT(reply.size(), head.size() + tail.size());
    const std::string elements =
        reply.substr(head.size(), reply.size() - head.size() - tail.size());
    const std::string one = elements.substr(0, elements.size() / members);
    std::string expected = head;
    for (size_t i = 0; i < members; i++)
        expected += one;
    EXPECT_TRUE(reply == expected + tail) << reply.size() << " bytes";
    EXPECT_GT(reply.size(), 128u * 1024);
    EXPECT_EQ(ReadReply(reply).size(), members);

    {
        worker_test::FileSizeLimit limit(100);
        EXPECT_EQ(WriteFileForm(), "getHCRInfo:unable to write data to file");
    }
    EXPECT_EQ(test_support::ReadFile(Path()).size(), 100u);
    EXPECT_EQ(Access::resultText(w()), "");
}

// The translator's buffer holds 16383 UTF-16 units: a text that needs more
// is shown up to the last whole character that fits, never half a UTF-8
// sequence nor half a surrogate pair, and the reply is written.
TEST_F(StateReplyTest, ATextBeyondTheTranslatorsBufferIsCutAtAWholeCharacter) {
    const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two units
    const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC";
    auto times = [](size_t n, const std::string &s) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += s;
        return out;
    };
    const struct {
        const char *what;
        std::string text, shown;
    } cases[] = {
        {"16383 units", times(16383, "x"), times(16383, "x")},
        {"16384 units", times(16384, "x"), times(16383, "x")},
        {"a pair that ends at the limit", times(16381, "x") + pair, times(16381, "x") + pair},
        {"a pair across the limit", times(16382, "x") + pair + "x", times(16382, "x")},
        {"sequences of two and three bytes", times(16382, three) + two + two,
         times(16382, three) + two},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Access::message(w()) = c.text;
        EXPECT_EQ(OnlyUser().at("Message"), c.shown);
    }
    // The name too, which goes in as the element's text.
    Access::ownerDisplayName(w()) = times(20000, two);
    EXPECT_EQ(OnlyUser().text, times(16383, two));
}

// The query's element: the member's name (from LMBCS), no stored values,
// and elements in call order; a failure leaves what was set.
TEST_F(StateReplyTest, AppendFormAddsOneElementPerCallToTheCallersDocument) {
    using namespace xercesc;
    Access::userName(w()) = worker_test::Lmbcs("Jürgen Weiß/Acme");
    test_support::WriteFile(Path(), "");
    {
        state_reply::DocumentWriter writer(Path());
        EXPECT_EQ(w().getHCRInfo(writer.document, writer.root()), "");
        Access::ownerDisplayName(w()).clear();
        Access::subject(w()).clear();
        EXPECT_EQ(w().getHCRInfo(writer.document, writer.root()), "");
        Access::uiFirstDayBack(w()) = TIMEDATE{{ALLDAY, ANYDAY}};
        try {
            w().getHCRInfo(writer.document, writer.root());
            ADD_FAILURE() << "no exception";
        } catch (const IPException &e) {
            EXPECT_STREQ(e.message(), "getHCRInfo:Convert Time error");
        }
        EXPECT_EQ(Access::resultText(w()), "");
        writer.Write();
    }
    const std::vector<UserElement> users = ReadReply(test_support::ReadFile(Path()));
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].text, "Jürgen Weiß/Acme");
    EXPECT_EQ(users[0].at("Subject"), "Away");
    EXPECT_FALSE(users[0].has("DaysOutValue"));
    EXPECT_FALSE(users[0].has("AppendSubjectDateValue"));
    EXPECT_EQ(users[0].attributes.size(), 33u);
    EXPECT_EQ(users[1].text, "Unknow");
    EXPECT_FALSE(users[1].has("Subject"));
    // The third stopped before its return date.
    EXPECT_TRUE(users[2].has("StartTimeSec"));
    EXPECT_FALSE(users[2].has("EndTimeYear"));
    EXPECT_EQ(users[2].text, "");
}

TEST_F(StateReplyTest, NothingOfTheReplyStaysOpen) {
    const DWORD before = StandinHandleCount(STANDIN_HANDLE_ANY);
    EXPECT_EQ(WriteFileForm(), "");
    Access::uiFirstDayBack(w()) = TIMEDATE{{ALLDAY, ANYDAY}};
    EXPECT_NE(WriteFileForm(), "");
    EXPECT_EQ(StandinHandleCount(STANDIN_HANDLE_ANY), before);
    // The file is closed: it can be removed and made anew.
    EXPECT_EQ(unlink(Path().c_str()), 0);
}

}  // namespace
