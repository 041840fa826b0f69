// Line functions: FREADLINE, FWRITELINE, FREADSTR, FEOF, FTOP, FBOT,
// FADVANCE, FLINECOUNT and FWRITEBYTE.
//
// No read buffer survives a call: a line is one read of a block at the
// current position, then one move of the position back to just after the
// line end, so these functions mix freely with the handle functions.
#include <vector>

#include "linefile/linefile.h"
#include "linefile/state.h"

namespace quorvel::linefile {
namespace {

using internal::Dos;
using runtime::DosFiles;

constexpr char kCtrlZ = 26;
constexpr int32_t kMaxReadStr = 32767;
constexpr int32_t kCountBlock = 2048;

}  // namespace

std::string FREADLINE(Handle h, int max) {
  const LineSettings& settings = internal::Settings();
  // A maximum passed here holds for this call only; the setting is untouched.
  int limit = max < 0 ? settings.max_line : max;
  if (limit == 0) return "";
  char block[kReadBound];
  DosFiles* env = Dos();
  int32_t got = env->DosRead(h, block, internal::ReadSize(limit));
  if (got <= 0) return "";
  const char line_end = static_cast<char>(settings.line_end);
  std::string text;
  text.reserve(static_cast<size_t>(got));
  int32_t i = 0;
  for (; i < got; ++i) {
    char c = block[i];
    if (c == line_end) break;
    if (c == '\r' || c == '\n') continue;
    text.push_back(c == '\0' ? ' ' : c);
  }
  // The bytes after the line end belong to the next line.
  if (i < got && i + 1 < got) env->DosSeek(h, -(got - i - 1), 1);
  return text;
}

bool FWRITELINE(Handle h, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // Scratch space only (the run is single-threaded): the bytes are written
  // before the call returns, so nothing is held between calls.
  static std::string line;
  line.assign(text);
  line.append("\r\n");
  int32_t n = static_cast<int32_t>(line.size());
  return Dos()->DosWrite(h, line.data(), n) == n;
}

std::string FREADSTR(Handle h, int32_t count) {
  if (count <= 0) return "";
  if (count > kMaxReadStr) count = kMaxReadStr;
  std::vector<char> buf(static_cast<size_t>(count));
  int32_t got = Dos()->DosRead(h, buf.data(), count);
  if (got <= 0) return "";
  std::string_view bytes(buf.data(), static_cast<size_t>(got));
  return std::string(bytes.substr(0, bytes.find('\0')));
}

bool FEOF(Handle h) {
  DosFiles* env = Dos();
  int32_t pos = env->DosSeek(h, 0, 1);
  if (pos < 0) return true;
  int32_t end = env->DosSeek(h, 0, 2);
  if (end < 0) return true;
  if (env->DosSeek(h, pos, 0) < 0) return true;
  return pos == end;
}

bool FTOP(Handle h) { return Dos()->DosSeek(h, 0, 0) >= 0; }

bool FBOT(Handle h) { return Dos()->DosSeek(h, 0, 2) >= 0; }

int32_t FADVANCE(Handle h) {
  const LineSettings& settings = internal::Settings();
  char block[kReadBound];
  DosFiles* env = Dos();
  int32_t got = env->DosRead(h, block, internal::ReadSize(settings.max_line));
  if (got < 0) return -1;
  if (got == 0) return env->DosSeek(h, 0, 1);
  const char line_end = static_cast<char>(settings.line_end);
  int32_t i = 0;
  while (i < got && block[i] != line_end && block[i] != kCtrlZ) ++i;
  int32_t back = i < got ? got - i - 1 : 0;
  return env->DosSeek(h, -back, 1);
}

int32_t FLINECOUNT(Handle h) {
  const LineSettings& settings = internal::Settings();
  DosFiles* env = Dos();
  int32_t start = env->DosSeek(h, 0, 1);
  if (start < 0) return -1;
  const char line_end = static_cast<char>(settings.line_end);
  const int restart = internal::ReadSize(settings.max_line);
  char block[kCountBlock];
  int counter = restart;
  int32_t lines = 0;
  bool any = false;
  char last = 0;
  for (;;) {
    int32_t got = env->DosRead(h, block, kCountBlock);
    if (got < 0) return -1;
    if (got == 0) break;
    any = true;
    for (int32_t i = 0; i < got; ++i) {
      // The reader takes at most `restart` bytes per line, so a run that
      // long without a line end is a line of its own.
      if (--counter == 0 || block[i] == line_end) {
        ++lines;
        counter = restart;
      }
    }
    last = block[got - 1];
  }
  if (any && last != line_end) ++lines;
  if (env->DosSeek(h, start, 0) < 0) return -1;
  return lines;
}

bool FWRITEBYTE(Handle h, int byte) {
  char c = static_cast<char>(byte & 0xFF);
  return Dos()->DosWrite(h, &c, 1) == 1;
}

}  // namespace quorvel::linefile
