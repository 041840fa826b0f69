// The catalogue: the four tables, their fields, the seven index files and
// which work areas and index orders each command uses. Every command takes
// these names from here and nowhere else.
//
// The tables are shared with the rest of the board, which creates them; the
// commands find fields by name and take widths from the files. The default
// widths below are for new tables (the setup tool and tests).
#pragma once

#include <string>
#include <vector>

#include "workarea/workareas.h"

namespace quorvel::dispatch {

// Table names as opened (".dbf" is added by the engine).
inline constexpr const char* kCatalogTable = "quorvel";
inline constexpr const char* kAreaTable = "fardata";
inline constexpr const char* kConfigTable = "filecfg";
inline constexpr const char* kFileopTable = "fileop";

struct IndexDef {
  const char* file;   // in the current directory
  const char* table;
  const char* key;    // key expression as stored by a plain build
};

inline constexpr IndexDef kFareaIndex{"farea.ndx", kCatalogTable, "arealvl+area_no+file_name"};
inline constexpr IndexDef kFnameIndex{"fname.ndx", kCatalogTable, "file_name"};
inline constexpr IndexDef kDlstatIndex{"dlstat.ndx", kCatalogTable, "no_dlds"};
inline constexpr IndexDef kPutolIndex{"putol.ndx", kCatalogTable, "DTOS(putol)"};
inline constexpr IndexDef kFarareaIndex{"fararea.ndx", kAreaTable, "arealvl+fararea"};
inline constexpr IndexDef kFileopIndex{"fileop.ndx", kFileopTable, "UPPER(opname)"};
inline constexpr IndexDef kOpareaIndex{"oparea.ndx", kFileopTable, "oparea"};

// All seven, in the order /INDEX rebuilds them.
inline constexpr IndexDef kAllIndexes[] = {kFareaIndex,    kFnameIndex,  kDlstatIndex, kPutolIndex,
                                           kFarareaIndex, kFileopIndex, kOpareaIndex};

// Side files in the data directory, beside the tables.
inline constexpr const char* kExtTextFile = "QVEXT.TXT";    // the long descriptions
inline constexpr const char* kExtBackupFile = "QVEXT.BAK";  // left by /XSQZ: the squeezed text again
inline constexpr const char* kExtTempFile = "QVEXT.TMP";    // the squeezed text until it replaces QVEXT.TXT
inline constexpr const char* kDupLogFile = "QVDUPS.LOG";    // the duplicates /ADD found
// The lists /LIST writes: the master list, or one LEVEL+AREA.INX per area.
inline constexpr const char* kMasterListFile = "MAST.INX";
inline constexpr const char* kAreaListExtension = ".INX";
// With "/HTML", "/JSON" and "/NEW:n": the page (or one LEVEL+AREA.HTM per
// area and the index page), the catalogue as data, the new-files lists. Each
// list is written as its name + kListTempSuffix and renamed into place.
inline constexpr const char* kMasterPageFile = "MAST.HTM";
inline constexpr const char* kAreaPageExtension = ".HTM";
inline constexpr const char* kAreaIndexPageFile = "INDEX.HTM";
inline constexpr const char* kMasterJsonFile = "MAST.JSON";
inline constexpr const char* kNewFilesListFile = "NEWFILES.INX";
inline constexpr const char* kNewFilesPageFile = "NEWFILES.HTM";
inline constexpr const char* kListTempSuffix = ".tmp";
inline constexpr const char* kTableExtension = ".dbf";
// Beside the tables, in the current directory: the lock that lets one run
// at a time work on the board, and the journal a run keeps while it
// changes the catalogue (workarea/journal.h).
inline constexpr const char* kLockFile = "QVRUN.LCK";
inline constexpr const char* kJournalFile = "QVRUN.JNL";
// How long a run waits for another run to let go of the board.
inline constexpr int kLockWaitMs = 5000;
// The temporary files the commands write beside the board's files and
// rename into place (the index builds' NAME.ndx.tmp, /XSQZ's QVEXT.TMP).
// A run that was killed leaves them; the next run removes them from the
// data directory (and /INDEX from its work directory) before it starts,
// when no other run can be writing them.
// The endings of the temporary files /LIST writes beside each list (the
// list's name + ".tmp") and renames over it when complete.
inline constexpr const char* kListTempSuffixes[] = {".INX.tmp", ".HTM.tmp", ".JSON.tmp"};
bool IsListTempName(std::string_view name);
std::vector<std::string> TemporaryFileNames();
// Removes those of them found in dir (a DOS directory name ending in "\",
// or "" for the current directory). Returns how many were removed.
int RemoveLeftoverTempFiles(runtime::Env* env, const std::string& dir);
// What a board command does first (the dispatch's StartBoard): the leftovers
// removed from the current directory and from workdir when it is another.
void RemoveLeftoversOfKilledRuns(const std::string& workdir);

// Work area numbers.
inline constexpr int kCatalogArea = 1;
inline constexpr int kAreaArea = 2;

// Index orders (names without extension), first controlling.
// /ADD: fname first, so seeks go by file name.
std::vector<std::string> AddCatalogIndexes();   // fname, farea, putol, dlstat
// /LIST: farea first, so the walk goes by level, area, file name.
std::vector<std::string> ListCatalogIndexes();  // farea, fname, putol, dlstat
std::vector<std::string> AreaIndexes();         // fararea

// What a command needs of a table it opens: fields by name, with their
// type and, where the command depends on it, their width (0: any). Checked
// right after the table is opened, before anything is written, so that a
// table of the wider board lacking a field fails the run at once instead of
// half way through a change.
struct FieldNeed {
  const char* name;
  char type;  // 'C' 'N' 'D' 'L'; 0: any type
  int width;  // 0: any width
};
struct TableNeeds {
  const char* table;
  std::vector<FieldNeed> fields;
};
TableNeeds AddConfigNeeds();    // filecfg for /ADD
TableNeeds AddCatalogNeeds();   // quorvel for /ADD
TableNeeds ListConfigNeeds();   // filecfg for /LIST
TableNeeds ListCatalogNeeds();  // quorvel for /LIST
TableNeeds AreaNeeds();         // fardata for /ADD and /LIST
// OK when the selected area's table has every field of needs; otherwise
// Corruption naming the table's file and the first field that is missing
// or of another type or width.
runtime::Status CheckFields(const runtime::WorkAreas& wa, const TableNeeds& needs);

// Default field layouts for new tables, in the order the board's own tables use.
std::vector<runtime::FieldSpec> CatalogFields();  // quorvel
std::vector<runtime::FieldSpec> AreaFields();     // fardata
std::vector<runtime::FieldSpec> ConfigFields();   // filecfg
std::vector<runtime::FieldSpec> FileopFields();   // fileop

}  // namespace quorvel::dispatch
