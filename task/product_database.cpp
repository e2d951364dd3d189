#include "product_database.h"

#include <cstring>

#include "product_acl.h"
#include "win32.h"

const char kProductDbFile[] = "HCR.nsf";
const char kProductTemplateFile[] = "HCR.ntf";
const char kProductTemplateExFile[] = "HCREx.ntf";
const char kProductDxlFile[] = "HCR.xml";

namespace {

const char kSetupKey[] = "HCRSetup";
const char kLogDb[] = "log.nsf";
const char kPoidItem[] = "$POID";
const char kTitleItem[] = "$TITLE";
const char kExTemplateMark[] = "HCREx";
const char kNotesModule[] = "nnotes";
const char kDesignReplaceName[] = "DesignReplace";

// From this build of the server's log on, HCR.nsf is made from HCREx.ntf.
const WORD kExTemplateBuild = 400;
const int kReplaceDesignSetup = 2;
const WORD kTemplateFileNameSize = 512;
// The design notes that are signed expanded and contracted again.
const WORD kExpandedClasses =
    NOTE_CLASS_FORM | NOTE_CLASS_INFO | NOTE_CLASS_HELP | NOTE_CLASS_FIELD;

void Log(const char *text) {
    AddInLogMessageText("Halcyra: %s", NOERROR, text);
}

STATUS SignDesign(DBHANDLE db) {
    return NSFSearch(db, NULLHANDLE, nullptr, SEARCH_SUMMARY, NOTE_CLASS_ALLNONDATA, nullptr,
                     SignDesignNoteCallback, &db, nullptr);
}

// Imports HCR.xml into the template as the importer's ACL option allows:
// the file's ACL replaces the template's. Its bytes are read from the
// start for each template.
STATUS ImportDxlFile(DBHANDLE db, const std::string &file) {
    DXLIMPORTHANDLE importer = NULLHANDLE;
    STATUS status = DXLCreateImporter(&importer);
    if (status != NOERROR)
        return status;
    DXLIMPORTOPTION option = DXLIMPORTOPTION_REPLACE_ELSE_IGNORE;
    status = DXLSetImporterProperty(importer, iACLImportOption, &option);
    if (status == NOERROR) {
        DxlReaderContext context;
        std::memset(&context, 0, sizeof context);
        context.path = file.c_str();
        status = DXLImport(importer, DxlFileReaderCallback, db, &context);
        // A reader stopped early by a failed import still holds its file.
        if (context.file != nullptr)
            fclose(context.file);
    }
    DXLDeleteImporter(importer);
    return status;
}

// One template's pass: its ACL rebuilt, or HCR.xml imported into it, then
// its design signed. The result is the open's status or the signing's.
STATUS PrepareTemplate(const std::string &templatePath, const std::string &dxlPath,
                       const char *signingLine) {
    Log(signingLine);
    DBHANDLE db = NULLHANDLE;
    STATUS status = NSFDbOpen(templatePath.c_str(), &db);
    if (status != NOERROR) {
        // The same line for both templates.
        Log("Error signing the Halcyra Database Template (HCR.ntf).");
        return status;
    }
    const std::string dxlFile = ProductFileOnDisk(dxlPath);
    struct stat fileStatus;
    if (dxlFile.empty() || stat(dxlFile.c_str(), &fileStatus) != 0) {
        SetTemplateAcl(db);
    } else {
        ImportDxlFile(db, dxlFile);
        FixAclAfterDxlImport(db);
    }
    status = SignDesign(db);
    NSFDbClose(db);
    return status;
}

// The template named by "$TemplateFileName" of HCR.nsf's icon note:
// HCREx.ntf when that names it, else HCR.ntf.
const char *SourceTemplate(DBHANDLE db, STATUS &status) {
    char templateFile[kTemplateFileNameSize] = {};
    NOTEID iconId = 0;
    status = NSFDbGetSpecialNoteID(db, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &iconId);
    NOTEHANDLE icon = NULLHANDLE;
    if (status == NOERROR)
        status = NSFNoteOpen(db, iconId, 0, &icon);
    if (status == NOERROR) {
        NSFItemGetText(icon, TEMPLATE_FILE_NAME_ITEM, templateFile, sizeof templateFile);
        NSFNoteClose(icon);
    }
    return std::strstr(templateFile, kExTemplateMark) != nullptr ? kProductTemplateExFile
                                                                 : kProductTemplateFile;
}

// Replaces the design of an existing HCR.nsf from its template, sets its
// ACL right and signs its design again. An HCR.nsf that does not exist is
// no error: it is created later.
STATUS ReplaceProductDesign(const char *productDirectory, const std::string &dbPath) {
    DBHANDLE db = NULLHANDLE;
    STATUS status = NSFDbOpen(dbPath.c_str(), &db);
    if (status != NOERROR)
        return ERR(status) == ERR_NOEXIST ? NOERROR : status;

    const char *source = SourceTemplate(db, status);
    Log("Replacing the Halcyra Database Design");
    DBHANDLE templateDb = NULLHANDLE;
    const std::string templatePath = ProductFilePath(productDirectory, source);
    status = NSFDbOpen(templatePath.c_str(), &templateDb);
    if (status == NOERROR) {
        HMODULE notes = GetModuleHandleA(kNotesModule);
        DESIGNREPLACEPROC designReplace =
            notes != nullptr
                ? reinterpret_cast<DESIGNREPLACEPROC>(GetProcAddress(notes, kDesignReplaceName))
                : nullptr;
        if (designReplace != nullptr) {
            status = designReplace(templateDb, db, DESIGN_REPLACE_ALL, DESIGN_REPLACE_KEEP_INFO,
                                   nullptr, nullptr);
        }
        NSFDbClose(templateDb);
    }
    EnsureAnonymousAclEntry(db);
    FixAclAfterDxlImport(db);
    NSFDbClose(db);

    status = NSFDbOpen(dbPath.c_str(), &db);
    if (status == NOERROR) {
        status = SignDesign(db);
        NSFDbClose(db);
    }
    return status;
}

// The build version of the server's log; 0 when it cannot be read.
WORD LogBuildVersion() {
    WORD build = 0;
    DBHANDLE log = NULLHANDLE;
    if (NSFDbOpen(kLogDb, &log) == NOERROR) {
        NSFDbGetBuildVersion(log, &build);
        NSFDbClose(log);
    }
    return build;
}

// Reads the build version of HCR.nsf into *productDbBuild; the open's
// status.
STATUS ReadProductBuild(const std::string &dbPath, WORD *productDbBuild) {
    DBHANDLE db = NULLHANDLE;
    STATUS status = NSFDbOpen(dbPath.c_str(), &db);
    if (status != NOERROR)
        return status;
    WORD build = 0;
    if (NSFDbGetBuildVersion(db, &build) == NOERROR && productDbBuild != nullptr)
        *productDbBuild = build;
    NSFDbClose(db);
    return NOERROR;
}

// The template name in a database's information: the name under which it
// serves as a master template; "" when there is none or it cannot be read.
void TemplateNameOf(const char *info, char *name) {
    if (NSFDbInfoParse(info, INFOPARSE_CLASS, name, NSF_INFO_SIZE) != NOERROR)
        name[0] = '\0';
}

// A copy of a template still serves under the template's name until
// FinishCopy has stored its own information: an HCR.nsf that does is one
// whose making a killed start cut short.
bool CopyUnfinished(DBHANDLE db) {
    char info[NSF_INFO_SIZE] = {};
    char name[NSF_INFO_SIZE] = {};
    if (NSFDbInfoGet(db, info) != NOERROR)
        return false;
    TemplateNameOf(info, name);
    return name[0] != '\0';
}

// Makes db, a copy of the template, a database of its own: the template's
// bracketed ACL entries, then an information text with no template name and
// the template's as the one whose design it inherits. Only the ACL and the
// title's write decide the result; the information calls do not.
STATUS FinishCopy(DBHANDLE templateDb, DBHANDLE db) {
    char info[NSF_INFO_SIZE] = {};
    char templateName[NSF_INFO_SIZE] = {};
    bool known = NSFDbInfoGet(templateDb, info) == NOERROR;
    if (known)
        TemplateNameOf(info, templateName);

    STATUS status = NSFDbCopyTemplateACL(templateDb, db, nullptr, 0);
    if (status != NOERROR)
        return status;

    // The copy's own text, a copy of the template's, which stands in when
    // it cannot be read. The name is the template's, or the copy's when the
    // template's could not be read.
    char current[NSF_INFO_SIZE] = {};
    if (NSFDbInfoGet(db, current) == NOERROR) {
        std::memcpy(info, current, sizeof info);
        if (templateName[0] == '\0')
            TemplateNameOf(info, templateName);
        known = true;
    }
    if (!known)
        return NOERROR;  // nothing to write: the next start finishes it
    // Changed whole or not at all: a copy that keeps the template's name is
    // finished by the next start.
    char changed[NSF_INFO_SIZE];
    std::memcpy(changed, info, sizeof changed);
    if (NSFDbInfoModify(changed, INFOPARSE_CLASS, "") == NOERROR &&
        NSFDbInfoModify(changed, INFOPARSE_DESIGN_CLASS, templateName) == NOERROR) {
        std::memcpy(info, changed, sizeof info);
        NSFDbInfoSet(db, info);
    }

    NOTEHANDLE icon = NULLHANDLE;
    status = NSFNoteOpen(db, NOTE_ID_SPECIAL | NOTE_CLASS_ICON, 0, &icon);
    if (status == NOERROR) {
        status = NSFItemSetText(icon, kTitleItem, info, static_cast<WORD>(std::strlen(info)));
        if (status == NOERROR)
            status = NSFNoteUpdate(icon, 0);
        NSFNoteClose(icon);
    }
    return status;
}

// Finishes a copy that a killed start left, from the template whose file
// its icon note names.
STATUS FinishUnfinishedCopy(const char *productDirectory, DBHANDLE db) {
    STATUS status = NOERROR;
    const char *source = SourceTemplate(db, status);
    DBHANDLE templateDb = NULLHANDLE;
    status = NSFDbOpen(ProductFilePath(productDirectory, source).c_str(), &templateDb);
    if (status != NOERROR)
        return status;
    status = FinishCopy(templateDb, db);
    NSFDbClose(templateDb);
    return status;
}

}  // namespace

std::string ProductFilePath(const char *productDirectory, const char *fileName) {
    std::string path;
    if (productDirectory != nullptr && productDirectory[0] != '\0') {
        path = productDirectory;
        path += '\\';
    }
    path += fileName;
    return path;
}

std::string ProductFileOnDisk(const std::string &productPath) {
    std::string path = productPath;
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    if (!path.empty() && path[0] == '/')
        return path;
    char dataDirectory[MAXPATH] = {};
    if (OSGetDataDirectory(dataDirectory) == 0)
        return std::string();
    return std::string(dataDirectory) + "/" + path;
}

STATUS CreateDatabaseFromTemplate(const char *dbPath, const char *templatePath) {
    DBHANDLE templateDb = NULLHANDLE;
    STATUS status = NSFDbOpen(templatePath, &templateDb);
    if (status != NOERROR)
        return status;
    // The template is only read: the copy takes the template's name along
    // and gives it up when it is finished, so that a start killed at any
    // point leaves the template as it was.
    DBHANDLE db = NULLHANDLE;
    status = NSFDbCreateAndCopy(templatePath, dbPath, NOTE_CLASS_ALLNONDATA, 0, 0, &db);
    if (status == NOERROR) {
        status = FinishCopy(templateDb, db);
        NSFDbClose(db);
    }
    NSFDbClose(templateDb);
    return status;
}

STATUS LNCALLBACK SignDesignNoteCallback(void *EnumRoutineParameter, SEARCH_MATCH *SearchMatch,
                                         ITEM_TABLE *SummaryBuffer) {
    (void)SummaryBuffer;
    if ((SearchMatch->SERetFlags & SE_FMATCH) == 0)
        return NOERROR;
    const DBHANDLE db = *static_cast<DBHANDLE *>(EnumRoutineParameter);
    NOTEHANDLE note = NULLHANDLE;
    STATUS status = NSFNoteOpen(db, SearchMatch->NoteID, 0, &note);
    if (status != NOERROR)
        return status;
    WORD noteClass = 0;
    NSFNoteGetInfo(note, _NOTE_CLASS, &noteClass);
    const bool expanded = (noteClass & kExpandedClasses) != 0;
    if (expanded) {
        NSFNoteClose(note);
        status = NSFNoteOpen(db, SearchMatch->NoteID, OPEN_EXPAND, &note);
        if (status != NOERROR)
            return status;
    }
    const WORD poidLength = static_cast<WORD>(sizeof kPoidItem - 1);
    if (NSFItemInfo(note, kPoidItem, poidLength, nullptr, nullptr, nullptr, nullptr) == NOERROR)
        NSFItemDelete(note, kPoidItem, poidLength);
    status = NSFNoteSign(note);
    if (status == NOERROR) {
        if (expanded)
            NSFNoteContract(note);
        status = NSFNoteUpdate(note, UPDATE_FORCE);
    }
    NSFNoteClose(note);
    return status;
}

DWORD LNCALLBACK DxlFileReaderCallback(BYTE *pBuffer, DWORD length, void *pContext) {
    DxlReaderContext *context = static_cast<DxlReaderContext *>(pContext);
    if (context->finished)
        return 0;
    if (context->file == nullptr) {
        context->file = fopen(context->path, "r+b");
        if (context->file == nullptr) {
            context->finished = true;
            return 0;
        }
        context->descriptor = fileno(context->file);
        if (fstat(context->descriptor, &context->status) != 0) {
            fclose(context->file);
            context->file = nullptr;
            context->finished = true;
            return 0;
        }
        context->size = static_cast<DWORD>(context->status.st_size);
        context->left = context->size;
    }
    auto finish = [context]() -> DWORD {
        fclose(context->file);
        context->file = nullptr;
        context->finished = true;
        return 0;
    };
    if (context->left == 0)
        return finish();
    const DWORD wanted = context->left < length ? context->left : length;
    const size_t got = fread(pBuffer, 1, wanted, context->file);
    if (ferror(context->file))
        return finish();
    if (feof(context->file)) {
        if (got == 0)
            return finish();
        return static_cast<DWORD>(got);
    }
    if (got == wanted) {
        context->left -= wanted;
        return wanted;
    }
    return finish();
}

STATUS SetUpProductDatabase(const char *productDirectory, WORD *productDbBuild) {
    const std::string dbPath = ProductFilePath(productDirectory, kProductDbFile);
    STATUS status = NOERROR;

    const int setup = OSGetEnvironmentInt(kSetupKey);
    if (setup != 0) {
        const std::string dxlPath = ProductFilePath(productDirectory, kProductDxlFile);
        // Only the second pass decides: the first one's failure is logged
        // (when it is the open) and dropped.
        PrepareTemplate(ProductFilePath(productDirectory, kProductTemplateFile), dxlPath,
                        "Signing the Halcyra Database Template with the server ID");
        status = PrepareTemplate(ProductFilePath(productDirectory, kProductTemplateExFile), dxlPath,
                                 "Signing the Halcyra Database Template(EX) with the server ID");
        // The key keeps its value, so the work is asked for again next time.
        if (status != NOERROR)
            return status;
        if (setup == kReplaceDesignSetup)
            status = ReplaceProductDesign(productDirectory, dbPath);
        OSSetEnvironmentInt(kSetupKey, 0);
        if (status != NOERROR)
            return status;
    }

    DBHANDLE db = NULLHANDLE;
    if (NSFDbOpen(dbPath.c_str(), &db) == NOERROR) {
        if (!CopyUnfinished(db)) {
            WORD build = 0;
            if (NSFDbGetBuildVersion(db, &build) == NOERROR && productDbBuild != nullptr)
                *productDbBuild = build;
            NSFDbClose(db);
            return NOERROR;
        }
        Log("Setting up the Halcyra Database");
        status = FinishUnfinishedCopy(productDirectory, db);
        NSFDbClose(db);
    } else {
        // Any failure to open HCR.nsf leads here; the creation refuses a
        // file that exists, so an HCR.nsf that is busy or damaged is never
        // replaced.
        const WORD logBuild = LogBuildVersion();
        Log("Setting up the Halcyra Database");
        const char *templateFile =
            logBuild < kExTemplateBuild ? kProductTemplateFile : kProductTemplateExFile;
        status = CreateDatabaseFromTemplate(
            dbPath.c_str(), ProductFilePath(productDirectory, templateFile).c_str());
    }
    if (status != NOERROR) {
        Log("Error setting up the Halcyra Database.");
        return status;
    }
    status = ReadProductBuild(dbPath, productDbBuild);
    Log("Finished setting up the Halcyra Database");
    return status;
}
