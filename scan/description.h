// The description an archive carries for itself: FILE_ID.DIZ, else
// DESC.SDI, at the top of the archive (names ignoring case).
//
// Archives are read through libarchive (loaded when the first one is read),
// from the file opened read-only through the Env; nothing is ever extracted
// to disk, and an entry is only ever read into memory, at most
// kMaxDescriptionBytes of it. Reading one archive is bounded in bytes taken
// from the file and in time, so a damaged, encrypted or hostile archive
// costs little and only loses its description.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace quorvel::scan {

// A description file larger than this is not taken.
inline constexpr int64_t kMaxDescriptionBytes = 64 * 1024;
// What the conventional description keeps.
inline constexpr size_t kMaxDescriptionLines = 10;
inline constexpr size_t kMaxDescriptionWidth = 45;

struct ReadLimits {
  int64_t max_bytes = int64_t{256} << 20;  // taken from the archive file
  std::chrono::milliseconds max_time{5000};
};

enum class DizStatus {
  kNotArchive,  // no format the library knows (or a name not worth trying)
  kNone,        // an archive without a description file
  kFound,
  kDamaged,    // the archive cannot be read as far as its description
  kEncrypted,  // the description file is encrypted
  kTooLarge,   // the description file is larger than kMaxDescriptionBytes
  kLimit,      // the bound on bytes or time was reached
  kNoLibrary,  // libarchive could not be loaded (detail says why): nothing read
};

struct DizResult {
  DizStatus status = DizStatus::kNotArchive;
  std::string bytes;  // the description file as stored (kFound)
  // An entry name seen that is absolute or climbs with "..": nothing is
  // extracted in any case, but the operator hears of such an archive.
  bool unsafe_names = false;
  std::string detail;  // the library's message for kDamaged, the loader's for kNoLibrary
};

// True for names whose extension marks a kind of archive worth opening
// (ZIP, LZH, RAR, 7Z, CAB, TAR... and EXE for self-extractors).
bool LooksLikeArchive(std::string_view name);

// Reads the description of the archive dos_name.
DizResult ReadArchiveDescription(runtime::Env* env, std::string_view dos_name, const ReadLimits& limits);

// The description as the board keeps it: code page 437 bytes, control bytes
// dropped (a tab becomes a blank), each line trimmed of blanks and cut to
// kMaxDescriptionWidth, blank lines at the start and the end dropped, at
// most kMaxDescriptionLines lines. Empty when nothing is left.
std::vector<std::string> CleanDescription(std::string_view bytes);

// A few words on what went wrong, for the summary ("encrypted", ...).
std::string DescribeTrouble(const DizResult& r);

}  // namespace quorvel::scan
