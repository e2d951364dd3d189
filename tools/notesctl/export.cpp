// notesctl export: a database as DXL.
#include <cstdio>

#include "common.h"
#include "notes_api.h"
#include "standin/dxl.h"
#include "verbs.h"

namespace notesctl {
namespace {

// The help text reaches the user through kExportVerb, which holds it and is handed to PrintHelp
// when the words ask for help.
const char kHelp[] =
    "Usage: notesctl export DIR DATABASE\n"
    "\n"
    "Writes every note of DATABASE (a path relative to the data directory DIR,\n"
    "or an absolute one) as DXL on standard output: the raw note form of the\n"
    "platform's XML format, XML in UTF-8, the access control list, then one\n"
    "<note> element per note with its UNID, sequence and class, and its items\n"
    "in stored order with their flags:\n"
    "\n"
    "  <database path='...'>\n"
    "  <acl maxinternetaccess='manager'>...</acl>\n"
    "  <note class='form'>\n"
    "  <noteinfo noteid='1a' unid='32 HEX DIGITS' sequence='1'>...</noteinfo>\n"
    "  <item name='$TITLE' summary='true'><text>...</text></item>\n"
    "  ...\n"
    "\n"
    "Values are <text> (a line break as <break/>), <textlist>, <number>,\n"
    "<numberlist>, <datetime> (YYYYMMDDTHHMMSS,hh at the offset in force, with\n"
    "dst='true' in daylight saving time), <datetimelist>, <formula>, <object>\n"
    "(an attachment), and <rawitemdata type='HEX'> in base64 for any other\n"
    "value. A text, number or time item that is no summary item says\n"
    "summary='false'. notesctl import reads it back: an import of an export\n"
    "stores the same notes and items. (notesctl dump writes the same database\n"
    "as JSON.)\n";

// Sink that StandinDxlExport writes through, with a null context. A short write returns
// ERR_FILE_IO, so a failed write becomes a failing status and not silently cut output.
STATUS LNCALLBACK WriteToStdout(void *context, const char *bytes, DWORD length) {
    (void)context;
    return std::fwrite(bytes, 1, length, stdout) == length ? NOERROR : ERR_FILE_IO;
}

// Help is checked before expect, so "help" works even when DIR or DATABASE is missing.
int Run(const Words &words) {
    Args args(words, {});
    if (args.help()) {
        PrintHelp(kExportVerb);
        return kExitOk;
    }
    args.expect({"DIR", "DATABASE"}, 2);
    const std::string &path = DatabaseWord(args);
    // runtime is declared before db, so db is destroyed first, while the runtime set up on DIR
    // still exists.
    Runtime runtime(args.positional()[0]);
    DbHandle db;
    OpenDatabase(path, db);
    // Zero-filled, so problem[0] stays 0 when the export gives no message and the failure text
    // then shows only the status.
    char problem[512] = {};
    DWORD notes = 0;
    STATUS status =
        StandinDxlExport(db.handle_, WriteToStdout, nullptr, &notes, problem, sizeof problem);
    // Output still held in stdout's buffer is written only at the flush, so a failing write there
    // shows up only here. The flush is checked only after a successful export, so the export's own
    // failing status is kept.
    if (status == NOERROR && std::fflush(stdout) != 0)
        status = ERR_FILE_IO;
    if (status != NOERROR) {
        // Gives, for example, "cannot export mail.nsf: <problem> (<status text>)", or "cannot
        // export mail.nsf: (<status text>)" when the message is empty.
        throw Failure("cannot export " + path + ": " +
                      (problem[0] ? problem + std::string(" ") : "") + "(" + StatusText(status) +
                      ")");
    }
    return kExitOk;
}

}  // namespace

const Verb kExportVerb = {"export", "write every note of a database as DXL", kHelp, Run};

}  // namespace notesctl
