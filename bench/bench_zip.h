// A zip made in memory for the benchmarks that scan archives: a program of
// the given bytes and a FILE_ID.DIZ with the given text.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_board.h"

namespace quorvel::bench {

inline std::string ZipWithDiz(const std::string& program, const std::string& diz) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(program.size() + diz.size() + (1 << 16));
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) Die("zip");
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"PROGRAM.EXE", program}, {"FILE_ID.DIZ", diz}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace quorvel::bench
