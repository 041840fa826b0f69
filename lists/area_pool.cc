// /LIST's areas on worker threads; see area_pool.h.
#include "lists/area_pool.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "dbf/table.h"
#include "lists/list_file.h"
#include "lists/list_text.h"
#include "ndx/ndx.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "xbase/value.h"

namespace quorvel::lists {

namespace {

using runtime::Status;

// Decoded index pages a worker keeps: a walk needs the path from the root
// to its leaf, a seek the pages above the next area's leaf.
constexpr int kWorkerIndexPages = 256;
// A worker's area list is written in blocks of this size.
constexpr size_t kFileBlock = 256 << 10;
// Room past a piece's size for the line that ends it.
constexpr size_t kLineRoom = 16 << 10;
// A table's cache for jumps by default (dbf/table.cc): blocks, of them runs.
constexpr size_t kTableCacheBlocks = 768;
constexpr size_t kTableRunBlocks = 48;

// The files of one Env as only read: the workers' index handles open
// without write access, whatever the index opens them for.
class ReadOnlyFiles : public runtime::FileSystem {
 public:
  explicit ReadOnlyFiles(runtime::FileSystem* fs) : fs_(fs) {}
  bool FileExists(std::string_view name) override { return fs_->FileExists(name); }
  Status OpenRandom(std::string_view name, bool, std::unique_ptr<runtime::RandomFile>* out) override {
    return fs_->OpenRandom(name, false, out);
  }
  Status CreateRandom(std::string_view name, std::unique_ptr<runtime::RandomFile>*) override {
    return Refused(name);
  }
  Status RenameFile(std::string_view from, std::string_view) override { return Refused(from); }
  Status RemoveFile(std::string_view name) override { return Refused(name); }

 private:
  static Status Refused(std::string_view name) { return Status::Invalid(std::string(name) + ": read only"); }
  runtime::FileSystem* fs_;
};

}  // namespace

bool NonExactEquals(std::string_view left, std::string_view right) {
  return left.substr(0, right.size()) == right && left.size() >= right.size();
}

bool InArea(std::string_view lvl, std::string_view no, std::string_view mcomb) {
  if (lvl.size() >= mcomb.size()) return lvl.substr(0, mcomb.size()) == mcomb;
  return mcomb.substr(0, lvl.size()) == lvl && NonExactEquals(no, mcomb.substr(lvl.size()));
}

void DateColumns::Column(std::string_view stored, std::string* text) {
  if (stored.size() != 8) {
    DateColumnInto(stored, text);
    return;
  }
  uint64_t key;
  std::memcpy(&key, stored.data(), 8);
  Slot& slot = slots_[(key * 0x9E3779B97F4A7C15u) >> 56];
  if (!slot.filled || slot.key != key) {
    std::string column;
    DateColumnInto(stored, &column);
    std::memcpy(slot.text, column.data(), 8);
    slot.key = key;
    slot.filled = true;
  }
  if (text->size() == 8) {
    std::memcpy(text->data(), slot.text, 8);
  } else {
    text->assign(slot.text, 8);
  }
}

struct AreaPool::Worker {
  std::unique_ptr<runtime::dbf::Table> table;
  std::unique_ptr<runtime::ndx::NdxFile> index;
  std::unique_ptr<runtime::Env> env;  // the area lists' files
  std::unique_ptr<LinePlan> plan;
  runtime::Value datline{std::string()};
  DateColumns dates;
  std::string lines;  // the area list's lines before they are written

  bool Walk(AreaPool* pool, AreaJob* job);
};

AreaPool::AreaPool(const Setup& setup) : setup_(setup) {}

std::unique_ptr<AreaPool> AreaPool::Start(const Setup& setup) {
  std::unique_ptr<AreaPool> pool(new AreaPool(setup));
  runtime::Env* env = runtime::DefaultEnv();
  ReadOnlyFiles files(env);
  for (int i = 0; i < setup.threads; ++i) {
    auto w = std::make_unique<Worker>();
    if (!runtime::dbf::Table::Open(env, runtime::DefaultClock(), setup.table, false, &w->table).ok()) break;
    // The workers' tables share what one table's cache for jumps holds.
    w->table->LimitCache(std::max<size_t>(kTableCacheBlocks / static_cast<size_t>(setup.threads), 64),
                         std::max<size_t>(kTableRunBlocks / static_cast<size_t>(setup.threads), 4));
    if (w->table->record_count() != setup.record_count ||
        static_cast<size_t>(w->table->record_length()) != setup.record_length) {
      break;
    }
    if (!runtime::ndx::NdxFile::Open(&files, setup.index, kWorkerIndexPages, runtime::ndx::NdxFile::kDefaultStorePages,
                                     &w->index)
             .ok() ||
        w->index->key_type() != runtime::ndx::KeyType::kCharacter) {
      break;
    }
    if (setup.subdirs) w->env = runtime::NewPosixEnv();
    w->plan = std::make_unique<LinePlan>(*setup.plan);
    w->plan->BindName("DATLINE", &w->datline);
    pool->workers_.push_back(std::move(w));
  }
  if (static_cast<int>(pool->workers_.size()) < setup.threads) return nullptr;
  for (auto& w : pool->workers_) {
    try {
      pool->threads_.push_back(runtime::StartQuietThread([p = pool.get(), wp = w.get()] { p->Run(wp); }));
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (pool->threads_.empty()) return nullptr;
  return pool;
}

AreaPool::~AreaPool() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
    halt_.store(true);
    for (auto& batch : todo_) {
      for (AreaJob* job : batch) job->done = true;  // not taken: the caller's
    }
    todo_.clear();
  }
  work_.notify_all();
  taken_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void AreaPool::Add(std::vector<AreaJob*> batch) {
  if (batch.empty()) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (AreaJob* job : batch) job->done = false;
    todo_.push_back(std::move(batch));
  }
  work_.notify_one();
}

bool AreaPool::Done(AreaJob* job) {
  std::lock_guard<std::mutex> hold(mu_);
  return job->done;
}

void AreaPool::Wait(AreaJob* job) {
  std::unique_lock<std::mutex> hold(mu_);
  if (job->done) return;
  ++waiting_;
  done_.wait(hold, [&] { return job->done; });
  --waiting_;
}

bool AreaPool::Take(AreaJob* job, std::string* piece) {
  std::unique_lock<std::mutex> hold(mu_);
  if (job->pieces.empty() && !job->done) {
    ++waiting_;
    done_.wait(hold, [&] { return job->done || !job->pieces.empty(); });
    --waiting_;
  }
  // The piece taken before is written: its room goes back to the walks.
  if (piece->capacity() >= setup_.piece && spares_.size() < workers_.size()) {
    piece->clear();
    spares_.push_back(std::move(*piece));
  }
  if (job->pieces.empty()) return false;
  *piece = std::move(job->pieces.front());
  job->pieces.pop_front();
  hold.unlock();
  taken_.notify_all();
  return true;
}

bool AreaPool::Hand(AreaJob* job, std::string* lines) {
  std::unique_lock<std::mutex> hold(mu_);
  job->pieces.push_back(std::move(*lines));
  if (waiting_ > 0) done_.notify_all();
  taken_.wait(hold, [&] { return stop_ || job->pieces.size() < 2; });
  // The next piece in the room of one written already, so that the same
  // few buffers go round however large the area.
  if (spares_.empty()) {
    *lines = std::string();
  } else {
    *lines = std::move(spares_.back());
    spares_.pop_back();
  }
  hold.unlock();
  lines->reserve(setup_.piece + kLineRoom);
  return !halt_.load();
}

void AreaPool::Run(Worker* w) {
  for (;;) {
    std::vector<AreaJob*> batch;
    {
      std::unique_lock<std::mutex> hold(mu_);
      work_.wait(hold, [&] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      batch = std::move(todo_.front());
      todo_.pop_front();
    }
    for (AreaJob* job : batch) {
      job->taken = w->Walk(this, job);
      if (!job->taken) {
        job->body.clear();
        job->body.shrink_to_fit();
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> hold(mu_);
        job->done = true;
        wake = waiting_ > 0;
      }
      if (wake) done_.notify_all();
    }
  }
}

// The list's walk of one area (see ListRun::ListRecords), from the bytes.
bool AreaPool::Worker::Walk(AreaPool* pool, AreaJob* job) {
  const Setup& s = pool->setup_;
  const std::atomic<bool>& stop = pool->halt_;
  bool found = false;
  int32_t r = 0;
  if (!index->Seek(job->mcomb, &found, &r).ok()) return false;
  job->found = found && r > 0;
  if (!job->found) return true;
  // The area lists: the file is written as the lines come; a walk given up
  // abandons it (the destructor), and the main thread starts it again.
  ListFile file(env.get());
  std::string* out = &job->body;
  if (s.subdirs) {
    file.Create(job->list_name);
    lines.clear();
    lines += job->head;
    out = &lines;
  } else {
    out->clear();
  }
  auto& text = std::get<std::string>(datline);
  const size_t length = s.record_length;
  for (;;) {
    if (r <= 0) break;  // the index's end
    if (stop.load(std::memory_order_relaxed)) return false;
    if (static_cast<uint32_t>(r) > s.record_count) return false;
    const char* p = table->WindowRecord(static_cast<uint32_t>(r));
    if (p == nullptr && !table->Peek(static_cast<uint32_t>(r), &p).ok()) return false;
    const std::string_view rec(p, length);
    if (!InArea(rec.substr(s.arealvl.offset, s.arealvl.length), rec.substr(s.area_no.offset, s.area_no.length),
                job->mcomb)) {
      break;
    }
    ++job->records;
    if (TrueByte(rec[s.offline.offset])) {
      text.assign(kOffLine);
    } else {
      dates.Column(rec.substr(s.date.offset, s.date.length), &text);
    }
    if (!TrueByte(rec[s.invisible.offset])) {
      const size_t mark = out->size();
      if (!plan->AppendBytes(rec, out)) return false;
      ListFile::EndLineIn(out, mark);
      ++job->listed;
      if (s.subdirs) {
        if (out->size() >= kFileBlock) {
          file.Write(*out);
          out->clear();
        }
      } else if (out->size() >= s.piece) {
        if (!pool->Hand(job, out)) return false;
      } else if (out->size() > s.piece / 2 && out->capacity() < s.piece + kLineRoom) {
        // A large area: its first piece in the room every piece has, not
        // twice that by the string's doubling.
        out->reserve(s.piece + kLineRoom);
      }
    }
    if (!index->Next(&r).ok()) return false;
  }
  if (s.subdirs) {
    ListFile::AppendLine(CountLine(job->records), out);
    file.Write(*out);
    out->clear();
    job->file = file.Commit();
  }
  return true;
}

}  // namespace quorvel::lists
