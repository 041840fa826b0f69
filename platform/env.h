// Env: the one seam between this program and the operating system.
//
// Everything above the platform layer reaches files only through an Env,
// and each layer through the part of it that it needs: the table and index
// engine through a FileSystem (whole files by name, RandomFile), the
// line-file library through the DosFiles (handle services and DOS names),
// the command line through the CommandTail. Env combines the three.
// DefaultEnv() is the POSIX implementation; tests substitute an EnvWrapper
// that overrides single calls (fault injection: fail the Nth write,
// platform/fault_env.h) or the in-memory Env (platform/mem_env.h).
//
// Names are in DOS form: "\" and "/" both separate and empty components
// count for nothing ("C:\\x" is C:\x); "." and ".." work as on DOS and never
// climb above a drive's root. "X:" maps drive X to a host directory: C: is
// "/" unless QUORVEL_DRIVE_C names another directory, other letters exist
// only through QUORVEL_DRIVE_X. A name on an unmapped drive fails like an
// invalid drive on DOS, and the first such failure of each drive writes one
// line to stderr naming the variable to set (the only output of the platform
// layer). "X:name" is relative to the current directory when that lies
// on drive X, else to X's root. A name without a drive is relative to the
// current directory, or on C: when it starts with a separator. A component
// that does not exist as written is matched against the directory's entries
// ignoring ASCII case; each directory is listed once per Env and the listing
// is kept up to date with what this Env creates, renames and deletes there.
//
// The DOS read-only attribute is a file with no write permission bit for
// anyone. It is checked here, not left to the kernel, so root gets the DOS
// answer too: such a file cannot be opened for writing, created over or
// deleted through the DOS services.
//
// Single-threaded, like the program: the POSIX Env leaves only the end of a
// close (DosCloseBehind, DosForgetCache), writes behind (DosWriteBehind) and
// the pieces of a count (DosCountByte) to threads of its own, which touch
// nothing but the descriptor they work on and what they were handed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"

namespace quorvel::runtime {

// A DOS file handle: 16-bit, -1 means "no file" (a failed open or create).
using Handle = int16_t;
inline constexpr Handle kNoHandle = -1;

// DOS access byte: the low bits select the access (0 read, 1 write, 2 read and
// write); the sharing bits (16, 32, 48, 64) and 128 (not inherited) are accepted.
inline constexpr int kAccessMask = 0x07;
inline constexpr int kReadOnlyAccess = 0;
inline constexpr int kWriteOnlyAccess = 1;
inline constexpr int kReadWriteAccess = 2;
inline constexpr int kDenyNone = 64;
// DOS attribute bit 0: read-only. Kept on disk as "no write permission bit for
// anyone"; opening such a file for writing fails even for root.
inline constexpr int kReadOnlyAttribute = 1;

// A whole file addressed by byte offsets; what the table engine reads and writes.
class RandomFile {
 public:
  virtual ~RandomFile() = default;
  // Reads up to n bytes at offset; *got is what was read (short at end of file).
  virtual Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) = 0;
  virtual Status WriteAt(uint64_t offset, const char* buf, size_t n) = 0;
  // The pieces one after another from offset, as one write: pages that lie
  // apart in memory go out without being gathered first where the system
  // writes from several buffers at once (the default gathers them and
  // calls WriteAt).
  virtual Status WriteAtv(uint64_t offset, const std::vector<std::string_view>& pieces) {
    std::string all;
    for (std::string_view p : pieces) all += p;
    return WriteAt(offset, all.data(), all.size());
  }
  virtual Status Size(uint64_t* size) = 0;
  virtual Status Truncate(uint64_t size) = 0;
  virtual Status Sync() = 0;
  // Asks for the range to be written to disk now, without waiting, so that a
  // later Sync has less to wait for. Only a hint: the default does nothing.
  virtual Status StartWriteback(uint64_t offset, uint64_t n) {
    (void)offset;
    (void)n;
    return Status::OK();
  }
  virtual Status Close() = 0;
  // The name the file was opened by, for messages.
  virtual const std::string& name() const = 0;
};

// One entry of a directory listing (Env::ListFiles).
struct DirFile {
  std::string name;  // as on disk
  int64_t size = 0;
  int year = 0, month = 0, day = 0;  // modification date, local time
};

// An exclusive lock on a file (Env::LockFile). Held until it is destroyed;
// the kernel lets go of it when the process ends in any way, so a run that
// dies leaves no lock behind.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Whole files by name: what the table and index engine needs (names in DOS
// form too). Opening a read-only file writable, or creating over one, fails
// like the DOS calls.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when a file (not a directory) exists under the name.
  virtual bool FileExists(std::string_view dos_name) = 0;
  virtual Status OpenRandom(std::string_view name, bool writable,
                            std::unique_ptr<RandomFile>* out) = 0;
  // Creates (or truncates) a file for writing, e.g. a temporary file beside a target.
  virtual Status CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) = 0;
  // Atomic replace of `to` by `from` (rename(2)), then the directory is synced.
  virtual Status RenameFile(std::string_view from, std::string_view to) = 0;
  // RenameFile without the directory sync, for a run that renames many files
  // into one directory and then syncs it once with SyncDirectoryOf. The
  // default is RenameFile (a wrapper's faults apply to it).
  virtual Status RenameFileUnsynced(std::string_view from, std::string_view to) {
    return RenameFile(from, to);
  }
  // Syncs the directory that holds the file name, so the renames into it are
  // on disk. The default has nothing to sync.
  virtual void SyncDirectoryOf(std::string_view name) { (void)name; }
  virtual Status RemoveFile(std::string_view name) = 0;
  // A file for a run's own scratch data, with no name, in the system's
  // directory for temporary files ($TMPDIR, else /tmp): it goes when it is
  // closed or the process ends. For data too large for memory where the
  // board's own directory takes no file. The default has no such directory.
  virtual Status CreateScratchFile(std::unique_ptr<RandomFile>* out) {
    (void)out;
    return Status::IOError("no directory for temporary files");
  }
};

// The program's arguments: what DOS kept as the command tail.
class CommandTail {
 public:
  virtual ~CommandTail() = default;
  // The program's arguments (argv[1..]) as given at start-up.
  virtual std::vector<std::string> ProgramArguments() = 0;
};

// The DOS handle services and the DOS view of names and directories: what
// the line-file library is built on.
class DosFiles {
 public:
  virtual ~DosFiles() = default;

  // ---- DOS handle services (int 21h over POSIX). Failure values: -1 / false.
  // Handles are 5 and up, the lowest free first. Positions are 32-bit: a
  // seek before 0 or beyond 2^31 - 1 fails and leaves the position alone.
  // Opens an existing regular file; mode is the DOS access byte (access 0, 1
  // or 2 in its low bits, anything else fails; sharing bits accepted).
  virtual Handle DosOpen(std::string_view name, int mode) = 0;
  // Creates or truncates; attribute bit 0 makes a read-only file (the handle
  // itself is still read-write). A new file takes the existing name when one
  // matches ignoring case, else the name as given. Fails over an existing
  // read-only file or a directory.
  virtual Handle DosCreate(std::string_view name, int attribute) = 0;
  virtual bool DosClose(Handle h) = 0;
  // Bytes read (0 at end of file), -1 on error (also on a write-only handle).
  virtual int32_t DosRead(Handle h, char* buf, int32_t n) = 0;
  // Bytes written (short, down to 0, when the disk is full), -1 on error (also
  // on a read-only handle). n = 0 writes nothing and returns 0.
  virtual int32_t DosWrite(Handle h, const char* buf, int32_t n) = 0;
  // origin 0 start, 1 current, 2 end; returns the new position or -1.
  virtual int32_t DosSeek(Handle h, int32_t offset, int origin) = 0;
  virtual bool DosDelete(std::string_view name) = 0;
  // Modification time as DOS date and time words (local time, 2-second
  // resolution; date word 0 for times outside 1980..2107). Setting date word
  // 0 ("no date") stores a time before 1980, which reads back as date word 0;
  // any other date with month or day 0, month above 12 or a time beyond
  // 23:59:58 is refused.
  virtual bool DosGetFileTime(Handle h, uint16_t* date, uint16_t* time) = 0;
  virtual bool DosSetFileTime(Handle h, uint16_t date, uint16_t time) = 0;

  // ---- Streaming whole files (the squeeze). Each has a default, so an Env
  // that does not know them still works, only more slowly.
  // Copies up to n bytes from from's position to to's position and moves
  // both on by the count. Returns the count: short at the end of from or
  // when the disk is full (down to 0), -1 on error. The default reads and
  // writes through DosRead and DosWrite of this Env, in blocks of 64 KB.
  virtual int32_t DosCopy(Handle from, Handle to, int32_t n);
  // Counts the bytes equal to c from the handle's position to the end of
  // the file, where the position is then left; *after_last is the number of
  // bytes after the last one counted (all that were read when there is
  // none). -1 on a read error. The default reads through DosRead; the POSIX
  // Env reads pieces of a big file on several threads at once.
  virtual int64_t DosCountByte(Handle h, char c, int64_t* after_last);
  // Writes the n bytes at the handle's position and moves it on by n, as
  // DosWrite does, but the write may still be under way when the call
  // returns: the bytes must stay as they are until DosWaitWrites says that
  // at most max_pending of these writes are still to come. With writeback
  // each block is handed to the disk once written (DosStartWriteback). Any
  // other call on the handle first waits for all of them. False when this
  // or an earlier write behind on the handle failed or came up short (the
  // disk is full). The default writes at once through DosWrite, so that a
  // wrapper's faults apply.
  virtual bool DosWriteBehind(Handle h, const char* data, int32_t n, bool writeback);
  // False when one of the writes behind failed.
  virtual bool DosWaitWrites(Handle h, int max_pending) {
    (void)h;
    (void)max_pending;
    return true;
  }
  // Starts reading up to n bytes into buf on a thread of the Env's own: at
  // the handle's position for the first read under way, right after the
  // bytes asked for by the one before for the others. buf must stay
  // untouched until DosWaitRead has given this read's count, and nothing
  // else may read or move the handle meanwhile. False when the Env does not
  // read ahead (the default; nothing was started): read with DosRead.
  virtual bool DosReadAhead(Handle h, char* buf, int32_t n) {
    (void)h;
    (void)buf;
    (void)n;
    return false;
  }
  // Waits for the oldest read ahead and gives its count, as DosRead would
  // have (short, then 0, at the end of the file; -1 on an error or when none
  // was started); the position moves on by it.
  virtual int32_t DosWaitRead(Handle h) {
    (void)h;
    return -1;
  }
  // Cuts the file at the handle's position (DOS: a write of 0 bytes). False
  // when it could not; the default cannot.
  virtual bool DosTruncate(Handle h) {
    (void)h;
    return false;
  }
  // True when the named file may be written over in place and renamed to
  // stand in for a new file replacing like's: a regular file of its own (not
  // a link, one name only), not read-only, on like's disk, with like's owner
  // and group, which this process may give like's permission bits. Writing
  // over a file that is already on disk spares the file system the new
  // blocks, and freeing the old ones. The default says false (not forwarded
  // by EnvWrapper either, nor is DosTruncate: a wrapper sees new files).
  virtual bool MayWriteOver(std::string_view name, Handle like) {
    (void)name;
    (void)like;
    return false;
  }
  // Starts writing the n bytes from offset of the handle's file to disk and
  // does not wait for them, so that a later DosCommit has little left to do.
  // Only a hint; the default does nothing.
  virtual void DosStartWriteback(Handle h, int32_t offset, int32_t n) {
    (void)h;
    (void)offset;
    (void)n;
  }
  // Closes the handle as DosClose does (the handle is free again at once),
  // but the rest of the close may go on in the background: when the handle
  // held the last reference to a file that has been deleted or renamed over,
  // the file system then frees the file's space, which for a big file on a
  // disk that discards freed blocks takes about as long as copying it. The
  // process does not end before that is done. For a file that was only read:
  // the result says whether the handle was open, not how the close went.
  // The default is DosClose.
  virtual bool DosCloseBehind(Handle h) { return DosClose(h); }
  // Drops the file's cached pages (the file itself is not changed): a big
  // file that is read once and then replaced costs less to free while the
  // disk is busy elsewhere. Only a hint, which may be acted on in the
  // background after the call returns (the handle may be closed meanwhile);
  // the default does nothing.
  virtual void DosForgetCache(Handle h) { (void)h; }
  // Flushes the file's data, and what is needed to read it back, to disk
  // (DOS "commit file"). False on an I/O error. The default has nothing to
  // flush and says true.
  virtual bool DosCommit(Handle h) {
    (void)h;
    return true;
  }
  // Gives to the permission bits (and, where allowed, the owner and group)
  // of from's file: a file written anew to replace another keeps what the
  // rest of the board relies on to reach it. False when the bits could not
  // be set; the default does nothing and says true.
  virtual bool CopyFileMode(Handle from, Handle to) {
    (void)from;
    (void)to;
    return true;
  }

  // ---- Names and directories.
  // The host path for a DOS name (existing components found ignoring case).
  // False on an unmapped drive.
  virtual bool MapPath(std::string_view dos_name, std::string* host_path) = 0;
  // True when both names are the same directory on disk (device and inode).
  virtual bool SameDirectory(std::string_view a, std::string_view b) = 0;
  // True when both names are one regular file on disk (device and inode), so
  // that a copy of a onto b would destroy a. An Env that cannot tell says false.
  virtual bool SameFile(std::string_view a, std::string_view b) {
    (void)a;
    (void)b;
    return false;
  }
  // Current directory with the drive letter whose mapping contains it (longest
  // mapping wins, then the earlier letter): "C:\srv\bbs", "C:\" at the root;
  // case kept. drive 0 = the default drive ("" when the current directory lies
  // on no mapped drive). A letter (either case) gives the current directory
  // when it lies on that drive, else that drive's root ("D:\"); "" when the
  // drive is unmapped or its directory does not exist.
  virtual std::string CurrentDirectory(char drive) = 0;
  // The regular files of a directory (symbolic links count as what they
  // point to), as on disk, in no set order, appended to *out. False when the
  // directory cannot be mapped or read; the default knows no directories.
  virtual bool ListFiles(std::string_view dos_dir, std::vector<DirFile>* out) {
    (void)dos_dir;
    (void)out;
    return false;
  }
  // The same files handed to visit one at a time as the directory is read,
  // so that a caller need not hold the whole listing (the file is valid
  // only during the call). False when the directory cannot be mapped or
  // read; the default visits what ListFiles gives.
  virtual bool VisitFiles(std::string_view dos_dir, const std::function<void(const DirFile&)>& visit);

  // ---- One process at a time.
  // Takes an exclusive lock on the named file (created empty when missing;
  // it stays, only the lock goes), waiting up to wait_ms milliseconds while
  // another process holds it. *held_elsewhere is true when it was still
  // held after that; the status is then IOError. The default, for Envs that
  // no other process shares, always succeeds.
  virtual Status LockFile(std::string_view name, int wait_ms, bool* held_elsewhere,
                          std::unique_ptr<FileLock>* out);
};

// The whole seam: one object serves every layer, each seeing its part.
class Env : public FileSystem, public DosFiles, public CommandTail {};

// The process-wide Env (POSIX unless a test installed another).
Env* DefaultEnv();
// Installs env as the process-wide Env; nullptr restores the POSIX one.
void SetDefaultEnv(Env* env);
// Records argv[1..] for ProgramArguments() of the POSIX Env.
void SetProgramArguments(int argc, char** argv);
// The process's POSIX Env (what DefaultEnv() is unless a test replaced it).
Env* PosixEnv();
// A separate POSIX Env with its own handle table, directory listings and
// "drive not mapped" notices; for tests that need a fresh run's state.
// Only one Env should hold a given file open for writing at a time.
std::unique_ptr<Env> NewPosixEnv();

// Forwards every call to a target Env; tests derive from it to override one call.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }
  Handle DosOpen(std::string_view n, int m) override { return target_->DosOpen(n, m); }
  Handle DosCreate(std::string_view n, int a) override { return target_->DosCreate(n, a); }
  bool DosClose(Handle h) override { return target_->DosClose(h); }
  int32_t DosRead(Handle h, char* b, int32_t n) override { return target_->DosRead(h, b, n); }
  int32_t DosWrite(Handle h, const char* b, int32_t n) override { return target_->DosWrite(h, b, n); }
  int32_t DosSeek(Handle h, int32_t o, int w) override { return target_->DosSeek(h, o, w); }
  bool DosDelete(std::string_view n) override { return target_->DosDelete(n); }
  bool DosGetFileTime(Handle h, uint16_t* d, uint16_t* t) override { return target_->DosGetFileTime(h, d, t); }
  bool DosSetFileTime(Handle h, uint16_t d, uint16_t t) override { return target_->DosSetFileTime(h, d, t); }
  // DosCopy is not forwarded: the default copy goes through this wrapper's
  // DosRead and DosWrite, so a wrapper that overrides them (faults, a disk
  // that fills up) sees every byte of the copy; nor are DosCountByte and
  // DosWriteBehind, for the same reason, nor DosReadAhead (the caller then
  // reads through DosRead). Nor is DosCloseBehind: it is this wrapper's
  // DosClose.
  void DosStartWriteback(Handle h, int32_t o, int32_t n) override { target_->DosStartWriteback(h, o, n); }
  void DosForgetCache(Handle h) override { target_->DosForgetCache(h); }
  bool DosCommit(Handle h) override { return target_->DosCommit(h); }
  bool CopyFileMode(Handle f, Handle t) override { return target_->CopyFileMode(f, t); }
  bool MapPath(std::string_view n, std::string* p) override { return target_->MapPath(n, p); }
  bool FileExists(std::string_view n) override { return target_->FileExists(n); }
  bool SameDirectory(std::string_view a, std::string_view b) override { return target_->SameDirectory(a, b); }
  bool SameFile(std::string_view a, std::string_view b) override { return target_->SameFile(a, b); }
  std::string CurrentDirectory(char d) override { return target_->CurrentDirectory(d); }
  bool ListFiles(std::string_view d, std::vector<DirFile>* o) override { return target_->ListFiles(d, o); }
  bool VisitFiles(std::string_view d, const std::function<void(const DirFile&)>& v) override {
    return target_->VisitFiles(d, v);
  }
  Status OpenRandom(std::string_view n, bool w, std::unique_ptr<RandomFile>* o) override {
    return target_->OpenRandom(n, w, o);
  }
  Status CreateRandom(std::string_view n, std::unique_ptr<RandomFile>* o) override {
    return target_->CreateRandom(n, o);
  }
  Status RenameFile(std::string_view f, std::string_view t) override { return target_->RenameFile(f, t); }
  void SyncDirectoryOf(std::string_view n) override { target_->SyncDirectoryOf(n); }
  Status RemoveFile(std::string_view n) override { return target_->RemoveFile(n); }
  Status CreateScratchFile(std::unique_ptr<RandomFile>* o) override { return target_->CreateScratchFile(o); }
  std::vector<std::string> ProgramArguments() override { return target_->ProgramArguments(); }
  Status LockFile(std::string_view n, int w, bool* h, std::unique_ptr<FileLock>* o) override {
    return target_->LockFile(n, w, h, o);
  }

 private:
  Env* target_;
};

}  // namespace quorvel::runtime
