// Costs of the formula calls: compiling, starting, evaluating on a profile
// note, the profile loader's whole round per formula, and computing a note
// with its form (found by name among other notes). Two figures are set
// against a peer of the same run, as a ratio at the end:
//   - the profile loader's round with the international settings kept,
//     against the same round when notes.ini changed just before it, so
//     that the evaluation reads the settings again;
//   - computing with a form whose parsed fields are kept, against the same
//     when the form was saved just before, so that it is read anew.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nsf_db.h"
#include "nsf_formula.h"
#include "nsf_note.h"
#include "os_mem.h"
#include "os_runtime.h"
#include "os_time.h"
#include "textlist.h"

namespace {

// The formulas with which the profile loader learns its templates.
const char *const kProfileFormulas[] = {
    "@Text(FirstDayOut;\"T1\")",     "@Text(FirstDayBack;\"T1\")",
    "@Text(@Date(dateFirstDayOut))", "@Text(@Date(dateFirstDayBack))",
    "@Text(dateFirstDayOut;\"S0\")", "@Text(dateFirstDayBack;\"S0\")",
};

DBHANDLE g_db = NULLHANDLE;
NOTEHANDLE g_profile = NULLHANDLE;
std::string g_ini;

void Check(STATUS status, const char *what) {
    if (status != NOERROR) {
        std::fprintf(stderr, "bench_formula: %s failed with 0x%04X\n", what, status);
        std::exit(1);
    }
}

void SetText(NOTEHANDLE note, const char *name, const std::string &text) {
    Check(NSFItemSetText(note, name, text.data(), static_cast<WORD>(text.size())), name);
}

void SetList(NOTEHANDLE note, const char *name, const std::vector<std::string> &entries) {
    std::vector<unsigned char> value(2 + 2 * entries.size());
    const WORD count = static_cast<WORD>(entries.size());
    std::memcpy(value.data(), &count, 2);
    for (size_t i = 0; i < entries.size(); i++) {
        const WORD length = static_cast<WORD>(entries[i].size());
        std::memcpy(value.data() + 2 + 2 * i, &length, 2);
        value.insert(value.end(), entries[i].begin(), entries[i].end());
    }
    Check(NSFItemAppend(note, ITEM_SUMMARY, name, static_cast<WORD>(std::strlen(name)),
                        TYPE_TEXT_LIST, value.data(), static_cast<DWORD>(value.size())),
          name);
}

FORMULAHANDLE CompileOrDie(const char *text) {
    FORMULAHANDLE compiled = NULLHANDLE;
    Check(NSFFormulaCompile(nullptr, 0, text, static_cast<WORD>(std::strlen(text)), &compiled,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
          "NSFFormulaCompile");
    return compiled;
}

void Compile(benchmark::State &state) {
    const char *text = kProfileFormulas[state.range(0)];
    state.SetLabel(text);
    for (auto _ : state)
        OSMemFree(CompileOrDie(text));
}
BENCHMARK(Compile)->DenseRange(0, 5);

// The same with a text never seen before (a remark keeps it new), so that
// the parser runs every time.
void CompileNew(benchmark::State &state) {
    const std::string text = kProfileFormulas[state.range(0)];
    state.SetLabel(text);
    int salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string salted = text + "; REM \"" + std::to_string(salt++) + "\"";
        state.ResumeTiming();
        OSMemFree(CompileOrDie(salted.c_str()));
    }
}
BENCHMARK(CompileNew)->DenseRange(0, 5);

// A long formula: the cache of parsed programs does not help a compile
// with a new text, so this is the parser's own speed.
void CompileWide(benchmark::State &state) {
    std::string text = "x := 1";
    for (int i = 0; i < 2000; i++)
        text += " + " + std::to_string(i);
    text += "; @Text(x)";
    int salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string salted = text + " + \"" + std::to_string(salt++) + "\"";
        state.ResumeTiming();
        OSMemFree(CompileOrDie(salted.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(CompileWide);

void StartStop(benchmark::State &state) {
    FORMULAHANDLE compiled = CompileOrDie(kProfileFormulas[2]);
    const void *bytes = OSLockObject(compiled);
    for (auto _ : state) {
        HCOMPUTE compute = NULLHANDLE;
        Check(NSFComputeStart(0, bytes, &compute), "NSFComputeStart");
        NSFComputeStop(compute);
    }
    OSUnlockObject(compiled);
    OSMemFree(compiled);
}
BENCHMARK(StartStop);

void Evaluate(benchmark::State &state) {
    const char *text = kProfileFormulas[state.range(0)];
    state.SetLabel(text);
    FORMULAHANDLE compiled = CompileOrDie(text);
    HCOMPUTE compute = NULLHANDLE;
    Check(NSFComputeStart(0, OSLockObject(compiled), &compute), "NSFComputeStart");
    OSUnlockObject(compiled);
    for (auto _ : state) {
        DHANDLE result = NULLHANDLE;
        Check(NSFComputeEvaluate(compute, g_profile, &result, nullptr, nullptr, nullptr, nullptr),
              "NSFComputeEvaluate");
        OSMemFree(result);
    }
    NSFComputeStop(compute);
    OSMemFree(compiled);
}
BENCHMARK(Evaluate)->DenseRange(0, 5);

// A new modification time for notes.ini, its content unchanged: the
// settings kept from it no longer hold.
void TouchIni() {
    static long nanoseconds = 0;
    struct stat st {};
    if (stat(g_ini.c_str(), &st) != 0) {
        std::fprintf(stderr, "bench_formula: no %s\n", g_ini.c_str());
        std::exit(1);
    }
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[1].tv_nsec = nanoseconds = (nanoseconds + 1) % 1000000000;
    utimensat(AT_FDCWD, g_ini.c_str(), times, 0);
}

// What the profile loader does for one formula: compile, lock, start,
// evaluate, read the text list, free it, stop, unlock and free; with
// readSettings, notes.ini changes before each round (outside the timing).
void ProfileRoundOf(benchmark::State &state, bool readSettings) {
    const char *text = kProfileFormulas[state.range(0)];
    state.SetLabel(text);
    std::string out;
    for (auto _ : state) {
        if (readSettings) {
            state.PauseTiming();
            TouchIni();
            state.ResumeTiming();
        }
        FORMULAHANDLE compiled = CompileOrDie(text);
        HCOMPUTE compute = NULLHANDLE;
        Check(NSFComputeStart(0, OSLockObject(compiled), &compute), "NSFComputeStart");
        DHANDLE result = NULLHANDLE;
        BOOL matches = FALSE;
        Check(NSFComputeEvaluate(compute, g_profile, &result, nullptr, &matches, nullptr, nullptr),
              "NSFComputeEvaluate");
        const char *p = static_cast<const char *>(OSLockObject(result));
        for (WORD i = 0; i < ListGetNumEntries(p + 2, FALSE); i++) {
            char *entry = nullptr;
            WORD length = 0;
            if (ListGetText(p + 2, FALSE, i, &entry, &length) == NOERROR)
                out.assign(entry, length);
        }
        OSUnlockObject(result);
        OSMemFree(result);
        NSFComputeStop(compute);
        OSUnlockObject(compiled);
        OSMemFree(compiled);
    }
    benchmark::DoNotOptimize(out);
}
void ProfileRound(benchmark::State &state) {
    ProfileRoundOf(state, false);
}
void ProfileRoundSettingsRead(benchmark::State &state) {
    ProfileRoundOf(state, true);
}
BENCHMARK(ProfileRound)->DenseRange(0, 5);
BENCHMARK(ProfileRoundSettingsRead)->DenseRange(0, 5);

// Computing the profile with its form, the form found by name in a
// database of range(0) other documents; with readForm, the form is saved
// before each computation (outside the timing).
void ComputeWithFormOf(benchmark::State &state, bool readForm) {
    const std::string path =
        "bench/cwf" + std::to_string(state.range(0)) + (readForm ? "-read" : "") + ".nsf";
    DBHANDLE db = NULLHANDLE;
    Check(NSFDbCreate(path.c_str(), DBCLASS_BY_EXTENSION, TRUE), "NSFDbCreate");
    Check(NSFDbOpen(path.c_str(), &db), "NSFDbOpen");
    for (int i = 0; i < state.range(0); i++) {
        NOTEHANDLE doc = NULLHANDLE;
        Check(NSFNoteCreate(db, &doc), "NSFNoteCreate");
        SetText(doc, "Subject", "document " + std::to_string(i));
        Check(NSFNoteUpdate(doc, 0), "NSFNoteUpdate");
        NSFNoteClose(doc);
    }
    NOTEHANDLE form = NULLHANDLE;
    Check(NSFNoteCreate(db, &form), "NSFNoteCreate");
    const WORD formClass = NOTE_CLASS_FORM;
    NSFNoteSetInfo(form, _NOTE_CLASS, &formClass);
    SetText(form, "$TITLE", "(Out Of Office Profile)|OOProfile");
    SetList(form, "$Fields", {"dateFirstDayOut", "dateFirstDayBack", "DaysOut", "GeneralSubject"});
    SetList(form, "$FieldKinds", {"computed", "computed", "computed", "default"});
    SetText(form, "$FieldFormula_dateFirstDayOut", "FirstDayOut");
    SetText(form, "$FieldFormula_dateFirstDayBack", "FirstDayBack");
    SetText(form, "$FieldFormula_DaysOut",
            "\"I am out of the office from \" + @Text(@Date(dateFirstDayOut)) + \" until \" + "
            "@Text(@Date(dateFirstDayBack)) + \".\"");
    SetText(form, "$FieldFormula_GeneralSubject",
            "@Name([CN]; $Owner) + \" is out of the office\"");
    Check(NSFNoteUpdate(form, 0), "NSFNoteUpdate");

    NOTEHANDLE profile = NULLHANDLE;
    Check(NSFNoteCreate(db, &profile), "NSFNoteCreate");
    SetText(profile, "Form", "(Out Of Office Profile)");
    SetText(profile, "$Owner", "CN=John Doe/O=Acme");
    TIMEDATE t1, t2;
    OSCurrentTIMEDATE(&t1);
    t2 = t1;
    TimeDateAdjust(&t2, 0, 0, 0, 1, 0, 0);
    Check(NSFItemSetTime(profile, "FirstDayOut", &t1), "NSFItemSetTime");
    Check(NSFItemSetTime(profile, "FirstDayBack", &t2), "NSFItemSetTime");
    for (auto _ : state) {
        if (readForm) {
            state.PauseTiming();
            Check(NSFNoteUpdate(form, 0), "NSFNoteUpdate");
            state.ResumeTiming();
        }
        Check(NSFNoteComputeWithForm(profile, NULLHANDLE, 0, nullptr, nullptr),
              "NSFNoteComputeWithForm");
    }
    NSFNoteClose(form);
    NSFNoteClose(profile);
    NSFDbClose(db);
}
void ComputeWithForm(benchmark::State &state) {
    ComputeWithFormOf(state, false);
}
void ComputeWithFormRead(benchmark::State &state) {
    ComputeWithFormOf(state, true);
}
BENCHMARK(ComputeWithForm)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComputeWithFormRead)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The console's report, and at the end each figure against its peer.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // In colour only on a terminal, as the library's own report.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nagainst the peer of the same run (figure / peer):\n");
        Ratios("ProfileRound/", "ProfileRoundSettingsRead/", "settings kept / settings read");
        Ratios("ComputeWithForm/", "ComputeWithFormRead/", "form kept / form read anew");
    }

  private:
    void Ratios(const std::string &figure, const std::string &peer, const char *what) {
        for (const auto &entry : seconds_) {
            if (entry.first.rfind(figure, 0) != 0)
                continue;
            const std::string argument = entry.first.substr(figure.size());
            auto other = seconds_.find(peer + argument);
            if (other == seconds_.end())
                continue;
            std::printf("  %-32s %9.2f us / %9.2f us = %.2f  (%s)\n", entry.first.c_str(),
                        entry.second * 1e6, other->second * 1e6, entry.second / other->second,
                        what);
        }
    }
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char dir[] = "/tmp/bench-formula-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    g_ini = std::string(dir) + "/notes.ini";
    std::ofstream(g_ini) << "[Notes]\nDirectory=" << dir << "\nServerName=Bench/Acme\n";
    std::string arg = "=" + g_ini;
    char program[] = "bench_formula";
    char *args[] = {program, arg.data(), nullptr};
    Check(NotesRuntimeStart(2, args), "NotesRuntimeStart");
    Check(NSFDbCreate("profile.nsf", DBCLASS_BY_EXTENSION, FALSE), "NSFDbCreate");
    Check(NSFDbOpen("profile.nsf", &g_db), "NSFDbOpen");
    Check(NSFNoteCreate(g_db, &g_profile), "NSFNoteCreate");
    TIMEDATE t1, t2;
    OSCurrentTIMEDATE(&t1);
    t2 = t1;
    TimeDateAdjust(&t2, 0, 0, 0, 1, 0, 0);
    for (const char *name : {"FirstDayOut", "dateFirstDayOut"})
        Check(NSFItemSetTime(g_profile, name, &t1), name);
    for (const char *name : {"FirstDayBack", "dateFirstDayBack"})
        Check(NSFItemSetTime(g_profile, name, &t2), name);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    NSFNoteClose(g_profile);
    NSFDbClose(g_db);
    NotesRuntimeEnd();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
