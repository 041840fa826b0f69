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
// Random files opened through a FaultEnv carry its faults with them and must
// not outlive it.
#pragma once

#include <cstdint>
#include <memory>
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
  // Disarms every fault.
  void Reset();

  // Calls seen since construction (failed ones included).
  int dos_writes() const { return write_.calls; }
  int dos_creates() const { return create_.calls; }
  int random_writes() const { return random_write_.calls; }

  Handle DosOpen(std::string_view name, int mode) override;
  Handle DosCreate(std::string_view name, int attribute) override;
  bool DosClose(Handle h) override;
  int32_t DosRead(Handle h, char* buf, int32_t n) override;
  int32_t DosWrite(Handle h, const char* buf, int32_t n) override;
  bool DosSetFileTime(Handle h, uint16_t date, uint16_t time) override;
  Status OpenRandom(std::string_view name, bool writable, std::unique_ptr<RandomFile>* out) override;
  Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) override;
  Status RenameFile(std::string_view from, std::string_view to) override;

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

  Countdown open_, create_, read_, write_, close_, set_time_, random_write_, rename_;
  int64_t disk_left_ = -1;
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
