// For the /ADD crash and kill tests: their board and how they look at it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "catalog/board_testing.h"
#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import::testing {

// Two CD areas (nothing is looked up on disk), AREA1.DIR and AREA2.DIR,
// and a catalogue of `catalogued` records in area 001: F0.ZIP, then every
// `step`-th number (F<step>.ZIP, F<2 step>.ZIP, ...).
inline dispatch::BoardTables TwoAreaBoard(int catalogued, int step) {
  dispatch::BoardTables t;
  t.qpath = "C:\\QV\\";
  t.areas.push_back({"001", "01", "AREA1.DIR", "C:\\FILES\\", "First", true, false, ""});
  t.areas.push_back({"002", "01", "AREA2.DIR", "C:\\FILES\\", "Second", true, false, ""});
  for (int i = 0; i < catalogued; ++i) {
    dispatch::CatalogRecord r;
    r.area_no = "001";
    r.level = "01";
    r.file_name = "F" + std::to_string(i * step) + ".ZIP";
    r.size = i;
    r.descrip = "Catalogued " + std::to_string(i);
    t.catalog.push_back(r);
  }
  return t;
}

// The board in dir as seen from a child: BoardProblems (problems) or
// BoardPicture.
inline std::string Look(const std::string& dir, bool problems) {
  const std::string out = dir + ".look";
  dispatch::testing::InChild(dir, [&] {
    std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
    const std::string s = problems ? dispatch::testing::BoardProblems(env.get())
                                   : dispatch::testing::BoardPicture(env.get());
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) _exit(1);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  });
  return quorvel::testing::ReadFile(out);
}

}  // namespace quorvel::import::testing
