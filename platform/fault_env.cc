// FaultEnv: countdown faults over a target Env; see fault_env.h.
#include "platform/fault_env.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace quorvel::runtime {

// Decides whether an intercepted file call fails, is silently dropped or goes on to the target
// Env. A write asks its countdown first, then the crash counter through Change, then the byte
// budget through Take. Change saves a file's bytes in durable_ before its first change, Synced
// refreshes that copy, and PowerLoss writes the copies back. DosOpen and DosCreate note a handle's
// path only while a crash is armed, so arm it before opening the files it is to cover.
bool FaultEnv::Countdown::Fires() {
  ++calls;
  // A countdown that has fired rests at zero too, so one arming gives one failure. The call is
  // already counted here, armed or not.
  if (left == 0) return false;
  // Armed with 3, left goes to 2, 1 and 0, and only the third call returns true.
  return --left == 0;
}

// A random file whose writes go through the FaultEnv's faults and disk budget.
class FaultEnv::FaultFile : public RandomFile {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<RandomFile> base, std::string host_path)
      : env_(env), base_(std::move(base)), host_path_(std::move(host_path)) {}
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return base_->ReadAt(offset, n, buf, got);
  }
  Status WriteAt(uint64_t offset, const char* buf, size_t n) override {
    // Asked before Change and Take, so an injected failure uses up neither a change nor any
    // budget.
    if (env_->random_write_.Fires()) return Status::IOError(name() + ": write: injected fault");
    if (!env_->Change(host_path_)) return Status::OK();
    int64_t fits = env_->Take(static_cast<int64_t>(n));
    // With 10 bytes left and n = 25, the first 10 are written and the error below follows, so the
    // caller sees a failure with part of its data in the file.
    if (fits > 0) QV_RETURN_IF_ERROR(base_->WriteAt(offset, buf, static_cast<size_t>(fits)));
    if (fits < static_cast<int64_t>(n)) {
      return Status::IOError(name() + ": write: no space left on device (injected)");
    }
    return Status::OK();
  }
  Status Size(uint64_t* size) override { return base_->Size(size); }
  Status Truncate(uint64_t size) override {
    if (!env_->Change(host_path_)) return Status::OK();
    return base_->Truncate(size);
  }
  Status Sync() override {
    // A sync that fails returns here, before Synced, so the kept bytes stay those of the last good
    // sync.
    if (!env_->skip_syncs_) QV_RETURN_IF_ERROR(base_->Sync());
    if (!env_->crashed()) env_->Synced(host_path_);
    return Status::OK();
  }
  Status Close() override { return base_->Close(); }
  const std::string& name() const override { return base_->name(); }

 private:
  FaultEnv* env_;
  std::unique_ptr<RandomFile> base_;
  std::string host_path_;
};

FaultEnv::FaultEnv(Env* target) : EnvWrapper(target) {}

// Call counts, the skip-sync setting and durable_ are left alone; the saved bytes go only when
// CrashAfterChanges is called next.
void FaultEnv::Reset() {
  for (Countdown* c : {&open_, &create_, &read_, &write_, &close_, &set_time_, &random_write_, &rename_}) {
    c->left = 0;
  }
  disk_left_ = -1;
  crash_armed_ = false;
}

void FaultEnv::CrashAfterChanges(int k) {
  crash_armed_ = k > 0;
  crash_after_ = k;
  changes_ = 0;
  // Forgets the bytes saved for an earlier trial, so PowerLoss for that one has to be called
  // before arming again.
  durable_.clear();
}

std::optional<std::string> FaultEnv::Contents(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  // nullopt means no file, which PowerLoss answers by removing the path; an empty file gives an
  // empty string and is put back empty.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FaultEnv::HostPath(std::string_view name) {
  std::string path;
  if (!MapPath(name, &path)) path = std::string(name);
  return path;
}

bool FaultEnv::Change(const std::string& host_path) {
  if (!crash_armed_) return true;
  ++changes_;
  // With k = 2 the first two changes pass and the third is dropped, as are those after it until
  // the crash is armed anew.
  if (changes_ > crash_after_) return false;
  // Only the first change saves the bytes. Saving them again at a later one would pass off
  // unsynced data as durable.
  if (!durable_.count(host_path)) durable_[host_path] = Contents(host_path);
  return true;
}

void FaultEnv::Synced(const std::string& host_path) {
  // A file without an entry has not changed since arming, so there is nothing to refresh.
  if (crash_armed_ && durable_.count(host_path)) durable_[host_path] = Contents(host_path);
}

void FaultEnv::PowerLoss() {
  for (const auto& [path, bytes] : durable_) {
    if (!bytes) {
      std::remove(path.c_str());
      continue;
    }
    // Truncating drops whatever was written beyond the kept bytes, and opening for output makes a
    // removed file again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  }
}

int64_t FaultEnv::Take(int64_t n) {
  bytes_offered_ += n;
  if (disk_left_ < 0) return n;
  int64_t fits = n < disk_left_ ? n : disk_left_;
  // With 30 left, a request for 50 gets 30 and leaves 0. Taking off fits and not n keeps the
  // budget from going negative, which would mean no limit.
  disk_left_ -= fits;
  return fits;
}

Handle FaultEnv::DosOpen(std::string_view name, int mode) {
  if (open_.Fires()) return kNoHandle;
  const Handle h = EnvWrapper::DosOpen(name, mode);
  if (h != kNoHandle && crash_armed_) handle_paths_[h] = HostPath(name);
  return h;
}

Handle FaultEnv::DosCreate(std::string_view name, int attribute) {
  if (create_.Fires()) return kNoHandle;
  if (crash_armed_) {
    const std::string path = HostPath(name);
    // Change has to come before the create, which empties the file and would lose the bytes to be
    // saved.
    if (!Change(path)) {
      // Dropped: the file is opened as it stands (or made, and then taken
      // back by PowerLoss), but none of what follows reaches it.
      Handle h = EnvWrapper::DosOpen(name, kReadWriteAccess);
      if (h == kNoHandle) {
        // emplace leaves an existing entry alone, so bytes saved before an earlier removal are not
        // replaced by "no file".
        durable_.emplace(path, std::nullopt);
        h = EnvWrapper::DosCreate(name, attribute);
      }
      if (h != kNoHandle) handle_paths_[h] = path;
      return h;
    }
    const Handle h = EnvWrapper::DosCreate(name, attribute);
    if (h != kNoHandle) handle_paths_[h] = path;
    return h;
  }
  return EnvWrapper::DosCreate(name, attribute);
}

bool FaultEnv::DosDelete(std::string_view name) {
  if (crash_armed_ && !Change(HostPath(name))) return true;
  return EnvWrapper::DosDelete(name);
}

bool FaultEnv::DosCommit(Handle h) {
  const bool ok = skip_syncs_ || EnvWrapper::DosCommit(h);
  auto it = handle_paths_.find(h);
  // A failed commit, or one after the crash, must not make newer bytes durable.
  if (ok && !crashed() && it != handle_paths_.end()) Synced(it->second);
  return ok;
}

bool FaultEnv::DosClose(Handle h) {
  // Forgotten before the close, since the target may give the same number to another file later.
  handle_paths_.erase(h);
  bool closed = EnvWrapper::DosClose(h);
  // Asked after the real close, so an injected failure leaves no handle open in the target.
  if (close_.Fires()) return false;
  return closed;
}

int32_t FaultEnv::DosRead(Handle h, char* buf, int32_t n) {
  if (read_.Fires()) return -1;
  return EnvWrapper::DosRead(h, buf, n);
}

int32_t FaultEnv::DosWrite(Handle h, const char* buf, int32_t n) {
  if (write_.Fires()) return -1;
  if (crash_armed_ && n > 0) {
    auto it = handle_paths_.find(h);
    if (!Change(it != handle_paths_.end() ? it->second : std::string())) {
      // Reported done; the position moves on as the write would move it.
      EnvWrapper::DosSeek(h, n, 1);
      return n;
    }
  }
  if (n <= 0) return EnvWrapper::DosWrite(h, buf, n);
  int32_t fits = static_cast<int32_t>(Take(n));
  if (fits == 0) return 0;
  int32_t done = EnvWrapper::DosWrite(h, buf, fits);
  // Bytes the target did not take stay on the budget.
  if (disk_left_ >= 0 && done >= 0 && done < fits) disk_left_ += fits - done;
  return done;
}

bool FaultEnv::DosSetFileTime(Handle h, uint16_t date, uint16_t time) {
  if (set_time_.Fires()) return false;
  return EnvWrapper::DosSetFileTime(h, date, time);
}

Status FaultEnv::OpenRandom(std::string_view name, bool writable, std::unique_ptr<RandomFile>* out) {
  std::unique_ptr<RandomFile> base;
  QV_RETURN_IF_ERROR(EnvWrapper::OpenRandom(name, writable, &base));
  *out = std::make_unique<FaultFile>(this, std::move(base), HostPath(name));
  return Status::OK();
}

Status FaultEnv::CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) {
  std::unique_ptr<RandomFile> base;
  const std::string path = HostPath(name);
  if (crash_armed_ && !Change(path)) {
    // Dropped: the existing file, untouched, or an empty one PowerLoss takes back.
    if (!EnvWrapper::OpenRandom(name, true, &base).ok()) {
      durable_.emplace(path, std::nullopt);
      QV_RETURN_IF_ERROR(EnvWrapper::CreateRandom(name, &base));
    }
  } else {
    QV_RETURN_IF_ERROR(EnvWrapper::CreateRandom(name, &base));
  }
  *out = std::make_unique<FaultFile>(this, std::move(base), path);
  return Status::OK();
}

Status FaultEnv::RenameFile(std::string_view from, std::string_view to) {
  if (rename_.Fires()) {
    return Status::IOError(std::string(from) + " -> " + std::string(to) + ": rename: injected fault");
  }
  if (crash_armed_) {
    const std::string src = HostPath(from), dst = HostPath(to);
    if (!Change(dst)) return Status::OK();
    // Kept: the target is from's file with what the disk held of it.
    auto it = durable_.find(src);
    // A source written but not synced moves with its last synced bytes, not its present ones. An
    // unchanged source is read now, while it still has its old name.
    std::optional<std::string> moved = it != durable_.end() ? it->second : Contents(src);
    QV_RETURN_IF_ERROR(EnvWrapper::RenameFile(from, to));
    // Set only once the rename has worked, so a failed one does not move the kept bytes.
    durable_[dst] = std::move(moved);
    durable_[src] = std::nullopt;
    return Status::OK();
  }
  return EnvWrapper::RenameFile(from, to);
}

Status FaultEnv::RemoveFile(std::string_view name) {
  if (crash_armed_ && !Change(HostPath(name))) return Status::OK();
  return EnvWrapper::RemoveFile(name);
}

}  // namespace quorvel::runtime
