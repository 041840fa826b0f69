// /INDEX's builds ahead of their turn; see builds_ahead.h.
#include "reindex/builds_ahead.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "ndx/ndx.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "session/runtime_error.h"
#include "workarea/workareas.h"

namespace quorvel::reindex {

namespace {

using runtime::Env;
using runtime::Handle;
using runtime::RandomFile;
using runtime::Status;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::chrono::milliseconds kShowEvery(33);
// Records between two looks at whether the build is to stop.
constexpr int32_t kLookEvery = 4095;

bool g_allowed = true;
int g_taken = 0;

// A file of the locked Env: its changes take the lock too (a test Env counts
// them; the POSIX Env tells its read-ahead blocks). Reading does not: it
// changes nothing in any Env. Syncing takes it unless the files are the
// POSIX Env's own, whose sync changes nothing in the Env either.
class LockedFile final : public RandomFile {
 public:
  LockedFile(std::shared_ptr<std::recursive_mutex> mu, bool lock_syncs, std::unique_ptr<RandomFile> file)
      : mu_(std::move(mu)), lock_syncs_(lock_syncs), file_(std::move(file)) {}
  ~LockedFile() override {
    Lock lock(*mu_);
    file_.reset();
  }
  Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
    return file_->ReadAt(offset, n, buf, got);
  }
  Status WriteAt(uint64_t offset, const char* buf, size_t n) override {
    Lock lock(*mu_);
    return file_->WriteAt(offset, buf, n);
  }
  Status Size(uint64_t* size) override {
    Lock lock(*mu_);
    return file_->Size(size);
  }
  Status Truncate(uint64_t size) override {
    Lock lock(*mu_);
    return file_->Truncate(size);
  }
  Status Sync() override {
    if (!lock_syncs_) return file_->Sync();
    Lock lock(*mu_);
    return file_->Sync();
  }
  Status StartWriteback(uint64_t offset, uint64_t n) override {
    Lock lock(*mu_);
    return file_->StartWriteback(offset, n);
  }
  Status Close() override {
    Lock lock(*mu_);
    return file_->Close();
  }
  const std::string& name() const override { return file_->name(); }

 private:
  std::shared_ptr<std::recursive_mutex> mu_;
  bool lock_syncs_;
  std::unique_ptr<RandomFile> file_;
};

// Every call under one lock, the files it hands out too. The lock outlives
// the Env: a file opened while builds ran may be closed after.
class LockedEnv final : public Env {
  template <class F>
  auto Locked(F&& f) {
    Lock lock(*mu_);
    return f();
  }
  template <class F>
  Status Wrapped(std::unique_ptr<RandomFile>* out, F&& open) {
    Lock lock(*mu_);
    std::unique_ptr<RandomFile> f;
    Status s = open(&f);
    if (s.ok()) *out = std::make_unique<LockedFile>(mu_, lock_syncs_, std::move(f));
    return s;
  }

 public:
  explicit LockedEnv(Env* target)
      : target_(target), mu_(std::make_shared<std::recursive_mutex>()), lock_syncs_(target != runtime::PosixEnv()) {}


  Handle DosOpen(std::string_view n, int m) override { return Locked([&] { return target_->DosOpen(n, m); }); }
  Handle DosCreate(std::string_view n, int a) override { return Locked([&] { return target_->DosCreate(n, a); }); }
  bool DosClose(Handle h) override { return Locked([&] { return target_->DosClose(h); }); }
  int32_t DosRead(Handle h, char* b, int32_t n) override { return Locked([&] { return target_->DosRead(h, b, n); }); }
  int32_t DosWrite(Handle h, const char* b, int32_t n) override {
    return Locked([&] { return target_->DosWrite(h, b, n); });
  }
  int32_t DosSeek(Handle h, int32_t o, int w) override { return Locked([&] { return target_->DosSeek(h, o, w); }); }
  bool DosDelete(std::string_view n) override { return Locked([&] { return target_->DosDelete(n); }); }
  bool DosGetFileTime(Handle h, uint16_t* d, uint16_t* t) override {
    return Locked([&] { return target_->DosGetFileTime(h, d, t); });
  }
  bool DosSetFileTime(Handle h, uint16_t d, uint16_t t) override {
    return Locked([&] { return target_->DosSetFileTime(h, d, t); });
  }
  // The target's own copy and close (a wrapper there still sees every byte).
  int32_t DosCopy(Handle f, Handle t, int32_t n) override { return Locked([&] { return target_->DosCopy(f, t, n); }); }
  bool DosCloseBehind(Handle h) override { return Locked([&] { return target_->DosCloseBehind(h); }); }
  void DosStartWriteback(Handle h, int32_t o, int32_t n) override {
    Locked([&] { target_->DosStartWriteback(h, o, n); });
  }
  void DosForgetCache(Handle h) override { Locked([&] { target_->DosForgetCache(h); }); }
  bool DosCommit(Handle h) override { return Locked([&] { return target_->DosCommit(h); }); }
  bool CopyFileMode(Handle f, Handle t) override { return Locked([&] { return target_->CopyFileMode(f, t); }); }
  bool MapPath(std::string_view n, std::string* p) override { return Locked([&] { return target_->MapPath(n, p); }); }
  bool FileExists(std::string_view n) override { return Locked([&] { return target_->FileExists(n); }); }
  bool SameDirectory(std::string_view a, std::string_view b) override {
    return Locked([&] { return target_->SameDirectory(a, b); });
  }
  bool SameFile(std::string_view a, std::string_view b) override {
    return Locked([&] { return target_->SameFile(a, b); });
  }
  std::string CurrentDirectory(char d) override { return Locked([&] { return target_->CurrentDirectory(d); }); }
  bool ListFiles(std::string_view d, std::vector<runtime::DirFile>* o) override {
    return Locked([&] { return target_->ListFiles(d, o); });
  }
  Status OpenRandom(std::string_view n, bool w, std::unique_ptr<RandomFile>* o) override {
    return Wrapped(o, [&](std::unique_ptr<RandomFile>* f) { return target_->OpenRandom(n, w, f); });
  }
  Status CreateRandom(std::string_view n, std::unique_ptr<RandomFile>* o) override {
    return Wrapped(o, [&](std::unique_ptr<RandomFile>* f) { return target_->CreateRandom(n, f); });
  }
  Status RenameFile(std::string_view f, std::string_view t) override {
    return Locked([&] { return target_->RenameFile(f, t); });
  }
  Status RenameFileUnsynced(std::string_view f, std::string_view t) override {
    return Locked([&] { return target_->RenameFileUnsynced(f, t); });
  }
  void SyncDirectoryOf(std::string_view n) override { Locked([&] { target_->SyncDirectoryOf(n); }); }
  Status RemoveFile(std::string_view n) override { return Locked([&] { return target_->RemoveFile(n); }); }
  std::vector<std::string> ProgramArguments() override { return Locked([&] { return target_->ProgramArguments(); }); }
  Status LockFile(std::string_view n, int w, bool* h, std::unique_ptr<runtime::FileLock>* o) override {
    return Locked([&] { return target_->LockFile(n, w, h, o); });
  }

 private:
  Env* target_;
  std::shared_ptr<std::recursive_mutex> mu_;
  bool lock_syncs_;
};

Status NotAhead() { return Status::Invalid("not built ahead"); }

}  // namespace

struct BuildsAhead::Job {
  AheadBuild build;
  std::unique_ptr<runtime::ScopedTempFile> temp;
  std::atomic<int32_t> records{0};  // keys taken so far
  std::atomic<double> after_keys{0};
  int64_t total = -1;  // the record count the build saw
  // Under mu_:
  bool done = false;
  Status result;
  // The main thread's alone:
  bool taken = false;
};

void BuildsAhead::Allow(bool allow) { g_allowed = allow; }
int BuildsAhead::TakenSoFar() { return g_taken; }

BuildsAhead::BuildsAhead(std::vector<AheadBuild> builds) {
  if (!g_allowed || builds.empty() || std::thread::hardware_concurrency() < 2) return;
  previous_env_ = runtime::DefaultEnv();
  locked_env_ = std::make_unique<LockedEnv>(previous_env_);
  runtime::SetDefaultEnv(locked_env_.get());
  for (AheadBuild& b : builds) {
    auto job = std::make_unique<Job>();
    job->temp = std::make_unique<runtime::ScopedTempFile>(runtime::ndx::NdxBuilder::TempName(b.file));
    job->build = std::move(b);
    jobs_.push_back(std::move(job));
  }
  const size_t threads = std::min<size_t>(jobs_.size(), std::thread::hardware_concurrency());
  // As many builds at once as threads: each takes its share from the start
  // (a build's budget is fixed before its first key).
  const size_t alone = runtime::ndx::NdxBuilder::DefaultMemoryBudget();
  budget_each_ = std::min(alone, kSharedBudgets * alone / threads);
  for (size_t t = 0; t < threads; ++t) {
    try {
      threads_.push_back(runtime::StartQuietThread([this] { Work(); }));
    } catch (const std::system_error&) {
      break;  // the threads there are take every build
    }
  }
  if (threads_.empty()) {
    for (auto& j : jobs_) {
      j->done = true;
      j->result = NotAhead();
      j->temp->Forget();
    }
    Stop();
    return;
  }
  // A run that ends in the middle (an error, a stop signal) must not leave
  // builds writing while the program ends.
  runtime::SetFinishHook([this] { Stop(); });
  hooked_ = true;
}

BuildsAhead::~BuildsAhead() { Stop(); }

bool BuildsAhead::Stopping() const { return stop_.load(std::memory_order_relaxed) || runtime::StopSignal() != 0; }

void BuildsAhead::Work() {
  for (;;) {
    const size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return;
    Job& job = *jobs_[i];
    const Status s = Stopping() ? NotAhead() : Build(job);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job.result = s;
      job.done = true;
    }
    done_.notify_all();
  }
}

Status BuildsAhead::Build(Job& job) {
  // The Env is the locked one: the build's own calls by name take the lock.
  Env* env = runtime::DefaultEnv();
  runtime::WorkAreas wa(env, runtime::DefaultClock());
  QV_RETURN_IF_ERROR(wa.UseReadOnly(job.build.table));
  const int64_t count = wa.RecCount();
  job.total = count;
  const std::string& key = count > 0 ? job.build.key : job.build.key_if_empty;
  if (!wa.KeysFromBytes({key})) return NotAhead();
  std::unique_ptr<runtime::ndx::NdxBuilder> builder;
  std::vector<runtime::KeyShape> shapes;
  // As the engine's own build would make it, from the shape its first key fixes.
  auto start = [&] {
    builder = std::make_unique<runtime::ndx::NdxBuilder>(env, job.build.file, key, shapes[0].type,
                                                         shapes[0].key_length, false);
    builder->SetMemoryBudget(budget_each_);
    builder->Reserve(static_cast<size_t>(count));
    builder->LeaveUnrenamed();
    builder->SetProgress([this, &job](double done) {
      job.after_keys.store(done, std::memory_order_relaxed);
      return !Stopping();
    });
  };
  bool stopped = false;
  Status s = wa.ScanKeys({key}, &shapes,
                         [&](int32_t recno, const char*, const std::vector<std::string_view>& keys) {
                           if (stopped) return;
                           if (!builder) start();
                           builder->Add(keys[0], recno);
                           job.records.store(recno, std::memory_order_relaxed);
                           if ((recno & kLookEvery) == 0 && Stopping()) stopped = true;
                         });
  if (s.ok() && stopped) s = NotAhead();
  if (s.ok() && !builder) start();  // an empty table
  if (s.ok()) s = builder->Finish();
  const Status closed = wa.Close();
  return s.ok() ? closed : s;
}

Status BuildsAhead::Take(size_t i, int64_t records, const Show& show) {
  if (threads_.empty() || stopped_ || i >= jobs_.size() || jobs_[i]->taken) return NotAhead();
  Job& job = *jobs_[i];
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!job.done) done_.wait_for(lock, kShowEvery, [&] { return job.done; });
    const bool done = job.done;
    lock.unlock();
    // The run ends at once; Stop removes what the build leaves.
    if (runtime::StopSignal() != 0) return NotAhead();
    if (done) break;
    if (show) show(job.records.load(std::memory_order_relaxed), job.after_keys.load(std::memory_order_relaxed));
    lock.lock();
  }
  job.taken = true;
  Env* env = runtime::DefaultEnv();
  const std::string tmp = runtime::ndx::NdxBuilder::TempName(job.build.file);
  Status s = job.result;
  if (s.ok() && job.total != records) s = NotAhead();
  if (s.ok()) {
    if (show) show(static_cast<int32_t>(job.total), 1.0);
    // Renamed over, the old index of a large board would be freed on the
    // spot, block by block, while the run waits: held open here, it is
    // freed by the close, which goes on in the background.
    const Handle old = env->DosOpen(job.build.file, runtime::kReadOnlyAccess);
    s = env->RenameFile(tmp, job.build.file);
    if (old != runtime::kNoHandle) {
      env->DosForgetCache(old);
      env->DosCloseBehind(old);
    }
  }
  if (!s.ok() && env->FileExists(tmp)) (void)env->RemoveFile(tmp);
  job.temp->Forget();
  if (s.ok()) ++g_taken;
  return s;
}

void BuildsAhead::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Program end may be calling this through the hook, which it holds itself.
  if (hooked_) runtime::SetFinishHook(nullptr);
  stop_.store(true);
  for (std::thread& t : threads_) t.join();
  if (!threads_.empty()) {
    Env* env = runtime::DefaultEnv();
    for (auto& j : jobs_) {
      if (j->taken) continue;
      const std::string tmp = runtime::ndx::NdxBuilder::TempName(j->build.file);
      if (env->FileExists(tmp)) (void)env->RemoveFile(tmp);
      j->temp->Forget();
    }
  }
  if (locked_env_) runtime::SetDefaultEnv(previous_env_);
}

}  // namespace quorvel::reindex
