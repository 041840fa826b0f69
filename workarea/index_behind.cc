// An index's changes on a thread of its own; see index_behind.h.
#include "workarea/index_behind.h"

#include <utility>

#include "platform/signals.h"

namespace quorvel::runtime {

IndexBehind::IndexBehind(ndx::NdxFile* file, uint64_t write_behind_pages)
    : file_(file),
      key_length_(static_cast<size_t>(file->key_length())),
      write_behind_pages_(write_behind_pages),
      thread_(StartQuietThread([this] { Loop(); })) {}

IndexBehind::~IndexBehind() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

Status IndexBehind::Make(ndx::NdxFile* file, bool insert, std::string_view key, int32_t recno) {
  if (insert) return file->Insert(key, recno);
  Status s = file->Delete(key, recno);
  return s.IsNotFound() ? Status::OK() : s;
}

void IndexBehind::Add(bool insert, std::string_view key, int32_t recno) {
  // The keys come from the work area at the index's length; another length
  // is cut or blank-padded, as the index itself would take a character key.
  const size_t at = filling_.keys.size();
  filling_.keys.append(key.substr(0, key_length_));
  filling_.keys.resize(at + key_length_, ' ');
  filling_.recnos.push_back(recno);
  filling_.inserts.push_back(insert ? 1 : 0);
  if (filling_.size() >= kBatch) Hand();
}

uint64_t IndexBehind::Ask(std::function<void(ndx::NdxFile*)> task) {
  filling_.then = std::move(task);
  filling_.ticket = ++tickets_;
  const uint64_t ticket = filling_.ticket;
  Hand();
  return ticket;
}

void IndexBehind::WaitAsked(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return settled_ >= ticket || failed_; });
}

void IndexBehind::Hand() {
  if (filling_.size() == 0 && !filling_.then) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = Batch();
    }
  }
  filling_.clear();
  work_.notify_one();
}

void IndexBehind::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock,
               [&] { return stop_ || (!failed_ && (!queue_.empty() || (close_ && !closed_))); });
    if (!failed_ && !queue_.empty()) {
      Batch b = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      Status s;
      size_t i = 0;
      for (; i < b.size(); ++i) {
        s = Make(file_, b.inserts[i] != 0, std::string_view(b.keys.data() + i * key_length_, key_length_),
                 b.recnos[i]);
        if (!s.ok()) break;
      }
      if (s.ok() && b.then) {
        // Its caller may be waiting for it alone: told before the pages
        // below are written.
        b.then(file_);
        b.then = nullptr;
        lock.lock();
        settled_ = b.ticket;
        lock.unlock();
        idle_.notify_all();
      }
      // Many changed pages go to the file now, on this thread, and the disk
      // starts on them while the run goes on: the sync at its end then has
      // that much less to wait for. (A failure here counts as one of the
      // change that follows.)
      if (s.ok() && file_->stats().pages_changed >= write_behind_pages_) s = file_->Flush();
      lock.lock();
      busy_ = false;
      if (!s.ok()) {
        failed_ = true;
        failure_ = std::move(s);
        failed_batch_ = std::move(b);
        failed_at_ = i;
      } else {
        b.clear();
        spare_.push_back(std::move(b));
      }
      idle_.notify_all();
      continue;
    }
    if (!failed_ && close_ && !closed_) {
      busy_ = true;
      lock.unlock();
      Status s = file_->Close();
      lock.lock();
      busy_ = false;
      closed_ = true;
      close_status_ = std::move(s);
      idle_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

bool IndexBehind::failed() const { return failed_.load(std::memory_order_acquire); }

void IndexBehind::GiveBack(const Batch& b, size_t from, std::vector<Change>* left) const {
  for (size_t i = from; i < b.size(); ++i) {
    left->push_back({b.inserts[i] != 0, b.keys.substr(i * key_length_, key_length_), b.recnos[i]});
  }
}

// With the lock held and the thread idle: the failure and what it left, or OK.
Status IndexBehind::Collect(std::unique_lock<std::mutex>& lock, std::vector<Change>* left) {
  (void)lock;
  left->clear();
  if (!failed_) return Status::OK();
  GiveBack(failed_batch_, failed_at_, left);
  for (const Batch& b : queue_) GiveBack(b, 0, left);
  queue_.clear();
  settled_ = tickets_;  // the tasks asked for are dropped with their changes
  failed_batch_.clear();
  failed_ = false;
  close_ = false;  // a close asked for is not made: the file stays the caller's, open
  return std::exchange(failure_, Status::OK());
}

Status IndexBehind::Wait(std::vector<Change>* left) {
  Hand();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return !busy_ && (failed_ || queue_.empty()); });
  return Collect(lock, left);
}

void IndexBehind::StartClose() {
  Hand();
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_ = true;
  }
  work_.notify_one();
}

Status IndexBehind::CloseWait(std::vector<Change>* left) {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return !busy_ && (failed_ || (queue_.empty() && closed_)); });
  if (failed_) return Collect(lock, left);
  left->clear();
  return close_status_;
}

}  // namespace quorvel::runtime
