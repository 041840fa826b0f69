// The extended description writer; see extdesc.h.
//
// Every operation replaces the last bytes of the file (none, the open
// record's LF, or its blank and LF) with new ones; what it writes is held
// in held_, from offset held_at_ on, until it is written in one seek and
// one write: at once, or, while writes are held, when enough are gathered.
// After a write the position is at the end of the file, just after the LF
// that follows an open record's trailing blank.
#include "import/extdesc.h"

#include <algorithm>
#include <string>

#include "linefile/linefile.h"

namespace quorvel::import {

using linefile::FBOT;
using linefile::FCLOSE;
using linefile::FOPEN;
using linefile::FSEEK;
using linefile::FTELL;
using linefile::FWRITE;

runtime::Handle ExtDescWriter::Open(std::string_view name) {
  doingext_ = false;
  end_pending_ = false;
  failed_ = false;
  held_.clear();
  handle_ = FOPEN(name, 2);
  if (handle_ != runtime::kNoHandle) {
    FBOT(handle_);
    position_ = FTELL(handle_);
    held_at_ = position_ < 0 ? 0 : position_;
  }
  return handle_;
}

void ExtDescWriter::HoldWrites(size_t bytes) {
  if (bytes == 0) WriteHeld();
  hold_bytes_ = bytes;
  held_.reserve(bytes + 512);
}

void ExtDescWriter::WriteHeld() {
  if (held_.empty()) return;
  const int32_t at = static_cast<int32_t>(held_at_);
  if (position_ != held_at_ && FSEEK(handle_, at, 0) != at) failed_ = true;
  const int32_t n = static_cast<int32_t>(held_.size());
  if (FWRITE(handle_, held_) == n) {
    position_ = held_at_ + n;
  } else {
    failed_ = true;
    position_ = -1;
  }
  held_at_ += n;
  held_.clear();
}

void ExtDescWriter::Put(size_t back, std::string_view bytes) {
  const size_t cut = std::min(back, held_.size());
  held_.resize(held_.size() - cut);
  // The rest lies in the file already: the write starts that much earlier.
  const int64_t before = static_cast<int64_t>(back - cut);
  if (before > held_at_) {
    failed_ = true;  // no such bytes (a file that was not as the writer left it)
  } else {
    held_at_ -= before;
  }
  held_ += bytes;
  if (held_.size() >= hold_bytes_) WriteHeld();
}

void ExtDescWriter::WriteOpen() {
  buf_ += " \n";
  Put(back_, buf_);
  back_ = 0;
  doingext_ = true;
}

// A new record after EndLater: the held-back CR LF over the last record's
// blank and LF, then the new header, in one write.
void ExtDescWriter::StartRecord() {
  buf_.clear();
  back_ = 0;
  if (end_pending_) {
    back_ = 2;  // onto the trailing blank
    buf_.assign("\r\n");
    end_pending_ = false;
  }
  buf_ += '?';
}

void ExtDescWriter::Begin(std::string_view name, std::string_view first_description) {
  StartRecord();
  buf_ += name;
  buf_ += '?';
  buf_ += first_description;
  WriteOpen();
}

void ExtDescWriter::Begin(std::string_view name, std::string_view first_description,
                          std::string_view text) {
  StartRecord();
  buf_ += name;
  buf_ += '?';
  buf_ += first_description;
  buf_ += ' ';
  buf_ += text;
  WriteOpen();
}

void ExtDescWriter::Add(std::string_view text) {
  buf_.assign(text);
  back_ = 1;  // onto the LF: the blank before it separates
  WriteOpen();
}

void ExtDescWriter::End() {
  EndLater();
  Flush();
}

void ExtDescWriter::EndLater() {
  if (!doingext_) return;
  doingext_ = false;
  end_pending_ = true;
}

void ExtDescWriter::Flush() {
  if (end_pending_) {
    end_pending_ = false;
    Put(2, "\r\n");  // onto the trailing blank
  }
  WriteHeld();
}

void ExtDescWriter::Close() {
  Flush();
  if (handle_ != runtime::kNoHandle) FCLOSE(handle_);
  handle_ = runtime::kNoHandle;
}

}  // namespace quorvel::import
