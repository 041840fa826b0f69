// The in-memory Env; see mem_env.h.
#include "platform/mem_env.h"

#include <algorithm>
#include <cstring>

#include "basics/ascii.h"

namespace quorvel::runtime {

namespace {

// Keeps whole files as strings in files_, under the full upper-case path that Key builds, so
// different spellings of a DOS name reach the same file. Handles and Random objects share
// ownership of the file, so it lives on for them after a delete or rename. DosWrite and WriteAt
// both pass TakeWrite, which counts writes and can refuse them, and then Put, which applies the
// room limit and stamps the time. kMaxPosition bounds a handle's position, which DosSeek must
// return as an int32_t.
constexpr int64_t kMaxPosition = 0x7fffffff;
// Slot i of handles_ is handle i + 5; Lookup refuses lower numbers.
constexpr Handle kFirstHandle = 5;
// With 250 slots, handles run from 5 to 254.
constexpr size_t kMaxHandles = 250;

// 1993-03-05 12:00:00, a date every DOS program reads.
constexpr uint16_t kDefaultDate = ((1993 - 1980) << 9) | (3 << 5) | 5;
// A DOS time word holds the hour from bit 11 up, the minutes from bit 5 and the seconds, halved,
// below that.
constexpr uint16_t kDefaultTime = 12 << 11;

bool ValidDosTime(uint16_t date, uint16_t time) {
  // Date 0 means no date, and the time word is then not looked at.
  if (date == 0) return true;
  const int day = date & 31, month = (date >> 5) & 15;
  // A seconds field of 29 reads as 58; 30 and 31 would give 60 and 62, which the last test
  // refuses.
  const int sec = (time & 31) * 2, min = (time >> 5) & 63, hour = time >> 11;
  return day != 0 && month != 0 && month <= 12 && hour <= 23 && min <= 59 && sec <= 59;
}

}  // namespace

// An open random-access view of a File. A null file_ is the closed state, which turns later reads,
// writes and syncs into errors.
class MemEnv::Random final : public RandomFile {
 public:
  Random(MemEnv* env, std::shared_ptr<File> file, std::string name, bool writable)
      : env_(env), file_(std::move(file)), name_(std::move(name)), writable_(writable) {}
  Status ReadAt(uint64_t off, size_t n, char* buf, size_t* got) override {
    if (!file_) return Closed();
    const std::string& d = file_->data;
    *got = off >= d.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(n, d.size() - off));
    // With 10 bytes in the file, a read of 5 at offset 8 gets 2. At offset 10 or beyond it gets 0,
    // which is still OK.
    if (*got > 0) std::memcpy(buf, d.data() + off, *got);
    return Status::OK();
  }
  Status WriteAt(uint64_t off, const char* buf, size_t n) override {
    if (!file_) return Closed();
    if (!writable_) return Status::IOError(name_ + ": write: the file is open for reading only");
    // Asked only once the file is known to be open and writable, so calls refused above do not use
    // up a write.
    if (!env_->TakeWrite()) return Status::IOError(name_ + ": write failed");
    // Put may have stored a first part before the room ran out; those bytes stay although the call
    // fails.
    if (env_->Put(file_.get(), off, buf, n) < n) {
      return Status::IOError(name_ + ": write: no space left on device");
    }
    return Status::OK();
  }
  Status Size(uint64_t* size) override {
    if (!file_) return Closed();
    *size = file_->data.size();
    return Status::OK();
  }
  Status Truncate(uint64_t size) override {
    if (!file_) return Closed();
    file_->data.resize(static_cast<size_t>(size));
    return Status::OK();
  }
  Status Sync() override { return file_ ? Status::OK() : Closed(); }
  Status Close() override {
    // Drops only this object's share of the file. Closing a second time also returns OK.
    file_.reset();
    return Status::OK();
  }
  const std::string& name() const override { return name_; }

 private:
  Status Closed() const { return Status::IOError(name_ + ": file is closed"); }

  MemEnv* env_;
  std::shared_ptr<File> file_;
  std::string name_;
  bool writable_;
};

MemEnv::MemEnv() : now_date_(kDefaultDate), now_time_(kDefaultTime) {}
MemEnv::~MemEnv() = default;

std::string MemEnv::Key(std::string_view name) {
  char drive = 'C';
  if (name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0])) {
    drive = AsciiUpper(name[0]);
    name.remove_prefix(2);
  }
  // The current directory is the root of every drive.
  std::vector<std::string> parts;
  size_t i = 0;
  // i may equal name.size(), for an empty name or one ending in a slash; the part is then empty
  // and is skipped.
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && name[j] != '\\' && name[j] != '/') ++j;
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing to go up to, so the name stays there.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(AsciiUpperCopy(part));
    }
    i = j + 1;
  }
  std::string key(1, drive);
  key += ":";
  for (const std::string& p : parts) key += "\\" + p;
  // With no parts the loop above added no backslash, so the root would otherwise come out as C:
  // instead of C:\.
  if (parts.empty()) key += "\\";
  return key;
}

std::shared_ptr<MemEnv::File> MemEnv::Find(std::string_view name) const {
  auto it = files_.find(Key(name));
  return it == files_.end() ? nullptr : it->second;
}

// Makes the file if it is missing and hands out its data itself. Changes made through the
// reference pass neither TakeWrite nor Put, so they are not counted, limited or time-stamped.
std::string& MemEnv::bytes(std::string_view name) {
  auto& f = files_[Key(name)];
  if (!f) {
    f = std::make_shared<File>();
    f->date = now_date_;
    f->time = now_time_;
  }
  return f->data;
}

bool MemEnv::has(std::string_view name) const { return Find(name) != nullptr; }

void MemEnv::SetReadOnly(std::string_view name, bool read_only) {
  if (auto f = Find(name)) f->read_only = read_only;
}

bool MemEnv::IsReadOnly(std::string_view name) const {
  auto f = Find(name);
  return f && f->read_only;
}

void MemEnv::SetNow(uint16_t date, uint16_t time) {
  now_date_ = date;
  now_time_ = time;
}

void MemEnv::FileTime(std::string_view name, uint16_t* date, uint16_t* time) const {
  auto f = Find(name);
  *date = f ? f->date : 0;
  *time = f ? f->time : 0;
}

std::vector<std::string> MemEnv::FileNames() const {
  std::vector<std::string> out;
  for (const auto& [key, file] : files_) out.push_back(key);
  return out;
}

bool MemEnv::TakeWrite() {
  if (writes_left_ == 0) return false;
  // A negative writes_left_ means no limit and must not be counted down; a positive one falls to
  // 0, where writes start to fail.
  if (writes_left_ > 0) --writes_left_;
  ++writes_;
  return true;
}

uint64_t MemEnv::Used() const {
  uint64_t used = 0;
  // Goes by the files that still have a name, so a deleted file that is still open takes up no
  // room.
  for (const auto& [key, file] : files_) used += file->data.size();
  return used;
}

size_t MemEnv::Put(File* f, uint64_t off, const char* buf, size_t n) {
  std::string& d = f->data;
  const uint64_t end = off + n;
  // Only growth needs room, so overwriting within the old length works on a full disk. UINT64_MAX
  // means no limit.
  if (end > d.size() && room_ != UINT64_MAX) {
    const uint64_t used = Used();
    // The files can hold more than room_, for instance when filled through bytes(); the test keeps
    // the subtraction from wrapping round.
    const uint64_t free = room_ > used ? room_ - used : 0;
    const uint64_t grow = end - d.size();
    if (grow > free) {
      // What fits of the bytes beyond the old end (none of a gap's zeros).
      const uint64_t fit_end = d.size() + free;
      // With 10 bytes in the file and 4 free, 8 bytes at offset 8 give a fit_end of 14, so 6 are
      // written. At offset 20 fit_end lies before off, so nothing is written and the file does not
      // grow.
      n = fit_end > off ? static_cast<size_t>(fit_end - off) : 0;
      if (n == 0) return 0;
    }
  }
  // A write that starts past the end fills the gap with zeros.
  if (d.size() < off + n) d.resize(static_cast<size_t>(off + n), '\0');
  std::memcpy(d.data() + off, buf, n);
  f->date = now_date_;
  f->time = now_time_;
  return n;
}

// ---- FileSystem.

bool MemEnv::FileExists(std::string_view dos_name) { return has(dos_name); }

Status MemEnv::OpenRandom(std::string_view name, bool writable, std::unique_ptr<RandomFile>* out) {
  auto f = Find(name);
  if (!f) return Status::NotFound(std::string(name) + ": open: No such file or directory");
  if (writable && f->read_only)
    return Status::IOError(std::string(name) + ": open: the file is read-only");
  *out = std::make_unique<Random>(this, std::move(f), std::string(name), writable);
  return Status::OK();
}

Status MemEnv::CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) {
  auto& f = files_[Key(name)];
  if (f && f->read_only)
    return Status::IOError(std::string(name) + ": create: the file is read-only");
  if (!f) f = std::make_shared<File>();
  // Emptied in place, so whoever has the file open sees it empty too.
  f->data.clear();
  f->date = now_date_;
  f->time = now_time_;
  *out = std::make_unique<Random>(this, f, std::string(name), true);
  return Status::OK();
}

Status MemEnv::RenameFile(std::string_view from, std::string_view to) {
  auto it = files_.find(Key(from));
  if (it == files_.end()) {
    return Status::NotFound(std::string(from) + " -> " + std::string(to) +
                            ": rename: No such file or directory");
  }
  std::shared_ptr<File> f = it->second;
  // The old entry goes before the new one is set, so renaming a file to its own name keeps it. A
  // file already under the target name is replaced.
  files_.erase(it);
  files_[Key(to)] = std::move(f);
  return Status::OK();
}

Status MemEnv::RemoveFile(std::string_view name) {
  if (files_.erase(Key(name)) == 0) {
    return Status::NotFound(std::string(name) + ": remove: No such file or directory");
  }
  return Status::OK();
}

// ---- DosFiles.

MemEnv::Open* MemEnv::Lookup(Handle h) {
  // Tested before the subtraction, which could otherwise go negative and become a huge size_t.
  if (h < kFirstHandle) return nullptr;
  const size_t i = static_cast<size_t>(h - kFirstHandle);
  // A slot without a file is free, so a closed handle fails just as one never given out.
  if (i >= handles_.size() || !handles_[i].file) return nullptr;
  return &handles_[i];
}

// Gives out the lowest free slot: with 5 and 7 open and 6 closed, the next handle is 6. The
// position starts at 0.
Handle MemEnv::Register(std::shared_ptr<File> file, int access) {
  size_t i = 0;
  while (i < handles_.size() && handles_[i].file) ++i;
  if (i >= kMaxHandles) return kNoHandle;
  if (i == handles_.size()) handles_.emplace_back();
  handles_[i] = Open{std::move(file), access, 0};
  return static_cast<Handle>(kFirstHandle + static_cast<Handle>(i));
}

Handle MemEnv::DosOpen(std::string_view name, int mode) {
  const int access = mode & kAccessMask;
  if (access > kReadWriteAccess) return kNoHandle;
  auto f = Find(name);
  if (!f || (access != kReadOnlyAccess && f->read_only)) return kNoHandle;
  return Register(std::move(f), access);
}

Handle MemEnv::DosCreate(std::string_view name, int attribute) {
  auto& f = files_[Key(name)];
  if (f && f->read_only) return kNoHandle;
  if (!f) f = std::make_shared<File>();
  f->data.clear();
  // The handle returned below can write even to a read-only file, because DosWrite looks at the
  // handle's access and not at this flag.
  f->read_only = (attribute & kReadOnlyAttribute) != 0;
  f->date = now_date_;
  f->time = now_time_;
  return Register(f, kReadWriteAccess);
}

bool MemEnv::DosClose(Handle h) {
  Open* o = Lookup(h);
  if (o == nullptr) return false;
  o->file.reset();
  return true;
}

int32_t MemEnv::DosRead(Handle h, char* buf, int32_t n) {
  Open* o = Lookup(h);
  if (o == nullptr || o->access == kWriteOnlyAccess || n < 0) return -1;
  const std::string& d = o->file->data;
  const int64_t size = static_cast<int64_t>(d.size());
  // DosSeek allows a position past the end; the first test makes such a read return 0 and not a
  // negative count.
  const int32_t got =
      o->pos >= size ? 0 : static_cast<int32_t>(std::min<int64_t>(n, size - o->pos));
  if (got > 0) std::memcpy(buf, d.data() + o->pos, static_cast<size_t>(got));
  o->pos += got;
  return got;
}

int32_t MemEnv::DosWrite(Handle h, const char* buf, int32_t n) {
  Open* o = Lookup(h);
  if (o == nullptr || o->access == kReadOnlyAccess || n < 0) return -1;
  if (n == 0) return 0;
  if (!TakeWrite()) return -1;
  // Keeps the position within kMaxPosition: at 0x7ffffffe only one more byte is taken.
  if (n > kMaxPosition - o->pos) n = static_cast<int32_t>(kMaxPosition - o->pos);
  const size_t done =
      Put(o->file.get(), static_cast<uint64_t>(o->pos), buf, static_cast<size_t>(n));
  // Moves by what was stored and not by what was asked, so the position stays right after a short
  // write.
  o->pos += static_cast<int64_t>(done);
  return static_cast<int32_t>(done);
}

int32_t MemEnv::DosSeek(Handle h, int32_t offset, int origin) {
  Open* o = Lookup(h);
  if (o == nullptr) return -1;
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = o->pos;
      break;
    case 2:
      base = static_cast<int64_t>(o->file->data.size());
      break;
    default:
      return -1;
  }
  // The sum is made in 64 bits, so it can't overflow before the range check. A refused seek leaves
  // the position as it was, and one past the end does not grow the file.
  const int64_t pos = base + offset;
  if (pos < 0 || pos > kMaxPosition) return -1;
  o->pos = pos;
  return static_cast<int32_t>(pos);
}

bool MemEnv::DosDelete(std::string_view name) {
  auto it = files_.find(Key(name));
  // Unlike RemoveFile, this refuses a read-only file.
  if (it == files_.end() || it->second->read_only) return false;
  files_.erase(it);
  return true;
}

bool MemEnv::DosGetFileTime(Handle h, uint16_t* date, uint16_t* time) {
  Open* o = Lookup(h);
  if (o == nullptr) return false;
  *date = o->file->date;
  *time = o->file->time;
  return true;
}

bool MemEnv::DosSetFileTime(Handle h, uint16_t date, uint16_t time) {
  Open* o = Lookup(h);
  if (o == nullptr || !ValidDosTime(date, time)) return false;
  // "No date" reads back as date word 0, as a time before 1980 does on disk.
  o->file->date = date;
  o->file->time = date == 0 ? 0 : time;
  return true;
}

bool MemEnv::CopyFileMode(Handle from, Handle to) {
  Open* src = Lookup(from);
  Open* dst = Lookup(to);
  if (src == nullptr || dst == nullptr) return false;
  // An open handle keeps the access it was given, so the target can still be written through its
  // handle after this.
  dst->file->read_only = src->file->read_only;
  return true;
}

// Works from the name alone, whether or not the file exists: C:\DIR\A.TXT gives /mem/C:/DIR/A.TXT.
// Names with the same key get the same path.
bool MemEnv::MapPath(std::string_view dos_name, std::string* host_path) {
  std::string key = Key(dos_name);
  std::replace(key.begin(), key.end(), '\\', '/');
  *host_path = "/mem/" + key;
  return true;
}

bool MemEnv::SameDirectory(std::string_view a, std::string_view b) { return Key(a) == Key(b); }

bool MemEnv::SameFile(std::string_view a, std::string_view b) {
  auto fa = Find(a);
  // Compares the File objects. Two missing files do not count as the same, since fa must not be
  // null.
  return fa && fa == Find(b);
}

std::string MemEnv::CurrentDirectory(char drive) {
  // Drive 0 means the current drive, which is C here as it is in Key.
  if (drive == 0) return "C:\\";
  if (!IsAsciiLetter(drive)) return "";
  return std::string(1, AsciiUpper(drive)) + ":\\";
}

}  // namespace quorvel::runtime
