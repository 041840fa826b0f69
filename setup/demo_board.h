// Boards made from a description: the four catalogue tables with their
// records and the seven indexes, for the demo board of the setup tool and for
// tests that need a small board of their own.
//
// The demo board (MakeDemoBoard) names its files with DOS paths on drive C:
// run the commands in DIR with QUORVEL_DRIVE_C set to DIR (the path printed
// by the setup tool), so that C:\DIRS\UPLOADS.DIR is DIR/dirs/uploads.dir.
#pragma once

#include <string>
#include <vector>

#include "basics/status.h"
#include "xbase/value.h"

namespace quorvel::dispatch {

struct AreaRecord {
  std::string farea;  // FARAREA
  std::string level;  // AREALVL
  std::string dirname;
  std::string farpath;
  std::string fardesc;
  bool cd = false;
  bool cdserver = false;
  std::string truedrv;
};

struct CatalogRecord {
  std::string area_no;
  std::string level;
  std::string file_name;
  double size = 0;
  runtime::Date date;
  runtime::Date putol;
  std::string descrip;
  bool invisible = false;
  bool xend = false;
  double no_dlds = 0;
};

struct BoardTables {
  bool config_record = true;  // false: filecfg without any record
  std::string qpath;
  std::string sysname;
  std::string sysphone;
  std::vector<AreaRecord> areas;       // in record order
  std::vector<CatalogRecord> catalog;  // in record order
};

// Creates the four tables (default layouts of catalog.h) in the host
// directory dir, fills them, and builds the seven indexes. Existing files of
// those names are replaced.
runtime::Status WriteBoardTables(const std::string& dir, const BoardTables& tables);

// A small demo board in the host directory dir (created when missing): four
// areas (a plain one, one on CD, one behind a CD server, each with a DIR file
// that uses every kind of listing line, and one of archives with and without
// descriptions that has no DIR file until /SCAN writes it), the files they
// list, an empty QVEXT.TXT.
// Prints what to run; returns the exit status (1 when something could not be
// written, with a message on standard error).
int MakeDemoBoard(const std::string& dir);

}  // namespace quorvel::dispatch
