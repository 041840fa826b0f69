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
inline constexpr const char* kTableExtension = ".dbf";
// Beside the tables, in the current directory: the lock that lets one run
// at a time work on the board, and the journal a run keeps while it
// changes the catalogue (workarea/journal.h).
inline constexpr const char* kLockFile = "QVRUN.LCK";
inline constexpr const char* kJournalFile = "QVRUN.JNL";
// How long a run waits for another run to let go of the board.
inline constexpr int kLockWaitMs = 5000;

// Work area numbers.
inline constexpr int kCatalogArea = 1;
inline constexpr int kAreaArea = 2;

// Index orders (names without extension), first controlling.
// /ADD: fname first, so seeks go by file name.
std::vector<std::string> AddCatalogIndexes();   // fname, farea, putol, dlstat
// /LIST: farea first, so the walk goes by level, area, file name.
std::vector<std::string> ListCatalogIndexes();  // farea, fname, putol, dlstat
std::vector<std::string> AreaIndexes();         // fararea

// Default field layouts for new tables, in the order the board's own tables use.
std::vector<runtime::FieldSpec> CatalogFields();  // quorvel
std::vector<runtime::FieldSpec> AreaFields();     // fardata
std::vector<runtime::FieldSpec> ConfigFields();   // filecfg
std::vector<runtime::FieldSpec> FileopFields();   // fileop

}  // namespace quorvel::dispatch
