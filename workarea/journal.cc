// The run journal and the recovery of a run that died; see journal.h.
//
// The file is text, one item a line, so that an operator can read it:
//
//   quorvel run journal 1
//   table quorvel.dbf
//   text QVEXT.TXT
//   index fname.ndx quorvel.dbf 0 file_name
//   start 200009 123456
//   commit 00000000000000200107 00000000000000124270 5f1c0a3e
//
// The commit line always has the same length (each mark in 20 digits, then
// a checksum of the marks), so a commit is one write in place. A commit line
// whose checksum does not match (a write cut short) is ignored and the
// start marks hold: they were synced before the journal was written.
#include "workarea/journal.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "basics/coding.h"
#include "dbf/dbf_format.h"
#include "ndx/ndx.h"
#include "ndx/ndx_verify.h"
#include "workarea/workareas.h"

namespace quorvel::runtime {

namespace {

constexpr const char* kMagic = "quorvel run journal 1";
constexpr int kMarkDigits = 20;

uint32_t Checksum(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string CommitLine(const RunJournal::Marks& marks) {
  std::string body;
  char buf[32];
  for (int64_t m : marks) {
    std::snprintf(buf, sizeof buf, " %0*" PRId64, kMarkDigits, m);
    body += buf;
  }
  std::snprintf(buf, sizeof buf, " %08" PRIx32 "\n", Checksum(body));
  return "commit" + body + buf;
}

std::vector<std::string_view> Words(std::string_view line, size_t max_words) {
  std::vector<std::string_view> out;
  while (!line.empty() && out.size() + 1 < max_words) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.push_back(line);
  return out;
}

bool ParseMark(std::string_view w, int64_t* out) {
  if (w.empty() || w.size() > kMarkDigits) return false;
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ParseMarks(const std::vector<std::string_view>& words, size_t first, size_t n, RunJournal::Marks* out) {
  if (words.size() < first + n) return false;
  out->assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!ParseMark(words[first + i], &(*out)[i])) return false;
  }
  return true;
}

// The commit line's marks when it is whole and its checksum matches.
bool ParseCommit(std::string_view line, size_t n, RunJournal::Marks* out) {
  if (!line.starts_with("commit")) return false;
  const size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos || sp < 6) return false;
  const std::string_view body = line.substr(6, sp - 6);
  char want[16];
  std::snprintf(want, sizeof want, "%08" PRIx32, Checksum(body));
  if (line.substr(sp + 1) != want) return false;
  return ParseMarks(Words(line.substr(0, sp), SIZE_MAX), 1, n, out) &&
         Words(line.substr(0, sp), SIZE_MAX).size() == n + 1;
}

Status ReadWhole(Env* env, std::string_view name, std::string* out) {
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->OpenRandom(name, false, &f));
  uint64_t size = 0;
  QV_RETURN_IF_ERROR(f->Size(&size));
  if (size > (1u << 20)) return Status::Corruption(std::string(name) + ": too large for a run journal");
  out->resize(static_cast<size_t>(size));
  size_t got = 0;
  QV_RETURN_IF_ERROR(f->ReadAt(0, out->size(), out->data(), &got));
  out->resize(got);
  return f->Close();
}

// Cuts a table back to count records: header count, records and end mark
// agree afterwards. A table that already does is not written.
Status CutTable(Env* env, const std::string& name, int64_t count) {
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->OpenRandom(name, true, &f));
  char h[dbf::kHeaderSize];
  size_t got = 0;
  QV_RETURN_IF_ERROR(f->ReadAt(0, sizeof h, h, &got));
  if (got < sizeof h) return Status::Corruption(name + ": header cut short");
  const uint64_t header_length = GetU16(h + dbf::kHeaderLengthOffset);
  const uint64_t record_length = GetU16(h + dbf::kRecordLengthOffset);
  if (header_length < dbf::kHeaderSize + 1 || record_length == 0) {
    return Status::Corruption(name + ": header names no record layout");
  }
  uint64_t size = 0;
  QV_RETURN_IF_ERROR(f->Size(&size));
  // Never more than the file holds in full (it cannot hold fewer than the
  // commit said, since the commit followed a sync; this is for safety).
  const uint64_t held = size > header_length ? (size - header_length) / record_length : 0;
  const uint64_t keep = std::min<uint64_t>(static_cast<uint64_t>(count), held);
  const uint64_t end = header_length + keep * record_length;
  char mark = 0;
  got = 0;
  if (end < size) QV_RETURN_IF_ERROR(f->ReadAt(end, 1, &mark, &got));
  const bool whole = GetU32(h + dbf::kRecordCountOffset) == keep && size == end + 1 && got == 1 &&
                     mark == dbf::kEndMark;
  if (!whole) {
    QV_RETURN_IF_ERROR(f->Truncate(end));
    const char end_mark = dbf::kEndMark;
    QV_RETURN_IF_ERROR(f->WriteAt(end, &end_mark, 1));
    char c[4];
    PutU32(c, static_cast<uint32_t>(keep));
    QV_RETURN_IF_ERROR(f->WriteAt(dbf::kRecordCountOffset, c, sizeof c));
    QV_RETURN_IF_ERROR(f->Sync());
  }
  return f->Close();
}

Status CutText(Env* env, const std::string& name, int64_t size) {
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->OpenRandom(name, true, &f));
  uint64_t now = 0;
  QV_RETURN_IF_ERROR(f->Size(&now));
  if (now > static_cast<uint64_t>(size)) {
    QV_RETURN_IF_ERROR(f->Truncate(static_cast<uint64_t>(size)));
    QV_RETURN_IF_ERROR(f->Sync());
  }
  return f->Close();
}

}  // namespace

Status SyncFile(Env* env, std::string_view name) {
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->OpenRandom(name, false, &f));
  QV_RETURN_IF_ERROR(f->Sync());
  return f->Close();
}

RunJournal::RunJournal(Env* env, std::string name, Plan plan)
    : env_(env), name_(std::move(name)), plan_(std::move(plan)) {}

RunJournal::~RunJournal() {
  for (auto& f : data_) (void)f->Close();
  if (file_) (void)file_->Close();
}

namespace {

// The first fault of a check as the Status of the index, the rest counted.
Status FaultsAsStatus(const std::string& first_fault, uint64_t faults) {
  if (faults == 0) return Status::OK();
  return Status::Corruption(first_fault + (faults > 1 ? " (and " + std::to_string(faults - 1) +
                                                            " more faults; /CHECK lists them)"
                                                      : ""));
}

}  // namespace

Status RunJournal::IndexFromFile(Env* env, std::string_view file, std::string_view table, IndexEntry* out) {
  // The whole tree is read once before the run's first change: a damaged
  // page on a path the inserts would take is found here, not written over.
  std::string first_fault;
  ndx::NdxVerifyResult checked;
  QV_RETURN_IF_ERROR(ndx::VerifyNdx(
      env, file, nullptr,
      [&first_fault](std::string_view, const std::string& line) {
        if (first_fault.empty()) first_fault = line;
      },
      &checked));
  QV_RETURN_IF_ERROR(FaultsAsStatus(first_fault, checked.faults));
  std::unique_ptr<ndx::NdxFile> ix;
  QV_RETURN_IF_ERROR(ndx::NdxFile::Open(env, file, 8, &ix));
  out->file = std::string(file);
  out->table = std::string(table);
  out->key = ix->key_expression();
  out->unique = ix->unique();
  return ix->Close();
}

std::vector<Status> RunJournal::IndexesFromFiles(Env* env, const std::vector<std::string>& files,
                                                 std::string_view table, std::vector<IndexEntry>* out) {
  return IndexesFromFiles(env, files, table, {}, out);
}

std::vector<Status> RunJournal::IndexesFromFiles(Env* env, const std::vector<std::string>& files,
                                                 std::string_view table,
                                                 const std::vector<ndx::NdxFile*>& open_indexes,
                                                 std::vector<IndexEntry>* out) {
  const size_t n = files.size();
  out->assign(n, IndexEntry());
  std::vector<Status> status(n);
  // Opened here (the Env is not thread-safe), each checked on a thread of
  // its own: the checks touch nothing but their file (or their open index,
  // which nothing else uses meanwhile).
  std::vector<std::unique_ptr<RandomFile>> open(n);
  std::vector<ndx::NdxVerifyResult> checked(n);
  std::vector<std::string> first_fault(n);
  std::vector<std::thread> walks;
  for (size_t i = 0; i < n; ++i) {
    ndx::NdxFile* index = open_indexes.size() == n ? open_indexes[i] : nullptr;
    if (index == nullptr) {
      status[i] = env->OpenRandom(files[i], /*writable=*/false, &open[i]);
      if (!status[i].ok()) continue;
    }
    auto check = [&, i, index] {
      auto note = [&first_fault, i](std::string_view, const std::string& line) {
        if (first_fault[i].empty()) first_fault[i] = line;
      };
      status[i] = index != nullptr
                      ? index->Verify(note, &checked[i])
                      : ndx::VerifyNdxFile(open[i].get(), files[i], nullptr, note, &checked[i]);
    };
    try {
      walks.emplace_back(check);
    } catch (const std::system_error&) {
      check();  // no thread to be had (a process limit): checked here instead
    }
  }
  for (std::thread& t : walks) t.join();
  for (size_t i = 0; i < n; ++i) {
    if (open[i]) {
      const Status closed = open[i]->Close();
      if (status[i].ok()) status[i] = closed;
    }
    if (status[i].ok()) status[i] = FaultsAsStatus(first_fault[i], checked[i].faults);
    if (!status[i].ok()) continue;
    IndexEntry& e = (*out)[i];
    e.file = files[i];
    e.table = std::string(table);
    e.key = checked[i].expression;
    e.unique = checked[i].unique;
  }
  return status;
}

Status RunJournal::Begin(Env* env, std::string name, Plan plan, const Marks& marks,
                         std::unique_ptr<RunJournal>* out) {
  if (marks.size() != plan.tables.size() + plan.texts.size()) {
    return Status::Invalid(name + ": one mark for each table and text");
  }
  std::unique_ptr<RunJournal> j(new RunJournal(env, std::move(name), std::move(plan)));
  for (const auto* list : {&j->plan_.tables, &j->plan_.texts}) {
    for (const std::string& n : *list) {
      std::unique_ptr<RandomFile> f;
      QV_RETURN_IF_ERROR(env->OpenRandom(n, false, &f));
      j->data_.push_back(std::move(f));
    }
  }
  // What the start marks promise must be on disk before the journal says so.
  QV_RETURN_IF_ERROR(j->SyncData());

  std::string text = std::string(kMagic) + "\n";
  for (const std::string& t : j->plan_.tables) text += "table " + t + "\n";
  for (const std::string& t : j->plan_.texts) text += "text " + t + "\n";
  for (const IndexEntry& ix : j->plan_.indexes) {
    text += "index " + ix.file + " " + ix.table + " " + (ix.unique ? "1 " : "0 ") + ix.key + "\n";
  }
  text += "start";
  for (int64_t m : marks) text += " " + std::to_string(m);
  text += "\n";
  j->commit_offset_ = text.size();
  text += CommitLine(marks);

  const std::string tmp = j->name_ + ".tmp";
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->CreateRandom(tmp, &f));
  Status s = f->WriteAt(0, text.data(), text.size());
  if (s.ok()) s = f->Sync();
  if (s.ok()) s = f->Close();
  if (s.ok()) s = env->RenameFile(tmp, j->name_);
  if (!s.ok()) {
    (void)f->Close();
    (void)env->RemoveFile(tmp);
    return s;
  }
  QV_RETURN_IF_ERROR(env->OpenRandom(j->name_, true, &j->file_));
  *out = std::move(j);
  return Status::OK();
}

namespace {
// All files first told to start writing, then waited for one by one: the
// disk then works on all of them at once rather than on one after another.
Status SyncAll(const std::vector<RandomFile*>& files) {
  for (RandomFile* f : files) {
    uint64_t size = 0;
    if (f->Size(&size).ok()) (void)f->StartWriteback(0, size);
  }
  for (RandomFile* f : files) QV_RETURN_IF_ERROR(f->Sync());
  return Status::OK();
}
}  // namespace

Status RunJournal::SyncData() {
  std::vector<RandomFile*> files;
  for (auto& f : data_) files.push_back(f.get());
  return SyncAll(files);
}

Status RunJournal::Commit(const Marks& marks) {
  if (!file_) return Status::Invalid(name_ + ": the run has ended");
  if (marks.size() != data_.size()) return Status::Invalid(name_ + ": one mark for each table and text");
  QV_RETURN_IF_ERROR(SyncData());
  const std::string line = CommitLine(marks);
  QV_RETURN_IF_ERROR(file_->WriteAt(commit_offset_, line.data(), line.size()));
  QV_RETURN_IF_ERROR(file_->Sync());
  ++commits_;
  return Status::OK();
}

Status RunJournal::End(const Marks& marks) {
  // Tried again after a failure, only what is left is done.
  if (file_) {
    // The indexes' writing starts with the tables' and texts'.
    std::vector<std::unique_ptr<RandomFile>> indexes;
    for (const IndexEntry& ix : plan_.indexes) {
      std::unique_ptr<RandomFile> f;
      QV_RETURN_IF_ERROR(env_->OpenRandom(ix.file, false, &f));
      uint64_t size = 0;
      if (f->Size(&size).ok()) (void)f->StartWriteback(0, size);
      indexes.push_back(std::move(f));
    }
    // The last commit first: should the removal below not reach the disk, a
    // recovery then keeps all the run did and only rebuilds the indexes.
    QV_RETURN_IF_ERROR(Commit(marks));
    for (auto& f : indexes) {
      QV_RETURN_IF_ERROR(f->Sync());
      QV_RETURN_IF_ERROR(f->Close());
    }
    for (auto& f : data_) QV_RETURN_IF_ERROR(f->Close());
    data_.clear();
    QV_RETURN_IF_ERROR(file_->Close());
    file_.reset();
  }
  return env_->RemoveFile(name_);
}

Status RecoverRun(Env* env, std::string_view journal, bool* found) {
  *found = false;
  const std::string name(journal);
  // A journal being written when its run died is only ever the temporary.
  if (env->FileExists(name + ".tmp")) (void)env->RemoveFile(name + ".tmp");
  if (!env->FileExists(name)) return Status::OK();
  *found = true;
  std::string text;
  QV_RETURN_IF_ERROR(ReadWhole(env, name, &text));
  auto bad = [&](const char* what) { return Status::Corruption(name + ": " + what); };

  RunJournal::Plan plan;
  RunJournal::Marks start, committed;
  std::string_view rest(text);
  bool magic = false, have_start = false, have_commit = false;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short: only the commit line can be
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!magic) {
      if (line != kMagic) return bad("not a run journal");
      magic = true;
      continue;
    }
    const size_t n = plan.tables.size() + plan.texts.size();
    if (line.starts_with("table ")) {
      plan.tables.emplace_back(line.substr(6));
    } else if (line.starts_with("text ")) {
      plan.texts.emplace_back(line.substr(5));
    } else if (line.starts_with("index ")) {
      const auto w = Words(line, 5);
      if (w.size() != 5 || (w[3] != "0" && w[3] != "1") || w[4].empty()) return bad("damaged index line");
      plan.indexes.push_back({std::string(w[1]), std::string(w[2]), std::string(w[4]), w[3] == "1"});
    } else if (line.starts_with("start")) {
      const auto w = Words(line, SIZE_MAX);
      if (w.size() != n + 1 || !ParseMarks(w, 1, n, &start)) return bad("damaged start line");
      have_start = true;
    } else if (line.starts_with("commit")) {
      have_commit = ParseCommit(line, n, &committed);
    } else {
      return bad("unknown line");
    }
  }
  if (!magic || !have_start) return bad("cut short");
  const RunJournal::Marks& marks = have_commit ? committed : start;

  size_t m = 0;
  for (const std::string& t : plan.tables) QV_RETURN_IF_ERROR(CutTable(env, t, marks[m++]));
  for (const std::string& t : plan.texts) QV_RETURN_IF_ERROR(CutText(env, t, marks[m++]));
  // The indexes, table by table, rebuilt whole: whatever of them reached
  // the disk, in whatever order, is replaced.
  std::map<std::string, std::vector<const RunJournal::IndexEntry*>> by_table;
  for (const auto& ix : plan.indexes) by_table[ix.table].push_back(&ix);
  WorkAreas wa(env);
  for (const auto& [table, list] : by_table) {
    QV_RETURN_IF_ERROR(wa.Use(table));
    for (const RunJournal::IndexEntry* ix : list) {
      QV_RETURN_IF_ERROR(wa.CreateIndex(ix->file, ix->key, nullptr, ix->unique));
    }
    QV_RETURN_IF_ERROR(wa.Close());
  }
  return env->RemoveFile(name);
}

}  // namespace quorvel::runtime
