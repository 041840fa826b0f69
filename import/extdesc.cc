// The extended description writer; see extdesc.h.
//
// While a record is open the position stays at the end of the file, just
// after the LF that follows the record's trailing blank.
#include "import/extdesc.h"

#include <string>

#include "linefile/linefile.h"

namespace quorvel::import {

using linefile::FBOT;
using linefile::FCLOSE;
using linefile::FOPEN;
using linefile::FSEEK;
using linefile::FWRITE;

runtime::Handle ExtDescWriter::Open(std::string_view name) {
  doingext_ = false;
  end_pending_ = false;
  failed_ = false;
  handle_ = FOPEN(name, 2);
  if (handle_ != runtime::kNoHandle) FBOT(handle_);
  return handle_;
}

void ExtDescWriter::WriteOpen() {
  buf_ += " \n";
  if (FWRITE(handle_, buf_) != static_cast<int32_t>(buf_.size())) failed_ = true;
  doingext_ = true;
}

// A new record after EndLater: the held-back CR LF over the last record's
// blank and LF, then the new header, in one write.
void ExtDescWriter::StartRecord() {
  buf_.clear();
  if (end_pending_) {
    if (FSEEK(handle_, -2, 1) < 0) failed_ = true;  // onto the trailing blank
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
  if (FSEEK(handle_, -1, 1) < 0) failed_ = true;  // onto the LF: the blank before it separates
  buf_.assign(text);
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
  if (!end_pending_) return;
  if (FSEEK(handle_, -2, 1) < 0 || FWRITE(handle_, "\r\n") != 2) failed_ = true;  // onto the trailing blank
  end_pending_ = false;
}

void ExtDescWriter::Close() {
  Flush();
  if (handle_ != runtime::kNoHandle) FCLOSE(handle_);
  handle_ = runtime::kNoHandle;
}

}  // namespace quorvel::import
