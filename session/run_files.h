// Temporary files of the run and the summary it leaves for cron mail.
//
// Temporary files: a command registers each one it creates (by its host
// path, so that a signal handler can remove it without the Env) and forgets
// it once it is renamed into place or removed. Whatever is still registered
// is removed by RemoveTempFiles, which program end and the signal handlers
// call; it only unlinks, so it is safe inside a signal handler.
//
// Summary: lines a command adds about what it did and what went wrong (by
// name). When standard output is not a terminal, program end prints them
// after the final screen; on a terminal they are not shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::runtime {

// Registers host_path; returns its slot for ForgetTempFile (-1 when the
// table of slots is full: the file is then not removed on a signal).
int RegisterTempFile(std::string_view host_path);
void ForgetTempFile(int slot);
// Removes every registered file (async-signal-safe) and forgets them.
void RemoveTempFiles();

// Registers the temporary file a DOS name stands for while the object
// lives (a name on no mapped drive is not registered). Forget() ends the
// registration early: once the file was renamed into place or removed.
class ScopedTempFile {
 public:
  explicit ScopedTempFile(std::string_view dos_name);
  ~ScopedTempFile() { Forget(); }
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;
  void Forget();

 private:
  int slot_ = -1;
};

void AddSummaryLine(std::string line);
const std::vector<std::string>& SummaryLines();
void ClearSummary();  // tests

}  // namespace quorvel::runtime
