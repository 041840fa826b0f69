// Handle functions: FOPEN, FCREATE, FCLOSE, FREAD, FWRITE, FSEEK, FTELL,
// FERASE, FILESIZE, FGETDATE and FCOPY.
//
// Each is one DOS service of DefaultEnv(), or a short fixed sequence of
// them, with its failure turned into the function's failure value.
#include <cstdio>
#include <vector>

#include "linefile/linefile.h"
#include "linefile/state.h"

namespace quorvel::linefile {
namespace {

using internal::Dos;
using runtime::DosFiles;

// Read-only, deny none: how the size, date and copy functions open a file.
constexpr int kInspectMode = runtime::kReadOnlyAccess | runtime::kDenyNone;
constexpr int32_t kCopyBlock = 4096;

}  // namespace

Handle FOPEN(std::string_view name, int mode) { return Dos()->DosOpen(name, mode); }

Handle FCREATE(std::string_view name, int attribute) {
  return Dos()->DosCreate(name, attribute);
}

bool FCLOSE(Handle h) { return Dos()->DosClose(h); }

int32_t FREAD(Handle h, std::string* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0) return 0;
  // The bytes land in the caller's string in place; it is never grown, so a
  // count larger than the string reads only as much as fits.
  if (static_cast<size_t>(count) > buffer->size()) count = static_cast<int32_t>(buffer->size());
  if (count == 0) return 0;
  int32_t got = Dos()->DosRead(h, buffer->data(), count);
  return got > 0 ? got : 0;
}

int32_t FWRITE(Handle h, std::string_view text, int32_t count) {
  if (count < 0 || static_cast<size_t>(count) > text.size()) {
    count = static_cast<int32_t>(text.size());
  }
  if (count == 0) return 0;
  int32_t done = Dos()->DosWrite(h, text.data(), count);
  return done > 0 ? done : 0;
}

int32_t FSEEK(Handle h, int32_t offset, int origin) {
  return Dos()->DosSeek(h, offset, origin);
}

int32_t FTELL(Handle h) { return Dos()->DosSeek(h, 0, 1); }

bool FERASE(std::string_view name) { return Dos()->DosDelete(name); }

int32_t FILESIZE(std::string_view name) {
  DosFiles* env = Dos();
  Handle h = env->DosOpen(name, kInspectMode);
  if (h == runtime::kNoHandle) return -1;
  int32_t pos = env->DosSeek(h, 0, 1);
  int32_t size = env->DosSeek(h, 0, 2);
  if (pos >= 0) env->DosSeek(h, pos, 0);
  if (!env->DosClose(h)) return -1;
  return size;
}

std::string FGETDATE(std::string_view name) {
  DosFiles* env = Dos();
  Handle h = env->DosOpen(name, kInspectMode);
  if (h == runtime::kNoHandle) return "";
  uint16_t date = 0, time = 0;
  bool got = env->DosGetFileTime(h, &date, &time);
  if (!env->DosClose(h) || !got || date == 0) return "";
  int day = date & 31, month = (date >> 5) & 15, year = (1980 + (date >> 9)) % 100;
  char text[9];
  std::snprintf(text, sizeof text, "%02d-%02d-%02d", month, day, year);
  if (text[0] == '0') text[0] = ' ';
  return text;
}

int32_t FCOPY(std::string_view source, std::string_view target) {
  DosFiles* env = Dos();
  Handle src = env->DosOpen(source, kInspectMode);
  if (src == runtime::kNoHandle) return -1;
  // Creating the target would cut the source to nothing when both are one
  // file (a work directory that is the current directory by another name).
  if (env->SameFile(source, target)) {
    env->DosClose(src);
    return -1;
  }
  Handle dst = env->DosCreate(target, 0);
  if (dst == runtime::kNoHandle) {
    env->DosClose(src);
    return -1;
  }
  uint16_t date = 0, time = 0;
  bool dated = env->DosGetFileTime(src, &date, &time);

  int32_t result = -1;
  int32_t pos = env->DosSeek(src, 0, 1);
  int32_t size = env->DosSeek(src, 0, 2);
  if (pos >= 0 && size >= 0 && env->DosSeek(src, pos, 0) == pos) {
    int32_t left = size - pos;
    result = left;
    std::vector<char> buffer(static_cast<size_t>(left < kCopyBlock ? left : kCopyBlock));
    while (left > 0) {
      int32_t block = left < kCopyBlock ? left : kCopyBlock;
      int32_t got = env->DosRead(src, buffer.data(), block);
      if (got != block) {
        result = -1;
        break;
      }
      if (env->DosWrite(dst, buffer.data(), got) != got) {
        result = -1;
        break;
      }
      left -= got;
    }
  }
  env->DosClose(src);
  if (dated) env->DosSetFileTime(dst, date, time);
  // A close that fails may have lost written data: the copy has failed too.
  if (!env->DosClose(dst)) result = -1;
  if (result < 0) {
    env->DosDelete(target);
    return -1;
  }
  return result;
}

}  // namespace quorvel::linefile
