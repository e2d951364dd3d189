// Provisioning of HCR.nsf as the running task does it at start-up, on data
// directories that notesctl makes: the first start, notes.ini "HCRSetup" 1
// and 2, what fails start-up, and a first start killed anywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_dir.h"
#include "notes_api.h"
#include "process.h"
#include "provision_fixture.h"
#include "test_support.h"

namespace {

using e2e::Background;
using e2e::RunResult;
using e2e::RuntimeOn;
using provision_test::Acl;
using provision_test::IconText;
using provision_test::InfoPart;
using provision_test::InheritedAcl;
using provision_test::Signers;
using Strings = std::vector<std::string>;

const char kVanterra[] = VANTERRA_PATH;
const char kServer[] = "CN=Vanterra/O=Demo";
const WORD kDesignClasses = NOTE_CLASS_ALLNONDATA & ~NOTE_CLASS_ICON;

const char kInitializing[] = "Halcyra: Initializing";
const char kSigning[] = "Halcyra: Signing the Halcyra Database Template with the server ID";
const char kSigningEx[] = "Halcyra: Signing the Halcyra Database Template(EX) with the server ID";
const char kSigningError[] = "Halcyra: Error signing the Halcyra Database Template (HCR.ntf).";
const char kReplacing[] = "Halcyra: Replacing the Halcyra Database Design";
const char kSettingUp[] = "Halcyra: Setting up the Halcyra Database";
const char kSetUpError[] = "Halcyra: Error setting up the Halcyra Database.";
const char kSetUpDone[] = "Halcyra: Finished setting up the Halcyra Database";
const char kComplete[] = "Halcyra: Initialization Complete";

Strings LogLines(const std::string &console) {
    Strings lines;
    for (const std::string &line : e2e::Lines(console)) {
        size_t at = line.find("Halcyra: ");
        if (at != std::string::npos)
            lines.push_back(line.substr(at));
    }
    return lines;
}

// The log lines up to "Initialization Complete" (or the whole log).
Strings StartUpLines(const std::string &console) {
    Strings lines = LogLines(console);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == kComplete) {
            lines.resize(i + 1);
            break;
        }
    }
    return lines;
}

class ProvisionTest : public ::testing::Test {
  protected:
    // A new data directory, one per call.
    void Init(const Strings &options = {}) {
        static int n = 0;
        dir_ = tmp_.file("data" + std::to_string(n++));
        Strings args = {"init", dir_, "--admin", "Jo Doe/Demo", "--full-admin", "Ann Lee/Demo"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = e2e::Notesctl(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Runs the task until it serves (then stops it) or ends by itself; its
    // console.
    std::string RunTask(bool serves, const std::string &faults = "") {
        static int n = 0;
        Strings argv = {kVanterra, "=" + dir_ + "/notes.ini"};
        if (!faults.empty())
            argv.insert(argv.begin(), {"/usr/bin/env", "NOTES_STANDIN_FAULTS=" + faults});
        Background task(argv, tmp_.file("console" + std::to_string(n++) + ".txt"));
        if (serves) {
            bool up = e2e::WaitFor(
                [&] {
                    return task.Output().find(kComplete) != std::string::npos &&
                           e2e::Notesctl({"show", dir_, "queues"}).out.find("MQ$OutOfOffice ") !=
                               std::string::npos;
                },
                120);
            EXPECT_TRUE(up) << task.Output();
            RunResult told = e2e::Notesctl({"tell", dir_, "vanterra", "quit"});
            EXPECT_EQ(told.exitCode, 0) << told.err;
        }
        EXPECT_TRUE(task.Wait(120)) << task.Output();
        EXPECT_EQ(task.exitCode(), 0);
        EXPECT_EQ(LogLines(task.Output()).back(), "Halcyra: Shutdown Complete");
        return task.Output();
    }

    void SetSetup(int value) {
        RuntimeOn runtime(dir_);
        ASSERT_NOERROR(runtime.status());
        OSSetEnvironmentInt("HCRSetup", value);
    }
    int SetupKey() {
        RuntimeOn runtime(dir_);
        return OSGetEnvironmentInt("HCRSetup");
    }

    bool Exists(const std::string &file) { return test_support::FileExists(dir_ + "/" + file); }

    void ExpectDesignSigned(const std::string &path) {
        const Strings signers = Signers(path, kDesignClasses);
        EXPECT_FALSE(signers.empty()) << path;
        for (const std::string &line : signers)
            EXPECT_EQ(line.substr(line.find(' ') + 1), kServer) << path << ": " << line;
    }

    test_support::TempDir tmp_;
    std::string dir_;
};

// The template table of the server, with the administrator (not the full
// administrator: the server document names an administrator).
Strings TemplateTable() {
    Strings acl = {"roles [Admin] [SysAdmin]", "-Default- 2 0x0400"};
    const Strings rows = {"CN=Vanterra/O=Demo 6 0x0002", "Anonymous 0 0x0200",
                          "LocalDomainServers 6 0x0042", "OtherDomainServers 0 0x0042"};
    for (const std::string &row : rows) {
        acl.push_back(row);
        acl.push_back("[" + row.substr(0, row.find(' ')) + "]" + row.substr(row.find(' ')));
    }
    acl.push_back("[-Default-] 2 0x0400");
    acl.push_back("CN=Jo Doe/O=Demo 6 0x0000 [Admin] [SysAdmin]");
    acl.push_back("[CN=Jo Doe/O=Demo] 6 0x0000 [Admin] [SysAdmin]");
    return acl;
}

TEST_F(ProvisionTest, TheFirstStartMakesHcrNsfFromTheTemplateOfTheLogsBuild) {
    const struct {
        Strings options;
        const char *templateFile, *templateName;
    } cases[] = {
        {{}, "HCR.ntf", "Halcyra"},
        {{"--log-build", "399"}, "HCR.ntf", "Halcyra"},
        {{"--log-build", "400", "--hcr-directory", "apps"}, "HCREx.ntf", "HalcyraEx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.templateFile + std::string(c.options.empty() ? "" : " " + c.options[1]));
        Init(c.options);
        const std::string folder = c.options.size() > 2 ? "apps\\" : "";
        const std::string hcr = folder + "HCR.nsf";
        ASSERT_FALSE(Exists("HCR.nsf"));
        const std::string console = RunTask(true);
        EXPECT_EQ(StartUpLines(console),
                  (Strings{kInitializing, kSettingUp, kSetUpDone, kComplete}));

        RuntimeOn runtime(dir_);
        ASSERT_NOERROR(runtime.status());
        EXPECT_EQ(Acl(hcr), InheritedAcl());
        EXPECT_EQ(IconText(hcr, "$TemplateFileName"), c.templateFile);
        EXPECT_EQ(InfoPart(hcr, INFOPARSE_DESIGN_CLASS), c.templateName);
        EXPECT_EQ(InfoPart(hcr, INFOPARSE_CLASS), "");
        EXPECT_EQ(InfoPart(folder + "HCR.ntf", INFOPARSE_CLASS), "Halcyra");
        EXPECT_EQ(InfoPart(folder + "HCREx.ntf", INFOPARSE_CLASS), "HalcyraEx");
    }
}

TEST_F(ProvisionTest, SetupOneRebuildsTheTemplatesAndSignsThemLeavingHcrNsf) {
    Init();
    RunTask(true);  // HCR.nsf made
    Strings hcrAcl, hcrSigners;
    {
        RuntimeOn runtime(dir_);
        hcrAcl = Acl("HCR.nsf");
        hcrSigners = Signers("HCR.nsf", NOTE_CLASS_ALL);
    }
    SetSetup(1);
    EXPECT_EQ(StartUpLines(RunTask(true)),
              (Strings{kInitializing, kSigning, kSigningEx, kComplete}));
    EXPECT_EQ(SetupKey(), 0);
    RuntimeOn runtime(dir_);
    for (const char *t : {"HCR.ntf", "HCREx.ntf"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Acl(t), TemplateTable());
        ExpectDesignSigned(t);
    }
    EXPECT_EQ(Acl("HCR.nsf"), hcrAcl);
    EXPECT_EQ(Signers("HCR.nsf", NOTE_CLASS_ALL), hcrSigners);
}

TEST_F(ProvisionTest, SetupOneWithHcrXmlGivesTheTemplatesItsAcl) {
    Init({"--hcr-directory", "apps"});
    test_support::WriteFile(
        dir_ + "/apps/HCR.xml",
        "<?xml version='1.0' encoding='utf-8'?>\n<database>\n<acl>\n<role>[Admin]</role>\n"
        "<aclentry name='-Default-' default='true' level='reader'/>\n"
        "<aclentry name='CN=Ann Lee/O=Demo' level='author' type='person'/>\n"
        "<aclentry name='CN=Ed Itor/O=Demo' level='editor'><role>[Admin]</role></aclentry>\n"
        "</acl>\n</database>\n");
    SetSetup(1);
    EXPECT_EQ(StartUpLines(RunTask(true)),
              (Strings{kInitializing, kSigning, kSigningEx, kSettingUp, kSetUpDone, kComplete}));
    const Strings fileAcl = {"roles [Admin]", "-Default- 2 0x0600",
                             "CN=Ed Itor/O=Demo 4 0x0601 [Admin]", "CN=Ann Lee/O=Demo 3 0x0620"};
    {
        RuntimeOn runtime(dir_);
        for (const char *t : {"apps\\HCR.ntf", "apps\\HCREx.ntf"}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(Acl(t), fileAcl);
            ExpectDesignSigned(t);
        }
    }
    EXPECT_EQ(SetupKey(), 0);

    // An empty HCR.xml: the templates are still signed and start-up goes on.
    test_support::WriteFile(dir_ + "/apps/HCR.xml", "");
    SetSetup(1);
    EXPECT_EQ(StartUpLines(RunTask(true)),
              (Strings{kInitializing, kSigning, kSigningEx, kComplete}));
    EXPECT_EQ(SetupKey(), 0);
    RuntimeOn runtime(dir_);
    EXPECT_EQ(Acl("apps\\HCREx.ntf"), fileAcl);
    ExpectDesignSigned("apps\\HCREx.ntf");
}

TEST_F(ProvisionTest, WithHcrExNtfMissingSetupFailsStartUpAndKeepsTheKey) {
    Init({"--no-template", "HCREx.ntf"});
    SetSetup(1);
    EXPECT_EQ(LogLines(RunTask(false)),
              (Strings{kInitializing, kSigning, kSigningEx, kSigningError,
                       "Halcyra: " + test_support::StatusText(ERR_NOEXIST),
                       "Halcyra: Shutdown Complete"}));
    EXPECT_EQ(SetupKey(), 1);
    EXPECT_FALSE(Exists("HCR.nsf"));
    EXPECT_EQ(e2e::Lines(e2e::Notesctl({"show", dir_, "queues"}).out).size(), 1u);
}

TEST_F(ProvisionTest, SetupTwoReplacesTheDesignAndKeepsTheSettingsDocuments) {
    Init();
    RunTask(true);
    {
        RuntimeOn runtime(dir_);
        ASSERT_NOERROR(runtime.status());
        provision_test::Import(
            "HCR.nsf",
            "<database><acl><role>[Admin]</role>"
            "<aclentry name='-Default-' default='true' level='author'/>"
            "<aclentry name='Anonymous' level='editor'/></acl>"
            "<document form='FServerLicense'><item name='Server'><text>CN=Vanterra/O=Demo"
            "</text></item><item name='serverURL'><text>https://hcr.example</text></item>"
            "</document><note class='view'><item name='$TITLE'><text>Stale</text></item></note>"
            "</database>");
    }
    SetSetup(2);
    EXPECT_EQ(StartUpLines(RunTask(true)),
              (Strings{kInitializing, kSigning, kSigningEx, kReplacing, kComplete}));
    EXPECT_EQ(SetupKey(), 0);
    RuntimeOn runtime(dir_);
    EXPECT_EQ(Acl("HCR.nsf"),
              (Strings{"roles [Admin]", "-Default- 3 0x0600", "Anonymous 0 0x0200"}));
    // The template's two design notes, signed; the stale view gone; the
    // settings document kept.
    EXPECT_EQ(Signers("HCR.nsf", kDesignClasses).size(), 2u);
    ExpectDesignSigned("HCR.nsf");
    EXPECT_EQ(Signers("HCR.nsf", NOTE_CLASS_DOCUMENT), Strings{"1 -"});
}

TEST_F(ProvisionTest, SetupTwoWithoutHcrNsfMakesItAsUsual) {
    Init();
    SetSetup(2);
    EXPECT_EQ(StartUpLines(RunTask(true)),
              (Strings{kInitializing, kSigning, kSigningEx, kSettingUp, kSetUpDone, kComplete}));
    EXPECT_EQ(SetupKey(), 0);
    RuntimeOn runtime(dir_);
    EXPECT_EQ(IconText("HCR.nsf", "$TemplateFileName"), "HCR.ntf");
    ExpectDesignSigned("HCR.nsf");
}

// A failing step of the creation, through the running task: the template
// keeps its template name; a failed write of the new database's information
// does not fail start-up; the next start without faults finishes HCR.nsf.
TEST_F(ProvisionTest, AFailingCreationStepEndsStartUpAndTheNextStartFinishesHcrNsf) {
    const struct {
        const char *faults;
        bool serves;
    } cases[] = {
        {"NSFDbCreateAndCopy=0x0205", false},
        {"NSFDbCopyTemplateACL=0x0205", false},
        {"NSFDbInfoSet=0x0205@HCR.nsf", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        Init();
        const Strings log = LogLines(RunTask(c.serves, c.faults));
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[1], kSettingUp);
        EXPECT_EQ(log[2], c.serves ? kSetUpDone : kSetUpError);
        if (!c.serves) {
            EXPECT_EQ(log[3], "Halcyra: " + test_support::StatusText(ERR_DB_IO));
            RunTask(true);
        }
        RuntimeOn runtime(dir_);
        EXPECT_EQ(InfoPart("HCR.ntf", INFOPARSE_CLASS), "Halcyra");
        EXPECT_EQ(InfoPart("HCR.ntf", INFOPARSE_TITLE), "Halcyra");
        EXPECT_EQ(InfoPart("HCR.nsf", INFOPARSE_CLASS), "");
        EXPECT_EQ(InfoPart("HCR.nsf", INFOPARSE_DESIGN_CLASS), "Halcyra");
        EXPECT_EQ(Acl("HCR.nsf"), InheritedAcl());
    }
}

// The state letter of a running process ("T" once it has stopped itself);
// "?" when it is gone.
char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// The names in a folder that begin with the prefix.
Strings FilesBeginningWith(const std::string &folder, const std::string &prefix) {
    Strings names;
    DIR *dir = opendir(folder.c_str());
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

// A first start killed with SIGKILL at points spread over the making of
// HCR.nsf, each on a fresh data directory: at every platform call in turn
// (the process stops itself there and the test kills it), inside the copy's
// own writes, and at moments that only the clock picks. Whatever the point,
// the templates keep their names, and the next start ends with HCR.nsf as a
// first start makes it and nothing of the killed copy beside it.
class KilledFirstStartTest : public ProvisionTest {
  protected:
    struct Layout {
        Strings options;     // of notesctl init
        std::string folder;  // of the product files, "" or ending in "/"
        const char *templateFile, *templateName;
    };
    const Layout plain_ = {{}, "", "HCR.ntf", "Halcyra"};
    const Layout ex_ = {
        {"--log-build", "400", "--hcr-directory", "apps"}, "apps/", "HCREx.ntf", "HalcyraEx"};

    // Starts the task on a fresh data directory with the fault rules, waits
    // until it has stopped itself, and kills it. The console up to then. A
    // rule that only start-up can fire (firesAlways false) has failed once
    // start-up is complete.
    std::string KillWhereItStops(const Layout &layout, const std::string &rules, bool firesAlways) {
        Init(layout.options);
        Background task(
            {"/usr/bin/env", "NOTES_STANDIN_FAULTS=" + rules, kVanterra, "=" + dir_ + "/notes.ini"},
            tmp_.file("killed" + std::to_string(kills_) + ".txt"));
        e2e::WaitFor(
            [&] {
                return ProcessState(task.pid()) == 'T' || !task.running() ||
                       (!firesAlways && task.Output().find(kComplete) != std::string::npos);
            },
            120);
        const std::string console = task.Output();
        EXPECT_EQ(ProcessState(task.pid()), 'T') << rules << " did not stop it: " << console;
        Kill(task);
        return console;
    }

    // Starts the task on a fresh data directory and kills it the given time
    // after it logged that it makes HCR.nsf (or once it has ended anyway).
    void KillAfter(const Layout &layout, std::chrono::microseconds delay) {
        Init(layout.options);
        Background task({kVanterra, "=" + dir_ + "/notes.ini"},
                        tmp_.file("killed" + std::to_string(kills_) + ".txt"));
        const double deadline = e2e::Now() + 120;
        while (task.running() && task.Output().find(kSettingUp) == std::string::npos &&
               e2e::Now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(delay);
        Kill(task);
    }

    void Kill(e2e::Background &task) {
        task.Signal(SIGKILL);
        ASSERT_TRUE(task.Wait(60));
        EXPECT_EQ(task.exitCode(), 128 + SIGKILL);
        kills_++;
    }

    // What the kill left, then the next start and what it made.
    void ExpectTheNextStartFinishes(const Layout &layout) {
        const std::string folder = dir_ + "/" + layout.folder;
        if (!FilesBeginningWith(folder, "HCR.nsf.new-").empty())
            leftovers_++;
        const bool made = test_support::FileExists(folder + "HCR.nsf");
        ExpectTemplatesNamed(layout);

        const Strings log = StartUpLines(RunTask(true));
        if (made && log.size() > 1 && log[1] == kSettingUp)
            finished_++;  // an HCR.nsf that the kill cut short
        ExpectTemplatesNamed(layout);
        Strings beside = FilesBeginningWith(folder, "HCR.nsf");
        beside.erase(std::remove_if(beside.begin(), beside.end(),
                                    [](const std::string &name) {
                                        // HCR.nsf and its own log and index.
                                        return name == "HCR.nsf" || name == "HCR.nsf-wal" ||
                                               name == "HCR.nsf-shm";
                                    }),
                     beside.end());
        EXPECT_EQ(beside, Strings{});

        RuntimeOn runtime(dir_);
        ASSERT_NOERROR(runtime.status());
        const std::string hcr = layout.folder + "HCR.nsf";
        char problem[256] = {};
        EXPECT_EQ(StandinDbCheck(hcr.c_str(), problem, sizeof problem), 0) << problem;
        EXPECT_EQ(InfoPart(hcr, INFOPARSE_TITLE), "Halcyra");
        EXPECT_EQ(InfoPart(hcr, INFOPARSE_CLASS), "");
        EXPECT_EQ(InfoPart(hcr, INFOPARSE_DESIGN_CLASS), layout.templateName);
        EXPECT_EQ(IconText(hcr, "$TemplateFileName"), layout.templateFile);
        EXPECT_EQ(Acl(hcr), InheritedAcl());
        EXPECT_EQ(Signers(hcr, kDesignClasses).size(), 2u);
    }

    void ExpectTemplatesNamed(const Layout &layout) {
        RuntimeOn runtime(dir_);
        ASSERT_NOERROR(runtime.status());
        for (const auto &t :
             {std::make_pair("HCR.ntf", "Halcyra"), std::make_pair("HCREx.ntf", "HalcyraEx")}) {
            const std::string path = layout.folder + t.first;
            EXPECT_EQ(InfoPart(path, INFOPARSE_TITLE), "Halcyra") << path;
            EXPECT_EQ(InfoPart(path, INFOPARSE_CLASS), t.second) << path;
        }
    }

    int kills_ = 0;
    int leftovers_ = 0;  // kills that left the copy's temporary file
    int finished_ = 0;   // kills after which the next start finished HCR.nsf
};

TEST_F(KilledFirstStartTest, TheTemplatesKeepTheirNamesAndTheNextStartFinishesHcrNsf) {
    // At each platform call in turn, until the task has made HCR.nsf.
    int inWindow = 0;
    for (unsigned n = 0;; n++) {
        ASSERT_LT(n, 1000u) << "the task never got past the making of HCR.nsf";
        SCOPED_TRACE("stopped at call " + std::to_string(n));
        const std::string console =
            KillWhereItStops(plain_, "*=stop+" + std::to_string(n) + "*1", true);
        ExpectTheNextStartFinishes(plain_);
        if (HasFatalFailure() || console.find(kSetUpDone) != std::string::npos ||
            console.find(kComplete) != std::string::npos)
            break;
        if (console.find(kSettingUp) != std::string::npos)
            inWindow++;
    }
    EXPECT_GE(inWindow, 16);

    // Inside the writes of the copy and of the steps after it.
    for (unsigned step : {0u, 5u, 20u, 60u, 150u}) {
        SCOPED_TRACE("stopped at write " + std::to_string(step) + " of HCR.nsf");
        KillWhereItStops(ex_, "SQLiteStep=stop@apps/HCR.nsf+" + std::to_string(step) + "*1", false);
        ExpectTheNextStartFinishes(ex_);
    }

    // Where the clock falls.
    for (int us : {0, 500, 1000, 2000, 4000, 8000, 16000, 32000}) {
        SCOPED_TRACE("killed " + std::to_string(us) + " us after it began to make HCR.nsf");
        KillAfter(ex_, std::chrono::microseconds(us));
        ExpectTheNextStartFinishes(ex_);
    }

    // The loop reached both kinds of remains that a kill can leave.
    EXPECT_GT(leftovers_, 0);
    EXPECT_GT(finished_, 0);
    std::printf(
        "%d kills, %d in the making of HCR.nsf at a platform call, %d leaving the copy's "
        "temporary file, %d leaving HCR.nsf to be finished\n",
        kills_, inWindow, leftovers_, finished_);
}

}  // namespace
