// FaultEnv: countdown faults over a target Env; see fault_env.h.
#include "platform/fault_env.h"

#include <utility>

namespace quorvel::runtime {

bool FaultEnv::Countdown::Fires() {
  ++calls;
  if (left == 0) return false;
  return --left == 0;
}

// A random file whose writes go through the FaultEnv's faults and disk budget.
class FaultEnv::FaultFile : public RandomFile {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<RandomFile> base) : env_(env), base_(std::move(base)) {}
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return base_->ReadAt(offset, n, buf, got);
  }
  Status WriteAt(uint64_t offset, const char* buf, size_t n) override {
    if (env_->random_write_.Fires()) return Status::IOError(name() + ": write: injected fault");
    int64_t fits = env_->Take(static_cast<int64_t>(n));
    if (fits > 0) QV_RETURN_IF_ERROR(base_->WriteAt(offset, buf, static_cast<size_t>(fits)));
    if (fits < static_cast<int64_t>(n)) {
      return Status::IOError(name() + ": write: no space left on device (injected)");
    }
    return Status::OK();
  }
  Status Size(uint64_t* size) override { return base_->Size(size); }
  Status Truncate(uint64_t size) override { return base_->Truncate(size); }
  Status Sync() override { return base_->Sync(); }
  Status Close() override { return base_->Close(); }
  const std::string& name() const override { return base_->name(); }

 private:
  FaultEnv* env_;
  std::unique_ptr<RandomFile> base_;
};

FaultEnv::FaultEnv(Env* target) : EnvWrapper(target) {}

void FaultEnv::Reset() {
  for (Countdown* c : {&open_, &create_, &read_, &write_, &close_, &set_time_, &random_write_, &rename_}) {
    c->left = 0;
  }
  disk_left_ = -1;
}

int64_t FaultEnv::Take(int64_t n) {
  if (disk_left_ < 0) return n;
  int64_t fits = n < disk_left_ ? n : disk_left_;
  disk_left_ -= fits;
  return fits;
}

Handle FaultEnv::DosOpen(std::string_view name, int mode) {
  if (open_.Fires()) return kNoHandle;
  return EnvWrapper::DosOpen(name, mode);
}

Handle FaultEnv::DosCreate(std::string_view name, int attribute) {
  if (create_.Fires()) return kNoHandle;
  return EnvWrapper::DosCreate(name, attribute);
}

bool FaultEnv::DosClose(Handle h) {
  bool closed = EnvWrapper::DosClose(h);
  if (close_.Fires()) return false;
  return closed;
}

int32_t FaultEnv::DosRead(Handle h, char* buf, int32_t n) {
  if (read_.Fires()) return -1;
  return EnvWrapper::DosRead(h, buf, n);
}

int32_t FaultEnv::DosWrite(Handle h, const char* buf, int32_t n) {
  if (write_.Fires()) return -1;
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
  *out = std::make_unique<FaultFile>(this, std::move(base));
  return Status::OK();
}

Status FaultEnv::CreateRandom(std::string_view name, std::unique_ptr<RandomFile>* out) {
  std::unique_ptr<RandomFile> base;
  QV_RETURN_IF_ERROR(EnvWrapper::CreateRandom(name, &base));
  *out = std::make_unique<FaultFile>(this, std::move(base));
  return Status::OK();
}

Status FaultEnv::RenameFile(std::string_view from, std::string_view to) {
  if (rename_.Fires()) {
    return Status::IOError(std::string(from) + " -> " + std::string(to) + ": rename: injected fault");
  }
  return EnvWrapper::RenameFile(from, to);
}

}  // namespace quorvel::runtime
