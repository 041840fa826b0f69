// One list file being written: under a temporary name beside it (the name
// and dispatch::kListTempSuffix), buffered in large blocks, and renamed over the old list
// only when complete (the caller syncs the directory once after its lists,
// Env::SyncDirectoryOf). A caller downloading the list meanwhile reads
// yesterday's whole list, and a run that fails or is killed leaves it as it
// was: the temporary file is registered with the run's temporary files, so
// program end and the signal handlers remove it.
//
// Lines are the line-file library's: the text up to its first NUL, then
// CR LF. Files of different names may be written on different threads,
// each through an Env of its own. A failure (create, write, sync, rename) is kept, not thrown: the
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
  explicit ListFile(runtime::Env* env);
  ~ListFile();  // an open file not committed is abandoned
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  // Starts the file `name` (a DOS name, as the list is named). An existing
  // list that is marked read-only is not replaced, as creating over it on
  // DOS would fail.
  void Create(std::string name);
  // The files from now on through env (a file started before is committed
  // or abandoned through it).
  void UseEnv(runtime::Env* env) { env_ = env; }
  // Full blocks written by one thread of the file's own, for the whole
  // file, while the next one fills (one in flight at a time; only that
  // thread touches the file meanwhile). A failure shows at a later block
  // or the commit.
  void WriteBehind(bool on) { behind_ = on; }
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
  // The next `bytes` of the lines ended with EndLine are dropped (written
  // already by other means); the count is the file's until Create.
  void DropNext(size_t bytes) { drop_ += bytes; }
  // Raw bytes (for lists whose lines are not CR LF text, or lines made
  // elsewhere with AppendLine).
  void Write(std::string_view bytes);
  // text as Line writes it, appended to *out: for lines built away from
  // the file (on another thread) and written later with Write.
  static void AppendLine(std::string_view text, std::string* out);
  // Ends a line begun at mark in *out (its text appended there) as EndLine
  // does in the file's own buffer.
  static void EndLineIn(std::string* out, size_t mark);

  // Flushes and renames the file into place; the first failure of the
  // file (OK when there was none, or when no file was started).
  runtime::Status Commit();

 private:
  class Writer;

  void Flush();
  // Waits for the blocks in flight; their failure becomes the file's.
  void Settle();
  runtime::Status WriteBlock(uint64_t at, const std::string& block);
  void Abandon();
  void ForgetOld();

  runtime::Env* env_;
  std::string name_;
  std::string temp_;
  std::unique_ptr<runtime::RandomFile> file_;
  runtime::Status status_;
  std::string buffer_;
  uint64_t offset_ = 0;
  size_t drop_ = 0;  // DropNext
  int temp_slot_ = -1;
  bool created_ = false;
  bool behind_ = false;
  std::unique_ptr<Writer> writer_;  // started at the first full block behind
};

}  // namespace quorvel::lists
