// FaultEnv: an Env for tests that makes chosen calls fail, to show that the
// code above it never reports a failure as success and never leaves damaged
// or partial files behind.
//
// Every fault is a countdown armed by a Fail...(nth) call: the nth call of
// that kind from then on (1 = the very next one) fails, once; 0 disarms it.
// Disk full is a byte budget shared by DosWrite and RandomFile::WriteAt.
// Everything else is forwarded to the target Env (by default the POSIX Env).
//
//   runtime::FaultEnv fault;
//   runtime::ScopedDefaultEnv use(&fault);
//   fault.FailDosWrite(3);          // the third DosWrite returns -1
//   fault.DiskFullAfter(100);       // then 100 more bytes fit on the disk
//
// Crashes: CrashAfterChanges(k) lets k more changes to files through (a
// write, a truncation, a create, a rename, a removal) and silently drops
// every change after them, each reported done, as though the process had
// died right after the kth: what it does from then on never reaches the
// disk. PowerLoss() goes further and also takes back what the disk had not
// been told to keep: every file changed since the crash was armed gets back
// the bytes it had at its last sync (or before its first change), a file
// created and never synced is gone, and a removal comes undone. Renames
// count as kept (RenameFile syncs the directory).
//
// Random files opened through a FaultEnv carry its faults with them and must
// not outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace quorvel::runtime {

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env* target = PosixEnv());

  // The nth DosOpen / DosCreate returns -1 without touching the disk.
  void FailDosOpen(int nth) { open_.Arm(nth); }
  void FailDosCreate(int nth) { create_.Arm(nth); }
  // The nth DosRead / DosWrite returns -1 without transferring anything.
  void FailDosRead(int nth) { read_.Arm(nth); }
  void FailDosWrite(int nth) { write_.Arm(nth); }
  // The nth DosClose closes the file but returns false (a late write error).
  void FailDosClose(int nth) { close_.Arm(nth); }
  // The nth DosSetFileTime returns false and leaves the time alone.
  void FailDosSetFileTime(int nth) { set_time_.Arm(nth); }
  // The nth RandomFile::WriteAt of a file opened here fails with an I/O error
  // and writes nothing.
  void FailRandomWrite(int nth) { random_write_.Arm(nth); }
  // The nth RenameFile fails with an I/O error and renames nothing.
  void FailRename(int nth) { rename_.Arm(nth); }
  // From now on, only `bytes` more bytes fit on the disk: a DosWrite that does
  // not fit writes what fits and returns that short count (0 when full); a
  // WriteAt that does not fit writes what fits and fails. -1 = no limit.
  void DiskFullAfter(int64_t bytes) { disk_left_ = bytes; }
  // Disarms every fault (an armed crash too; files stay as they are).
  void Reset();

  // Lets k more changes through and drops the rest (k >= 1); also starts
  // keeping what PowerLoss needs. 0 disarms.
  void CrashAfterChanges(int k);
  // Changes seen since the crash was armed (dropped ones included).
  int changes() const { return changes_; }
  bool crashed() const { return crash_armed_ && changes_ > crash_after_; }
  // Syncs still count for PowerLoss but do not wait for the disk (crash
  // trials run many whole runs).
  void SkipDiskSyncs(bool skip) { skip_syncs_ = skip; }
  bool skips_disk_syncs() const { return skip_syncs_; }
  // Puts the files back as a power loss at the crash would leave them.
  // Call once the crashed run is over; the crash stays armed.
  void PowerLoss();

  // Calls seen since construction (failed ones included).
  int dos_writes() const { return write_.calls; }
  int dos_creates() const { return create_.calls; }
  int random_writes() const { return random_write_.calls; }
  // Bytes offered to DosWrite and RandomFile::WriteAt (those that did not
  // fit included).
  int64_t bytes_offered() const { return bytes_offered_; }

  Handle DosOpen(std::string_view name, int mode) override;
  Handle DosCreate(std::string_view name, int attribute) override;
  bool DosClose(Handle h) override;
  int32_t DosRead(Handle h, char* buf, int32_t n) override;
  int32_t DosWrite(Handle h, const char* buf, int32_t n) override;
  bool DosSetFileTime(Handle h, uint16_t date, uint16_t time) override;
  bool DosDelete(std::string_view name) override;
  bool DosCommit(Handle h) override;
  Status OpenRandom(std::string_view name, bool writable, std::unique_ptr<RandomFile>* out) override;
  Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) override;
  Status RenameFile(std::string_view from, std::string_view to) override;
  Status RemoveFile(std::string_view name) override;

 private:
  class FaultFile;
  struct Countdown {
    int left = 0;   // calls until the fault; 0 = disarmed
    int calls = 0;
    void Arm(int nth) { left = nth > 0 ? nth : 0; }
    bool Fires();   // counts one call; true when this call is to fail
  };
  // How many of n bytes fit on the disk; takes them from the budget.
  int64_t Take(int64_t n);
  // Counts one change to the file at host path; false when it is to be
  // dropped (the crash happened). Before a file's first change its bytes
  // are kept as what the disk holds of it.
  bool Change(const std::string& host_path);
  std::string HostPath(std::string_view name);
  void Synced(const std::string& host_path);  // the disk now holds its bytes
  static std::optional<std::string> Contents(const std::string& host_path);

  Countdown open_, create_, read_, write_, close_, set_time_, random_write_, rename_;
  int64_t disk_left_ = -1;
  int64_t bytes_offered_ = 0;
  bool crash_armed_ = false;
  bool skip_syncs_ = false;
  int crash_after_ = 0;
  int changes_ = 0;
  // Host path -> what a power loss leaves of it (nullopt: no file).
  std::map<std::string, std::optional<std::string>> durable_;
  std::map<Handle, std::string> handle_paths_;
};

// Installs env as the DefaultEnv for a scope and puts the previous one back.
class ScopedDefaultEnv {
 public:
  explicit ScopedDefaultEnv(Env* env) : previous_(DefaultEnv()) { SetDefaultEnv(env); }
  ~ScopedDefaultEnv() { SetDefaultEnv(previous_); }
  ScopedDefaultEnv(const ScopedDefaultEnv&) = delete;
  ScopedDefaultEnv& operator=(const ScopedDefaultEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace quorvel::runtime
