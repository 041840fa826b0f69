// One list file being written: under a temporary name beside it (the name
// and dispatch::kListTempSuffix), buffered in large blocks, and renamed over the old list
// only when complete (the caller syncs the directory once after its lists,
// Env::SyncDirectoryOf). A caller downloading the list meanwhile reads
// yesterday's whole list, and a run that fails or is killed leaves it as it
// was: the temporary file is registered with the run's temporary files, so
// program end and the signal handlers remove it.
//
// Lines are the line-file library's: the text up to its first NUL, then
// CR LF. A failure (create, write, sync, rename) is kept, not thrown: the
// rest of the file's lines are dropped, Commit removes the temporary file
// and returns the failure, and the old list stays.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::lists {


class ListFile {
 public:
  explicit ListFile(runtime::Env* env) : env_(env) {}
  ~ListFile();  // an open file not committed is abandoned
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  // Starts the file `name` (a DOS name, as the list is named). An existing
  // list that is marked read-only is not replaced, as creating over it on
  // DOS would fail.
  void Create(std::string name);
  // The file was created (its later writes may still have failed).
  bool open() const { return created_; }
  // The name of the file started and not yet committed ("" when none).
  const std::string& name() const { return name_; }

  void Line(std::string_view text);
  // A line built in place: BeginLine gives the buffer the caller appends the
  // line's text to and *mark, where the line begins; EndLine(mark) makes it
  // a line as Line would (cut at its first NUL, CR LF). Between the two
  // nothing else may be written. Without a file the text is dropped.
  std::string* BeginLine(size_t* mark) {
    *mark = buffer_.size();
    return &buffer_;
  }
  void EndLine(size_t mark);
  // Raw bytes (for lists whose lines are not CR LF text).
  void Write(std::string_view bytes);

  // Flushes and renames the file into place; the first failure of the
  // file (OK when there was none, or when no file was started).
  runtime::Status Commit();

 private:
  void Flush();
  void Abandon();

  runtime::Env* env_;
  std::string name_;
  std::string temp_;
  std::unique_ptr<runtime::RandomFile> file_;
  runtime::Status status_;
  std::string buffer_;
  uint64_t offset_ = 0;
  int temp_slot_ = -1;
  bool created_ = false;
};

}  // namespace quorvel::lists
