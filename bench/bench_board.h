// What several benchmarks share: ending on a failure, padded fields, and a
// synthetic catalogue written straight as table bytes (much faster than
// appending a million records through the engine).
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "basics/status.h"
#include "catalog/catalog.h"
#include "workarea/workareas.h"

namespace quorvel::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void Check(const runtime::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.ToString());
}

inline std::string Pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s.substr(0, width);
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

// dir/quorvel.dbf with `records` records in level 01, areas 001..areas:
// names F0000000.ZIP upwards, each an even number in no order (new entries
// of a benchmark take odd ones), sizes, dates and descriptions varied.
inline void WriteCatalog(const std::string& dir, long records, int areas) {
  const std::string path = dir + "/quorvel.dbf";
  Check(runtime::CreateTable(runtime::DefaultEnv(), path, dispatch::CatalogFields()), "create");
  std::string header;
  {
    std::ifstream in(path, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
  }
  header.resize(uint8_t(header[8]) | uint8_t(header[9]) << 8);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((records >> (8 * i)) & 0xFF);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::string rec;
  for (long i = 0; i < records; ++i) {
    rec = " ";
    char name[16], area[16];
    std::snprintf(name, sizeof name, "F%07ld.ZIP", (i * 482711) % 5000000 * 2);
    std::snprintf(area, sizeof area, "%03ld", i % areas + 1);
    for (const runtime::FieldSpec& f : dispatch::CatalogFields()) {
      std::string v;
      if (f.name == "AREA_NO") v = area;
      else if (f.name == "AREALVL") v = "01";
      else if (f.name == "FILE_NAME") v = name;
      else if (f.name == "SIZE") v = std::to_string(1000 + i % 900000);
      else if (f.name == "DATE" || f.name == "LAST_ACC") v = "19950101";
      else if (f.name == "PUTOL") v = std::to_string(19900101 + i % 7 * 10000 + i % 12 * 100 + i % 28);
      else if (f.name == "DESCRIP") v = "Catalogued file " + std::to_string(i);
      else if (f.name == "NO_DLDS") v = std::to_string(i % 1000);
      else if (f.type == 'L') v = "F";
      rec += Pad(v, static_cast<size_t>(f.length), f.type == 'N');
    }
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  out.put(0x1A);
  if (!out.good()) Die("cannot write " + path);
}

}  // namespace quorvel::bench
