// The line-file library: the program's own file, line, command-line and
// screen-output functions, called by the commands like built-in functions.
//
// Each is a thin layer over one DOS service of the Env (platform/env.h).
// Nothing is buffered between calls: a handle is the DOS handle and the
// position its file pointer, so every function here can be mixed on one
// handle. No function prints or stops the program; failure is a value:
// -1 for handles, positions and sizes, 0 for counts, false, or "".
// Bytes pass unchanged (code page 437 text, NUL and Ctrl-Z as described).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace quorvel::linefile {

using runtime::Handle;

// ---- Handle functions.
// mode: the DOS access and sharing byte. The default 2 opens read-write and
// so fails on a read-only file.
Handle FOPEN(std::string_view name, int mode = 2);
// Creates, or cuts an existing file to 0; opened read-write. -1 on failure.
Handle FCREATE(std::string_view name, int attribute = 0);
bool FCLOSE(Handle h);
// Reads up to count bytes into the first characters of *buffer, in place
// (never more than buffer->size(): the buffer is not grown). Bytes read; 0 at
// end of file or on failure.
int32_t FREAD(Handle h, std::string* buffer, int32_t count);
// Writes the first count bytes of text (count < 0 or beyond its end: all of
// it). Bytes written (short when the disk is full); 0 for a count of 0 (no
// call made) or on failure.
int32_t FWRITE(Handle h, std::string_view text, int32_t count = -1);
// origin 0 start, 1 current, 2 end. New position or -1.
int32_t FSEEK(Handle h, int32_t offset, int origin = 0);
int32_t FTELL(Handle h);
bool FERASE(std::string_view name);
// Size opened read-only, deny none; -1 when it cannot be opened.
int32_t FILESIZE(std::string_view name);
// " 3-05-93" / "12-25-01": month (leading zero as a blank), day, year; ""
// when the file cannot be opened or its DOS date is 0.
std::string FGETDATE(std::string_view name);
// Copies source into a new target (created with attribute 0) in blocks of
// 4096 bytes; the target keeps the source's DOS date and time. Never leaves
// a partial target: any failure after the target was created deletes it.
// Bytes copied or -1; -1 without touching anything when target is source.
int32_t FCOPY(std::string_view source, std::string_view target);

// ---- Line functions. Line end LF (CR dropped), maximum line length 255,
// one read of a line taking at most 2048 bytes.
inline constexpr int kLineEnd = 10;
inline constexpr int kMaxLine = 255;
inline constexpr int kReadBound = 2048;
// The library's two line settings, kept for the whole run: the byte that
// ends a line for FREADLINE, FADVANCE and FLINECOUNT, and the most bytes
// (line end included) one read of a line takes; a longer line comes back in
// pieces. The program never changes them; tests may.
struct LineSettings {
  int line_end = kLineEnd;
  int max_line = kMaxLine;  // values below 1 count as 1
};
LineSettings GetLineSettings();
void SetLineSettings(LineSettings settings);
// The next line (NUL read as blank, CR and LF dropped, Ctrl-Z kept); "" at
// end of file or on failure. One read of min(max, 2048) bytes, then the
// position moves back to just after the line end. max < 0: the setting;
// 0 reads nothing. The setting is the same after the call.
std::string FREADLINE(Handle h, int max = -1);
// text up to its first NUL, then CR LF, in one write; true when all written.
bool FWRITELINE(Handle h, std::string_view text);
// count bytes as text up to the first NUL; the position advances by all read.
// A count below 1 reads nothing; above 32767 it reads 32767.
std::string FREADSTR(Handle h, int32_t count);
// True at end of file, and when the position cannot be established (an
// invalid handle); false before the end and also beyond it.
bool FEOF(Handle h);
bool FTOP(Handle h);
bool FBOT(Handle h);
// Skips one line (ending at LF or Ctrl-Z); new position or -1.
int32_t FADVANCE(Handle h);
// Lines from the current position to the end (position unchanged); -1. A
// line is also counted each time the maximum line length passes without a
// line end, so a last line whose length is a multiple of it counts once more.
int32_t FLINECOUNT(Handle h);
bool FWRITEBYTE(Handle h, int byte);

// ---- Command line and current directory.
// argv joined by blanks as DOS passes its command tail: at most 127
// characters, leading blanks and tabs removed. Filled once per run.
std::string COMMAND();
// "C:\BBS", "C:\" at the root; drive: only its first non-blank character
// counts, a letter selects that drive; "" on failure.
std::string CURDIR(std::string_view drive = {});
// dir and name with one "\" between them: none is added when dir is empty
// or already ends in "\", "/" or ":" (CURDIR() at a drive's root is "C:\").
std::string JoinPath(std::string_view dir, std::string_view name);

// ---- Character search and direct screen output.
// Position from 1 of the last occurrence of needle's first character in
// text (the terminating zero compared first: an empty needle gives n + 1);
// 0 when none or text is empty.
int ATLAST(std::string_view needle, std::string_view text);
// Position from 1 of the count-th occurrence; 0 when fewer, count <= 0, or
// needle empty. The scan stops at a zero byte.
int ATNEXT(std::string_view needle, std::string_view text, int count);
// Writes text into the console's cells at (row, col) without moving the
// cursor, running on into the next row and stopping at the last cell.
// attr < 0 is the default 7; only the low 8 bits count otherwise. The width
// forms write exactly width cells (cut or blank-filled); start (from 1) picks
// where in text to begin.
void PRINT(int row, int col, std::string_view text);
void PRINT(int row, int col, std::string_view text, int attr);
void PRINT(int row, int col, std::string_view text, int attr, int width);
void PRINT(int row, int col, std::string_view text, int attr, int width, int start);

// Test support: resets the filled-once state (command tail) and the line
// settings.
void ResetLineFileState();

}  // namespace quorvel::linefile
