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
// record when many are written. Write and seek results are not checked: the
// protocol goes on with the next call.
#pragma once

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
  // Writes the CR LF that EndLater held back, if any.
  void Flush();
  // Flushes, then closes the file (an open record is not ended here).
  void Close();

  bool DOINGEXT() const { return doingext_; }
  runtime::Handle handle() const { return handle_; }

 private:
  // Starts buf_ with a record's "?" (after a held-back CR LF, if any).
  void StartRecord();
  // Writes buf_ followed by the open record's blank and LF.
  void WriteOpen();
  runtime::Handle handle_ = runtime::kNoHandle;
  bool doingext_ = false;
  bool end_pending_ = false;  // EndLater's CR LF is not written yet
  std::string buf_;  // reused: a record is written for every file added
};

}  // namespace quorvel::import
