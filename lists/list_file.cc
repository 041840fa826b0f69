// List files written whole or not at all; see list_file.h.
#include "lists/list_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "platform/signals.h"
#include "session/run_files.h"

namespace quorvel::lists {

namespace {
// A list of a large board is tens of megabytes: a few large writes.
constexpr size_t kBlock = 1 << 20;
// An old list of this size or more has its cached pages dropped early.
constexpr uint64_t kForgetBytes = 4 << 20;
// Full blocks handed to the writer and not yet written (the one being
// written included): one, so that the list holds two blocks with the one
// filling whatever its size (a second one waiting held a megabyte more on
// large lists and gained no time that shows).
constexpr size_t kBlocksInFlight = 1;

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


void ListFile::Create(std::string name) {
  Abandon();
  name_ = std::move(name);
  temp_ = name_ + dispatch::kListTempSuffix;
  status_ = runtime::Status::OK();
  created_ = false;
  offset_ = 0;
  drop_ = 0;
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
  if (drop_ > 0) {
    const size_t n = std::min(drop_, buffer_.size() - mark);
    buffer_.erase(mark, n);
    drop_ -= n;
  }
  if (buffer_.size() >= kBlock) Flush();
}

void ListFile::Write(std::string_view bytes) {
  if (file_ == nullptr) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kBlock) Flush();
}

// The file's writer: one thread for the whole file, taking the full blocks
// in order. After a failed block the rest are dropped unwritten.
class ListFile::Writer {
 public:
  explicit Writer(ListFile* file) : file_(file) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when no thread could be had.
  bool Start() {
    try {
      thread_ = runtime::StartQuietThread([this] { Run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Queues *block, to be written at offset at, once there is room; *block
  // becomes an empty buffer to fill next (one the writer is done with).
  void Put(uint64_t at, std::string* block) {
    std::unique_lock<std::mutex> hold(mu_);
    room_.wait(hold, [&] { return queue_.size() + (busy_ ? 1 : 0) < kBlocksInFlight; });
    queue_.emplace_back(at, std::move(*block));
    if (spare_.empty()) {
      *block = std::string();
    } else {
      *block = std::move(spare_.back());
      spare_.pop_back();
    }
    hold.unlock();
    more_.notify_one();
  }
  // The first failure so far without waiting (OK when none).
  runtime::Status Failure() {
    std::lock_guard<std::mutex> hold(mu_);
    return failed_;
  }
  // Waits until every block queued is written or dropped; the first
  // failure (OK when none).
  runtime::Status Drain() {
    std::unique_lock<std::mutex> hold(mu_);
    room_.wait(hold, [&] { return queue_.empty() && !busy_; });
    return failed_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      more_.wait(hold, [&] { return stop_ || !queue_.empty(); });
      // Stopped: the file is abandoned, and what is left of it dropped.
      if (stop_) return;
      std::pair<uint64_t, std::string> block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      const bool write = failed_.ok();
      hold.unlock();
      runtime::Status s = write ? file_->WriteBlock(block.first, block.second) : runtime::Status::OK();
      block.second.clear();
      hold.lock();
      busy_ = false;
      if (failed_.ok()) failed_ = std::move(s);
      if (spare_.size() < kBlocksInFlight) spare_.push_back(std::move(block.second));
      room_.notify_one();
    }
  }

  ListFile* file_;
  std::mutex mu_;
  std::condition_variable more_, room_;
  std::deque<std::pair<uint64_t, std::string>> queue_;
  std::vector<std::string> spare_;  // written blocks' buffers, for the next blocks
  bool busy_ = false;               // a block is being written
  bool stop_ = false;
  runtime::Status failed_;
  std::thread thread_;
};

ListFile::ListFile(runtime::Env* env) : env_(env) {}
ListFile::~ListFile() { Abandon(); }

void ListFile::Flush() {
  if (file_ == nullptr || buffer_.empty()) return;
  if (behind_ && writer_ == nullptr) {
    writer_ = std::make_unique<Writer>(this);
    // No thread to be had: written here.
    if (!writer_->Start()) {
      writer_.reset();
      behind_ = false;
    }
  }
  const uint64_t at = offset_;
  offset_ += buffer_.size();
  if (writer_ != nullptr) {
    status_ = writer_->Failure();
    if (!status_.ok()) {
      Abandon();
      return;
    }
    writer_->Put(at, &buffer_);
    buffer_.reserve(kBlock + 512);
    return;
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
  if (writer_ == nullptr) return;
  runtime::Status s = writer_->Drain();
  writer_.reset();
  if (!s.ok()) {
    status_ = std::move(s);
    Abandon();
  }
}

void ListFile::Abandon() {
  // The blocks in flight are written (or dropped after a failure) before
  // the file goes.
  writer_.reset();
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
