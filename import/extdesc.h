// The writer of the extended description file QVEXT.TXT.
//
// One record per line: "?" NAME "?" first description, then a blank and the
// text of each continuation line, then CR LF. The writer only appends to
// the file. While a record is open the file ends in the record so far, a
// blank and LF (no CR); the next text overwrites that LF, and the record's
// end turns the blank and LF into CR LF. So after every operation the file
// is whole lines plus at most the one open record, and a run cut off while a
// record is open leaves it so. Each operation is one write (and one move of
// the position); a record's end may also be held back and written together
// with the next record's header (EndLater), which saves a write for every
// record when many are written. A run whose journal cuts QVEXT.TXT back to
// its last commit when the run dies (workarea/journal.h) may have the
// writes held (HoldWrites): the bytes then gather in memory and go out in
// one write when enough are held, on Flush and on Close; each such write
// leaves the file as the operations so far would have, so the above holds
// of it after every write. A write or seek that fails (a full disk)
// is noted (failed()); the protocol goes on with the next call, and the
// caller decides what the run does about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "platform/env.h"

namespace quorvel::import {

class ExtDescWriter {
 public:
  // Opens the file read-write and puts the position at its end. The handle,
  // or -1 when it cannot be opened (it is never created here).
  runtime::Handle Open(std::string_view name = dispatch::kExtTextFile);
  // Writes the header of a record; the record is open afterwards.
  void Begin(std::string_view name, std::string_view first_description);
  // Begin followed by Add(text), in one write.
  void Begin(std::string_view name, std::string_view first_description, std::string_view text);
  // Appends a blank and text to the open record.
  void Add(std::string_view text);
  // Ends the open record with CR LF; nothing when none is open.
  void End();
  // Ends the open record, but its CR LF goes out with the next record's
  // first write (one write for both) or at Flush or Close. Until then the
  // file still ends as if the record were open, which is also what a run cut
  // off there would leave. Nothing when no record is open.
  void EndLater();
  // From now on the writes are held until about bytes of them are
  // gathered (see above); 0 writes what is held and stops holding.
  void HoldWrites(size_t bytes);
  // Writes the CR LF that EndLater held back, if any, and whatever
  // HoldWrites holds: the file, and the handle's position at its end, are
  // then what the operations so far make them.
  void Flush();
  // Flushes, then closes the file (an open record is not ended here).
  void Close();

  bool DOINGEXT() const { return doingext_; }
  // A write or seek has failed since the file was opened: the file may now
  // hold a record cut short.
  bool failed() const { return failed_; }
  runtime::Handle handle() const { return handle_; }

 private:
  // Starts buf_ with a record's "?" (after a held-back CR LF, if any).
  void StartRecord();
  // Writes buf_ followed by the open record's blank and LF.
  void WriteOpen();
  // The file's last `back` bytes replaced by bytes: held, or written.
  void Put(size_t back, std::string_view bytes);
  // Writes what is held.
  void WriteHeld();
  runtime::Handle handle_ = runtime::kNoHandle;
  // Bytes held_at_ onwards as the file is to have them (the file's end
  // when none are held); where the handle's position is (-1: unknown).
  std::string held_;
  int64_t held_at_ = 0;
  int64_t position_ = -1;
  size_t hold_bytes_ = 0;  // 0: every operation writes at once
  size_t back_ = 0;        // bytes before buf_ that StartRecord replaces
  bool doingext_ = false;
  bool end_pending_ = false;  // EndLater's CR LF is not written yet
  bool failed_ = false;
  std::string buf_;  // reused: a record is written for every file added
};

}  // namespace quorvel::import
