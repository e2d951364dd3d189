// Stand-in administration: DXL, the stand-in's import and export format, for
// tools and tests.
//
// THE FORMAT
//
// XML in UTF-8, the raw note form of the platform's public XML format, in the
// subset below. Element and attribute names are matched in any namespace
// (or none); an element or attribute that is not listed is refused, so is
// one out of its place. Booleans are "true" or "false".
//
//   <database>               the root of a database's export; attributes
//                            version, maintenanceversion, replicaid, path,
//                            title, categories, templatename, fromtemplate
//                            are read and not used; any other attribute (the
//                            platform writes the database's properties,
//                            increasemaxfields and the like) is read, not
//                            kept and told in the result. Children:
//                            <databaseinfo> (skipped whole), <acl>, <note>,
//                            <document>.
//   The export of one note has that <note> or <document> as its root. On
//   every <note> and <document> the attributes version,
//   maintenanceversion and replicaid are read and not used.
//   <note class=C [default=B]>   one note. C is a class name as the
//                            platform names them (document,
//                            helpaboutdocument, form, view, icon, helpindex,
//                            helpusingdocument, filter, sharedfield,
//                            replicationformula) or as the stand-in names
//                            those the format has no name for (design, acl,
//                            private), several of them separated by blanks,
//                            or a number (decimal or 0x-hex) for any class
//                            word; the stand-in's older names info, help,
//                            agent, field and replformula are still read,
//                            and the export writes the names above;
//                            default="true" adds NOTE_CLASS_DEFAULT, except
//                            on a class a database holds once (below):
//                            the platform writes its special notes, the
//                            icon note first, as the default note of their
//                            class, and such a note is the database's note
//                            of that class, stored without the bit.
//   <document form=F>        a document note whose "Form" item is F (put
//                            first after "$UpdatedBy" and "$Revisions",
//                            unless the note has a "Form" item).
//   <noteinfo [noteid=] [unid=U] [sequence=N]>   U is 32 hex digits (the
//                            UNID's File words, high first, then its Note
//                            words) and is kept; N (1 or more) is kept for a
//                            new note. Children <created>, <modified>,
//                            <revised>, <lastaccessed>, <addedtofile>, each
//                            holding one <datetime>: <revised> is the
//                            sequence time, the others are read and not used.
//   <updatedby><name>N</name>...</updatedby>   the note's "$UpdatedBy", a
//                            text list of the names, summary and names
//                            flags; stored first among the items.
//   <revisions><datetime>..</datetime>...</revisions>   its "$Revisions", a
//                            time list, summary flag; stored after it.
//   <wassignedby>            skipped whole.
//   <textproperties>         the fonts and colours of the note's texts: the
//                            stand-in has no item for them; skipped whole,
//                            and the result tells it.
//   <item name=N [summary=] [names=] [authors=] [readers=] [protected=]
//         [sign=] [seal=] [placeholder=]>    one item, in the order of the
//                            file; each boolean sets its item flag
//                            (ITEM_SUMMARY ...); authors and readers also set
//                            ITEM_NAMES unless names="false" is given. An
//                            item of text, number or time (the six types
//                            below, also as <rawitemdata>) is a summary item
//                            unless it says summary="false"; any other item
//                            only when it says summary="true". It holds
//                            exactly one value:
//     <text>T</text>         TYPE_TEXT. A line break in T, written as
//                            <break/> (as the platform writes it) or as a
//                            line feed, is the NUL byte that separates the
//                            lines of a stored text; the export writes
//                            <break/>. An empty <text/> is the empty text.
//     <textlist><text>..</text>...</textlist>   TYPE_TEXT_LIST (none or more;
//                            an empty <text/> is an empty entry)
//     <number>D</number>     TYPE_NUMBER (a decimal number; no NaN or infinity)
//     <numberlist><number>..</number>...</numberlist>   TYPE_NUMBER_RANGE
//     <datetime [dst=B]>V</datetime>            TYPE_TIME; an empty
//                            <datetime/> is no time, the value of neither
//                            date nor time (ALLDAY and ANYDAY, os_time.h);
//                            in <noteinfo> it is skipped
//     <datetimelist><datetime>..</datetime>...
//                   <datetimepair><datetime>..</datetime><datetime>..
//                   </datetime></datetimepair>...</datetimelist>
//                            TYPE_TIME_RANGE: its times, then its ranges
//                            (a pair's lower end first), as the range's
//                            layout holds them; the export writes them so
//     <rawitemdata type=T>B64</rawitemdata>     any type T, the type word
//                            in hexadecimal as the platform writes it ("11"
//                            is 0x11, "501" a text list, "0" on placeholder
//                            items; "0x" may lead): the value's bytes after
//                            the type word, in base64 (blanks and line
//                            breaks allowed); a value of one of the six
//                            types above must hold its layout whole.
//     <formula [compiled=B]>F</formula>        TYPE_FORMULA. F, a
//                            formula's text (line feeds kept), is stored as
//                            the formula calls store a compiled formula
//                            (nsf_formula.h: NSFFormulaCompile without a
//                            name); a text that the stand-in's formula
//                            language cannot compile is stored so all the
//                            same (NSFComputeStart refuses it as
//                            ERR_FORMULA_DAMAGED), and the result tells it.
//                            With compiled="true" F is base64 of a compiled
//                            form, kept as its bytes and not interpreted.
//                            The export writes a compiled formula of the
//                            stand-in as its text, any other value of the
//                            type with compiled="true".
//     <object><file A...>[<created><datetime>..</datetime></created>]
//             [<modified><datetime>..</datetime></modified>]
//             <filedata>B64</filedata></file></object>
//                            an attachment: the item (the platform's
//                            "$FILE") gets the platform's object type 0x3,
//                            and its value holds the <file>'s attributes
//                            as given, in their order, its two times and
//                            the file's bytes (the stand-in keeps no
//                            objects apart from notes), so that the export
//                            gives them back exactly.
//   A time V is "YYYYMMDDTHHMMSS,hh" and the offset in force at that
//   instant, as the platform writes it: "+hh", "-hh", "+hhmm" or "-hhmm"
//   (east of Greenwich positive, minutes 00, 15, 30 or 45; GMT is "+00"),
//   the wall time at that offset, with dst="true" when daylight saving is
//   in force then (Central Europe in summer "...T101000,00+02" with dst, in
//   winter "+01" without; New York "-04" with dst, "-05" without; a zone
//   without daylight saving its standard offset all year). A value keeps
//   the standard zone and the daylight flag, so the import stores:
//     - the process's own zone (os_time.h: OSCurrentTimeZone) with its
//       flag, when the process's rules (the time-zone database) put that
//       offset and daylight saving in force at that instant, so that the
//       stand-in's clock of it (TimeGMToLocal) is the text's;
//     - else the offset as the zone, an hour behind it with the daylight
//       flag when dst="true" ("+02" with dst is zone +01 with the flag).
//   The export writes a time of the process's own zone at the offset its
//   rules give at that instant, with dst="true" when that is daylight
//   saving time. A time of another zone is written by its daylight flag:
//   one that has the flag an hour ahead of its standard offset with
//   dst="true", one without at its standard offset. So every time that an
//   import reads in the platform's form, export gives back the same; the
//   stand-in's own clock of
//   another zone with the flag borrows the process's rules instead
//   (os_time.h) and may show the hour of standard time. A value whose text
//   would not read back as the same value (the process's zone number
//   without its flag, at an instant its rules keep standard time) is
//   written as <rawitemdata>. "Z", a zone of the stand-in's own, is GMT too;
//   a time written with no zone is GMT.
//   A date alone is "YYYYMMDD", with the zone the value keeps written after
//   it (read back as that zone) and dst="true" for its flag; a time alone
//   "THHMMSS,hh" (a zone after it is read and not used); ",hh" (hundredths)
//   may be left out.
//   <acl [maxinternetaccess=L] [consistentacl=B] [adminserver=N]>
//                            <role>NAME</role>... then <aclentry name=N
//                            level=L [type=T] [default=B] and rights>
//                            holding <role>NAME</role> for each role it has;
//                            <logentry> (the ACL's change log) anywhere in
//                            it is read and not kept, and so is N of
//                            adminserver (the result tells it).
//                            L: noaccess, depositor, reader, author, editor,
//                            designer, manager; T: unspecified, person,
//                            server, mixedgroup, persongroup, servergroup.
//                            Refused: an unknown level or type, an empty or
//                            repeated name, more than one default entry, a
//                            role that <acl> does not declare, more than 80
//                            roles, and a name or role that an ACL cannot
//                            hold (acl.h: too long, a bracket inside a role).
//                            The entry with default="true", or else the one
//                            named "-Default-", is the default entry; a text
//                            without one gives the default entry noaccess. A
//                            role is kept in brackets ("Admin" is "[Admin]").
//                            T gives the entry's kind flags (acl.h:
//                            ACL_FLAG_PERSON, _SERVER, _GROUP). The <acl>
//                            replaces the database's ACL (entries, roles,
//                            maxinternetaccess and consistentacl) in the
//                            import's transaction.
//   The rights of an entry, each a boolean attribute and its flag (acl.h):
//     readpublicdocs, writepublicdocs, createdocs, deletedocs,
//     createpersonalagents, createpersonalviews, createsharedviews,
//     createlsjavaagents, and noreplicate, the replicate right written as
//     its absence ("true": the right is off; the stand-in's older
//     replicateorcopydocs, the right itself, is still read).
//   An entry leaves out the rights its level fixes:
//     manager    has every right but deletedocs
//     designer   has createdocs, readpublicdocs, writepublicdocs and
//                createsharedviews (it makes the design's shared views)
//     editor     has createdocs, readpublicdocs and writepublicdocs
//     author     has readpublicdocs (it reads every document); never
//                createsharedviews
//     reader     has readpublicdocs; never createdocs, deletedocs or
//                createsharedviews
//     depositor  has createdocs (it only deposits documents, which it
//                cannot read); never deletedocs or createsharedviews
//     noaccess   fixes nothing
//   An import gives an entry the rights its level has and those it says
//   are true; an absent right that the level does not fix is off (an
//   absent noreplicate too: the right is off). A right against the
//   level (a reader with createdocs="true", a manager with
//   noreplicate="true"), or the same right said both ways, refuses the
//   text (ERR_DXL_BAD_ACL, naming the entry and its line). Any other
//   boolean attribute is a right the stand-in does not keep: read, not
//   kept, and told in the result. The export writes every right the level
//   does not fix, as "true" or "false", in the order above.
//
// Design elements in the platform's own vocabulary (<form>, <subform>,
// <page>, <view>, <folder>, <agent>, <sharedfield>, <sharedcolumn>,
// <sharedactions>, <scriptlibrary>, <outline>, <frameset>, <navigator>,
// <imageresource>, <fileresource>, <helpaboutdocument>,
// <helpusingdocument>, <databasescript>, as the root or in <database>),
// rich text markup (<richtext> in <item>) and the <itemdata> of old
// releases are more than the stand-in can store: such a text is refused
// (ERR_DXL_UNKNOWN) after it was read whole, naming every such construct
// with its lines (the first of each kind, and how many more) and telling
// that the raw note form of the same export, <note> elements with their
// <item>s, is read.
//
// A profile is a document whose "$Name" is "$profile_", the length of the
// profile's name in three digits, the name in lower case, "_" and the user
// name (empty for none): it is stored as that profile (what NSFProfileOpen
// finds), its "$Name" item kept. An export writes such a "$Name" first in a
// profile that has none.
//
// IMPORT
//
// One import is one store transaction: every note of the text is stored, or
// none (a refused text, a failing write, a reader's failure). A note whose
// UNID the database holds replaces that note's items; a note of a class
// that a database holds once (helpaboutdocument, icon, design, acl,
// helpindex, helpusingdocument, replicationformula) replaces the
// database's note of that class; a profile
// replaces the database's profile of that name and user. Refused as
// ERR_DXL_CONFLICT: a UNID, a profile or a once-only class twice in one
// text, a UNID of a deletion stub. Limits (ERR_DXL_LIMIT): elements nest at
// most 32 deep, one value's text is at most 16 MiB, one note's items at most
// 64 MiB together. A DOCTYPE is read and not loaded; an entity declaration
// or a reference to an external entity is refused (ERR_DXL_ENTITY).
//
// EXPORT
//
// Every note but deletion stubs, in increasing note ID, one <note> each,
// its items in stored order with their flags (summary="false" on a text,
// number or time item that is not a summary item). A value the elements above
// cannot carry exactly (a text that does not come back the same through
// UTF-8, a number that is not finite, a time of no valid date, a number
// range with pairs) is written as <rawitemdata> with its type in hex, so
// an import of an export stores the same notes and items, UNIDs and
// sequences. ERR_DXL_UNWRITABLE for an item name that does not come back
// the same through UTF-8. A note of a class that a database holds once is
// written with default="true". The first items of a note, when they are a
// "$UpdatedBy" and a "$Revisions" as an import stores them, are written as
// <updatedby> and <revisions>.
//
// Before the notes stands the database's ACL as <acl>: its roles in slot
// order, the default entry first (default="true"), then the others in
// their order, each with its type and the rights its level does not fix,
// so an import of it stores the same ACL (but for a right stored against
// what the level fixes, as ACLAddEntry may store it: the import gives
// the level's). <database> carries the four parts of
// the information text (nsf_dbinfo.h) as the attributes title, categories,
// templatename and fromtemplate (read and not used by an import: the icon
// note's "$TITLE" holds them). A signed note (nsf_sign.h) has a
// <wassignedby> with the signer's <name>, and a comment in it when the
// signature no longer matches the note's items.
//
// Fault points (standin/fault.h): each call below under its own name, with
// the database's path.
#pragma once

#include "global.h"

NOTES_EXTERN_C_BEGIN

// Hands the next bytes of the text: up to BufferLength bytes into Buffer,
// their number in *retLength; 0 bytes at the end. Chunks may end anywhere.
// A non-zero status ends the import with that status.
typedef STATUS(LNCALLBACK *STANDINDXLREADPROC)(void far *Context, char far *Buffer,
                                               DWORD BufferLength, DWORD far *retLength);

// Takes the next Length bytes of an export; a non-zero status ends it.
typedef STATUS(LNCALLBACK *STANDINDXLWRITEPROC)(void far *Context, const char far *Bytes,
                                                DWORD Length);

struct StandinDxlResult {
    DWORD notes;       // notes stored (profiles included)
    DWORD profiles;    // of them, profiles
    DWORD aclEntries;  // entries of the text's <acl>, 0 without one
    DWORD aclRoles;    // roles it declares
    BOOL aclFound;     // the text holds an <acl>
    BOOL aclStored;    // it replaced the database's ACL
    DWORD line;        // the line of a refused text, 0 when no line applies
    // Why the text was refused ("line 12: unknown element <foo> in <item>"),
    // or, for a stored text, what was read and not stored or stored in
    // another form, each thing with its lines ("lines 3 and 9: ..."),
    // joined by "; "; "" otherwise. Cut at a whole character.
    char message[512];
};

// Imports the DXL text that Reader hands into the open database hDB (see
// above). retResult may be null. ERR_DXL_* for a refused text (message and
// line in the result), the reader's status, the store's write statuses;
// ERR_BAD_PARAM without a reader.
STATUS StandinDxlImport(DBHANDLE hDB, STANDINDXLREADPROC Reader, void *Context,
                        StandinDxlResult *retResult);

// The result of the last DXLImport of an importer (dxl_api.h): the ACL's
// counts, the notes read (in notes; none is stored), and the message of a
// refused text. All zeros before its first import. ERR_BAD_PARAM for a
// null retResult.
STATUS StandinDxlImporterResult(DWORD hDXLImport, StandinDxlResult *retResult);

// Writes every note of hDB as DXL to Writer, in one piece once the whole
// text is made (a note that cannot be written stops it before any byte
// goes out). *retNotes (may be null) gets the number of notes written.
// What went wrong goes to retProblem as StandinDbCheck's does (may be null
// when ProblemLength is 0). ERR_BAD_PARAM without a writer.
STATUS StandinDxlExport(DBHANDLE hDB, STANDINDXLWRITEPROC Writer, void *Context, DWORD *retNotes,
                        char *retProblem, WORD ProblemLength);

// Copies every note of hFrom that is no document (the design: forms, views,
// agents, the icon note, ...) into hTo, with its UNID and sequence, as an
// import of them would: in one transaction, replacing notes of the same
// UNID and hTo's notes of the once-only classes. *retNotes (may be null)
// gets the number of notes copied.
STATUS StandinDbCopyDesign(DBHANDLE hFrom, DBHANDLE hTo, DWORD *retNotes);

NOTES_EXTERN_C_END
