// The regular files of one directory, for commands that look at what lies
// in a file area rather than at the files a listing names.
//
// The directory is named in DOS form and found through the Env's name
// mapping (drives, case-insensitive components); the listing itself reads
// the host directory. Symbolic links count as what they point to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace quorvel::runtime {

struct DirFile {
  std::string name;  // as on disk
  int64_t size = 0;
  int year = 0, month = 0, day = 0;  // modification date, local time
};

// Appends the regular files of dos_dir (not directories, devices or links
// that lead nowhere) to *out in no particular order. False when the
// directory cannot be mapped or read.
bool ListDirectoryFiles(Env* env, std::string_view dos_dir, std::vector<DirFile>* out);

}  // namespace quorvel::runtime
