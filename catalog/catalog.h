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
