// List files written whole or not at all; see list_file.h.
#include "lists/list_file.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "catalog/catalog.h"
#include "session/run_files.h"

namespace quorvel::lists {

namespace {
// A list of a large board is tens of megabytes: a few large writes.
constexpr size_t kBlock = 1 << 20;
// An old list of this size or more has its cached pages dropped early.
constexpr uint64_t kForgetBytes = 4 << 20;

// The run's registry of temporary files takes one caller at a time; list
// files are written on several threads at once.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
int Register(const std::string& host) {
  std::lock_guard<std::mutex> hold(RegistryMutex());
  return runtime::RegisterTempFile(host);
}
void Forget(int slot) {
  std::lock_guard<std::mutex> hold(RegistryMutex());
  runtime::ForgetTempFile(slot);
}
}  // namespace

void ListFile::AppendLine(std::string_view text, std::string* out) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  out->append(text);
  out->append("\r\n", 2);
}

void ListFile::EndLineIn(std::string* out, size_t mark) {
  const size_t nul = out->find('\0', mark);
  if (nul != std::string::npos) out->resize(nul);
  out->append("\r\n", 2);
}

ListFile::~ListFile() { Abandon(); }

void ListFile::Create(std::string name) {
  Abandon();
  name_ = std::move(name);
  temp_ = name_ + dispatch::kListTempSuffix;
  status_ = runtime::Status::OK();
  created_ = false;
  offset_ = 0;
  buffer_.clear();
  {
    std::unique_ptr<runtime::RandomFile> old;
    status_ = env_->OpenRandom(name_, true, &old);
    if (status_.ok()) {
      uint64_t size = 0;
      const bool big = old->Size(&size).ok() && size >= kForgetBytes;
      (void)old->Close();
      if (big) ForgetOld();
    } else if (status_.IsNotFound()) {
      status_ = runtime::Status::OK();  // the first list of that name
    } else {
      return;
    }
  }
  status_ = env_->CreateRandom(temp_, &file_);
  if (!status_.ok()) {
    file_.reset();
    return;
  }
  std::string host;
  if (env_->MapPath(temp_, &host)) temp_slot_ = Register(host);
  created_ = true;
  buffer_.reserve(kBlock + 512);
}

void ListFile::ForgetOld() {
  // The old list stays whole on disk for whoever reads it meanwhile; only
  // its cached pages go, behind the walk, instead of in the rename that
  // replaces it.
  const runtime::Handle h = env_->DosOpen(name_, runtime::kReadOnlyAccess | runtime::kDenyNone);
  if (h == runtime::kNoHandle) return;
  env_->DosForgetCache(h);
  (void)env_->DosClose(h);
}

void ListFile::Line(std::string_view text) {
  if (file_ == nullptr) return;
  AppendLine(text, &buffer_);
  if (buffer_.size() >= kBlock) Flush();
}

void ListFile::EndLine(size_t mark) {
  if (file_ == nullptr) {
    buffer_.resize(mark);
    return;
  }
  EndLineIn(&buffer_, mark);
  if (buffer_.size() >= kBlock) Flush();
}

void ListFile::Write(std::string_view bytes) {
  if (file_ == nullptr) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kBlock) Flush();
}

void ListFile::Flush() {
  if (file_ == nullptr || buffer_.empty()) return;
  Settle();
  if (file_ == nullptr) return;  // the block before failed
  const uint64_t at = offset_;
  offset_ += buffer_.size();
  if (behind_) {
    in_flight_.swap(buffer_);
    buffer_.clear();
    buffer_.reserve(kBlock + 512);
    try {
      writer_ = std::thread([this, at] { written_ = WriteBlock(at, in_flight_); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: written here.
      in_flight_.swap(buffer_);
    }
  }
  status_ = WriteBlock(at, buffer_);
  buffer_.clear();
  if (!status_.ok()) Abandon();
}

runtime::Status ListFile::WriteBlock(uint64_t at, const std::string& block) {
  runtime::Status s = file_->WriteAt(at, block.data(), block.size());
  // The writing to disk starts now, behind the walk: the rename over the
  // old list would otherwise have the file system write out all of the
  // new one first.
  if (s.ok()) (void)file_->StartWriteback(at, block.size());
  return s;
}

void ListFile::Settle() {
  if (!writer_.joinable()) return;
  writer_.join();
  in_flight_.clear();
  if (!written_.ok()) {
    status_ = std::exchange(written_, runtime::Status::OK());
    Abandon();
  }
}

void ListFile::Abandon() {
  if (writer_.joinable()) {
    writer_.join();
    in_flight_.clear();
    written_ = runtime::Status::OK();
  }
  if (file_ != nullptr) {
    (void)file_->Close();
    file_.reset();
    (void)env_->RemoveFile(temp_);
  }
  Forget(temp_slot_);
  temp_slot_ = -1;
  buffer_.clear();
}

runtime::Status ListFile::Commit() {
  if (file_ != nullptr) {
    Flush();
    Settle();
  }
  if (file_ != nullptr) {
    // Not synced, and the directory is synced once after all the lists of
    // the run (SyncDirectoryOf): a list is output made again by every run,
    // and a sync per file made the thousand area lists of a board cost
    // seconds. The rename alone gives readers the whole old list or the
    // whole new one.
    status_ = file_->Close();
    if (status_.ok()) status_ = env_->RenameFileUnsynced(temp_, name_);
    file_.reset();
    if (status_.ok()) {
      Forget(temp_slot_);
      temp_slot_ = -1;
    } else {
      (void)env_->RemoveFile(temp_);
    }
  }
  Abandon();
  runtime::Status s = std::move(status_);
  status_ = runtime::Status::OK();
  created_ = false;
  name_.clear();
  return s;
}

}  // namespace quorvel::lists
