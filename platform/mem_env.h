// MemEnv: the whole Env in memory, for tests of the engine and the
// line-file library that are about what they write, not about POSIX.
//
// Files are byte strings under DOS names: "\" and "/" both separate, names
// match ignoring ASCII case, "." and ".." work and never climb above a
// drive's root, every drive letter exists, the current directory is C:\.
// There are no directories to create: a name's directory always exists.
// The DOS rules of the POSIX Env hold: handles are 5 and up, the lowest free
// first; positions are 32-bit; the read-only attribute refuses writes,
// creates over and deletes, also through the whole-file services; a file
// written through a handle takes the Env's current time (SetNow) unless its
// time was set by handle afterwards; bytes past the disk's room (SetDiskRoom)
// are not written (a short count); a countdown can make the Nth write fail.
// Single-threaded, like the program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace quorvel::runtime {

class MemEnv : public Env {
 public:
  MemEnv();
  ~MemEnv() override;

  // ---- For tests.
  // The file's bytes, created empty (and writable) when absent.
  std::string& bytes(std::string_view name);
  bool has(std::string_view name) const;
  void SetReadOnly(std::string_view name, bool read_only);
  bool IsReadOnly(std::string_view name) const;
  // The DOS date and time words files written from now on take.
  void SetNow(uint16_t date, uint16_t time);
  // The file's DOS date and time words (0, 0 for a missing file).
  void FileTime(std::string_view name, uint16_t* date, uint16_t* time) const;
  // The next n writes (handle or whole-file) succeed, the one after fails
  // (-1 from DosWrite, IOError from WriteAt); -1: never.
  void FailWriteAfter(int n) { writes_left_ = n; }
  int writes() const { return writes_; }
  // Bytes the disk holds in all; beyond that writes are short (DosWrite)
  // or fail (WriteAt). Default: no limit.
  void SetDiskRoom(uint64_t bytes) { room_ = bytes; }
  void SetProgramArguments(std::vector<std::string> args) { args_ = std::move(args); }
  // The file names, upper case with their drive ("C:\DIR\A.TXT").
  std::vector<std::string> FileNames() const;

  // ---- FileSystem.
  bool FileExists(std::string_view dos_name) override;
  Status OpenRandom(std::string_view name, bool writable,
                    std::unique_ptr<RandomFile>* out) override;
  Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) override;
  Status RenameFile(std::string_view from, std::string_view to) override;
  Status RemoveFile(std::string_view name) override;

  // ---- DosFiles.
  Handle DosOpen(std::string_view name, int mode) override;
  Handle DosCreate(std::string_view name, int attribute) override;
  bool DosClose(Handle h) override;
  int32_t DosRead(Handle h, char* buf, int32_t n) override;
  int32_t DosWrite(Handle h, const char* buf, int32_t n) override;
  int32_t DosSeek(Handle h, int32_t offset, int origin) override;
  bool DosDelete(std::string_view name) override;
  bool DosGetFileTime(Handle h, uint16_t* date, uint16_t* time) override;
  bool DosSetFileTime(Handle h, uint16_t date, uint16_t time) override;
  bool CopyFileMode(Handle from, Handle to) override;
  bool MapPath(std::string_view dos_name, std::string* host_path) override;
  bool SameDirectory(std::string_view a, std::string_view b) override;
  bool SameFile(std::string_view a, std::string_view b) override;
  std::string CurrentDirectory(char drive) override;

  // ---- CommandTail.
  std::vector<std::string> ProgramArguments() override { return args_; }

 private:
  struct File {
    std::string data;
    bool read_only = false;
    uint16_t date = 0, time = 0;
  };
  struct Open {
    std::shared_ptr<File> file;  // nullptr: a free handle
    int access = 0;
    int64_t pos = 0;
  };
  class Random;

  // "C:\DIR\NAME" for a DOS name.
  static std::string Key(std::string_view name);
  std::shared_ptr<File> Find(std::string_view name) const;
  Open* Lookup(Handle h);
  Handle Register(std::shared_ptr<File> file, int access);
  // Whether a write may take n more bytes; counts it.
  bool TakeWrite();
  uint64_t Used() const;
  // Writes n bytes at off (zeros fill a gap); how many fitted the disk.
  size_t Put(File* f, uint64_t off, const char* buf, size_t n);

  std::map<std::string, std::shared_ptr<File>> files_;
  std::vector<Open> handles_;
  std::vector<std::string> args_;
  uint16_t now_date_, now_time_;
  int writes_left_ = -1;
  int writes_ = 0;
  uint64_t room_ = UINT64_MAX;
};

}  // namespace quorvel::runtime
