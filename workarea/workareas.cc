// Work areas: tables, their open indexes and the record pointer; see
// workareas.h.
//
// Each area keeps the current record as bytes. A change (Put) is applied to
// those bytes and to every open index at once, and the bytes are written to
// the table when the pointer moves, on Flush and on Close. For each open
// index the area remembers the key of the current record and which fields
// its evaluation read, so a Put of a field that no key reads touches no
// index, and one that leaves a key unchanged touches only the others.
#include "workarea/workareas.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "basics/ascii.h"
#include "dbf/table.h"
#include "ndx/ndx.h"
#include "workarea/index_behind.h"

namespace quorvel::runtime {

namespace {

// An index build reads the table this much at a time.
constexpr size_t kScanBytes = 1024 << 10;

// name plus ext when its last component has no extension.
std::string WithExtension(std::string_view name, const char* ext) {
  const size_t sep = name.find_last_of("\\/:");
  const size_t dot = name.find('.', sep == std::string_view::npos ? 0 : sep + 1);
  std::string out(name);
  if (dot == std::string_view::npos) out += ext;
  return out;
}

std::string Upper(std::string_view s) { return AsciiUpperCopy(s); }

std::vector<dbf::Field> ToFields(const std::vector<FieldSpec>& specs) {
  std::vector<dbf::Field> out;
  out.reserve(specs.size());
  for (const FieldSpec& s : specs) out.push_back({s.name, s.type, s.length, s.decimals, 0});
  return out;
}

const char* TypeName(const Value& v) {
  if (IsString(v)) return "character";
  if (IsNumber(v)) return "numeric";
  if (IsDate(v)) return "date";
  if (IsLogical(v)) return "logical";
  return "no";
}

// A key value as the bytes an index of this type and length stores; false
// when the value's type does not suit the index.
bool KeyBytes(ndx::KeyType type, int key_length, const Value& v, std::string* out) {
  if (type == ndx::KeyType::kCharacter) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      *out = ndx::EncodeCharKey(*s, key_length);
      return true;
    }
  } else if (const auto* d = std::get_if<double>(&v)) {
    *out = ndx::EncodeNumberKey(*d);
    return true;
  } else if (const auto* d = std::get_if<Date>(&v)) {
    *out = ndx::EncodeNumberKey(static_cast<double>(d->jdn));
    return true;
  }
  return false;
}

const char* IndexKind(ndx::KeyType type) {
  return type == ndx::KeyType::kCharacter ? "character" : "numeric";
}

Status WrongKeyType(const std::string& index, ndx::KeyType type, const Value& v) {
  return Status::Invalid(index + ": the key expression gives a " + TypeName(v) + " value for a " +
                         IndexKind(type) + " index");
}

// The type and length an index takes from its first key v.
Status KeyShapeOf(const std::string& name, const Value& v, ndx::KeyType* type, int* key_length) {
  if (const auto* str = std::get_if<std::string>(&v)) {
    *type = ndx::KeyType::kCharacter;
    *key_length = static_cast<int>(str->size());
    if (*key_length == 0) return Status::Invalid(name + ": the key expression gives an empty key");
  } else if (IsNumber(v) || IsDate(v)) {
    *type = ndx::KeyType::kNumeric;
    *key_length = 8;
  } else {
    return Status::Invalid(name + ": the key expression gives a " + TypeName(v) + " value");
  }
  return Status::OK();
}

// ---- Keys straight from the record bytes.
//
// Nearly every key expression is fields of the table joined by "+", some in
// UPPER() or DTOS(), or one numeric or date field. Such a key is the fields'
// bytes themselves (UPPER changes the ASCII letters only; DTOS of a valid
// date is the stored YYYYMMDD, of any other the blank date), so it is taken
// from the record without building values, which makes an index build a
// copy per record. Anything else goes through the compiled expression;
// both give the same key.
struct FastKey {
  enum class Kind { kChars, kNumber, kDate };
  enum class Op { kRaw, kUpper, kDtos };
  struct Term {
    const dbf::Field* field;
    Op op;
  };
  Kind kind = Kind::kChars;
  std::vector<Term> terms;
  std::vector<int> deps;  // field numbers read
  int width = 0;          // character keys: the bytes the terms give
};

// The plan of a compiled key whose terms are fields of table (UPPER of a
// character field, DTOS of a date field, or one numeric or date field
// alone); false for any other key, which is then evaluated.
bool PlanFastKey(const Expr& key, const dbf::Table& table, FastKey* out) {
  std::vector<NameTerm> terms;
  if (!NameTerms(key, &terms)) return false;
  FastKey k;
  for (const NameTerm& term : terms) {
    const int fi = table.FieldIndex(term.name);
    if (fi < 0) return false;  // a named value, or an error to report
    const dbf::Field& f = table.fields()[static_cast<size_t>(fi)];
    FastKey::Op op = FastKey::Op::kRaw;
    if (term.op == NameTerm::Op::kUpper) op = FastKey::Op::kUpper;
    if (term.op == NameTerm::Op::kDtos) op = FastKey::Op::kDtos;
    const bool chars = (op == FastKey::Op::kDtos) ? f.type == 'D' : f.type == 'C';
    if (op == FastKey::Op::kRaw && (f.type == 'N' || f.type == 'D')) {
      if (terms.size() > 1) return false;  // mixed types
      k.kind = f.type == 'N' ? FastKey::Kind::kNumber : FastKey::Kind::kDate;
    } else if (!chars) {
      return false;
    }
    k.terms.push_back({&f, op});
    k.deps.push_back(fi);
    k.width += f.length;
  }
  *out = std::move(k);
  return true;
}

// Whether the eight bytes at p are a valid YYYYMMDD date, as DateFromDtos
// judges it (years 1 to 9999), without computing its day number.
bool ValidDtos(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
  // Every byte 0x30..0x39: high nibble 3, low nibble at most 9.
  if ((v & kHigh) != kZeros || (((v & ~kHigh) + 0x0606060606060606ull) & kHigh) != 0) return false;
  auto digit = [&](int i) { return static_cast<int>(static_cast<unsigned char>(p[i]) - '0'); };
  const int y = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  const int m = digit(4) * 10 + digit(5), d = digit(6) * 10 + digit(7);
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d <= kDays[m - 1]) return true;
  return m == 2 && d == 29 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0);
}

// Whether the eight bytes at p are a DTOS key's valid date, remembering the
// last answer: neighbouring records mostly carry the same date (a day's
// uploads), and checking the calendar is the costliest part of such a key.
class DtosCheck {
 public:
  bool Valid(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if (!known_ || v != last_) {
      last_ = v;
      known_ = true;
      valid_ = ValidDtos(p);
    }
    return valid_;
  }

 private:
  uint64_t last_ = 0;
  bool known_ = false, valid_ = false;
};

// The number a numeric or date plan's key stands for.
double FastKeyNumber(const FastKey& k, const char* rec) {
  const Value v = dbf::DecodeField(*k.terms[0].field, rec);
  return k.kind == FastKey::Kind::kNumber ? std::get<double>(v) : static_cast<double>(std::get<Date>(v).jdn);
}

// A character plan's key of rec into out[0 .. key_length). dates, when
// given, holds one DtosCheck per term.
void FastCharKey(const FastKey& k, const char* rec, size_t key_length, char* out, DtosCheck* dates) {
  size_t at = 0;
  for (size_t i = 0; i < k.terms.size() && at < key_length; ++i) {
    const FastKey::Term& t = k.terms[i];
    const char* p = rec + t.field->offset;
    const size_t n = std::min(static_cast<size_t>(t.field->length), key_length - at);
    char* dst = out + at;
    if (t.op == FastKey::Op::kDtos) {
      // Blank unless a valid date is stored.
      const bool valid = dates != nullptr ? dates[i].Valid(p) : ValidDtos(p);
      if (valid) {
        std::memcpy(dst, p, n);
      } else {
        std::memset(dst, ' ', n);
      }
    } else {
      std::memcpy(dst, p, n);
      if (t.op == FastKey::Op::kUpper) {
        AsciiUpperInPlace(dst, n);
      }
    }
    at += static_cast<size_t>(t.field->length);
  }
  if (at < key_length) std::memset(out + at, ' ', key_length - at);
}

// The key of rec as an index of key_length stores it.
void FastKeyBytes(const FastKey& k, const char* rec, int key_length, std::string* out) {
  if (k.kind != FastKey::Kind::kChars) {
    *out = ndx::EncodeNumberKey(FastKeyNumber(k, rec));
    return;
  }
  out->resize(static_cast<size_t>(key_length));
  FastCharKey(k, rec, out->size(), out->data(), nullptr);
}

// Makes the keys of one plan record after record for a build, without
// allocating: a key of adjacent whole fields is a view of the record's own
// bytes (a lone DTOS too, or blanks), any other is built in a buffer kept
// from one record to the next. Gives the same bytes as FastKeyBytes.
// Records handed to Key must be followed by kSlack readable bytes: fields
// are copied in whole words, each word past a field's end overwritten by
// the next field or falling into the buffer's own slack.
class FastKeyMaker {
 public:
  static constexpr size_t kSlack = 8;

  FastKeyMaker(const FastKey& k, int key_length) : k_(k), key_length_(static_cast<size_t>(key_length)) {
    chars_ = k.kind == FastKey::Kind::kChars;
    view_ = chars_ && key_length_ <= static_cast<size_t>(k.width);
    int next = k.terms.empty() ? 0 : k.terms[0].field->offset;
    for (const FastKey::Term& t : k.terms) {
      if (t.op != FastKey::Op::kRaw || t.field->offset != next) view_ = false;
      next = t.field->offset + t.field->length;
    }
    lone_date_ = chars_ && k.terms.size() == 1 && k.terms[0].op == FastKey::Op::kDtos && key_length_ <= 8;
    size_t at = 0;
    for (const FastKey::Term& t : k.terms) {
      if (at >= key_length_) break;
      const size_t n = std::min(static_cast<size_t>(t.field->length), key_length_ - at);
      parts_.push_back({at, static_cast<size_t>(t.field->offset), n, t.op});
      at += static_cast<size_t>(t.field->length);
    }
    filled_ = std::min(at, key_length_);
    dates_.resize(parts_.size());
    buf_.assign(chars_ ? key_length_ + kSlack : 0, ' ');
    blanks_.assign(8, ' ');
  }

  // Valid until the next call.
  std::string_view Key(const char* rec) {
    if (view_) return std::string_view(rec + k_.terms[0].field->offset, key_length_);
    if (!chars_) {
      buf_ = ndx::EncodeNumberKey(FastKeyNumber(k_, rec));  // eight bytes, kept in place
      return buf_;
    }
    if (lone_date_) {
      const char* p = rec + k_.terms[0].field->offset;
      return std::string_view(dates_[0].Valid(p) ? p : blanks_.data(), key_length_);
    }
    char* const out = buf_.data();
    for (size_t i = 0; i < parts_.size(); ++i) {
      const Part& pt = parts_[i];
      const char* p = rec + pt.from;
      char* dst = out + pt.at;
      if (pt.op == FastKey::Op::kDtos && !dates_[i].Valid(p)) p = blanks_.data();
      for (size_t w = 0; w < pt.n; w += 8) std::memcpy(dst + w, p + w, 8);
      if (pt.op == FastKey::Op::kUpper) {
        AsciiUpperInPlace(dst, pt.n);
      }
    }
    if (filled_ < key_length_) std::memset(out + filled_, ' ', key_length_ - filled_);
    return std::string_view(out, key_length_);
  }

 private:
  struct Part {
    size_t at, from, n;  // key offset, record offset, bytes
    FastKey::Op op;
  };
  const FastKey& k_;
  size_t key_length_;
  bool chars_ = true, view_ = false, lone_date_ = false;
  std::vector<Part> parts_;
  size_t filled_ = 0;
  std::string buf_, blanks_;
  std::vector<DtosCheck> dates_;
};

}  // namespace

namespace {

// The process's clock as it is at each call: work areas given no clock of
// their own see a clock a test installs later, and never one it has freed.
class ProcessClockForwarder final : public Clock {
 public:
  LocalTime Now() override { return DefaultClock()->Now(); }
};

Clock* ProcessClock() {
  static ProcessClockForwarder clock;
  return &clock;
}

}  // namespace

std::string IndexBuildTempName(std::string_view file) {
  return ndx::NdxBuilder::TempName(WithExtension(file, ".ndx"));
}

Status CreateTable(FileSystem* fs, std::string_view name, const std::vector<FieldSpec>& fields,
                   Clock* clock) {
  return dbf::Table::Create(fs ? fs : DefaultEnv(), clock ? clock : ProcessClock(),
                            WithExtension(name, ".dbf"), ToFields(fields));
}

// ---------------------------------------------------------------------------

class WorkAreas::Area {
 public:
  // names and clock: what the area's expressions see of the run.
  Area(int number, const ScopeChain* names, Clock* clock)
      : number_(number), ctx_(this, names, clock) {}

  bool used() const { return table_ != nullptr; }

  Status Use(FileSystem* fs, Clock* clock, std::string_view name, bool writable);
  Status SetIndex(FileSystem* fs, const std::vector<std::string>& names);
  void SetIndexStorePages(int pages) { store_pages_ = pages; }
  void SetIndexThreads(IndexThreads mode) { threads_mode_ = mode; }
  void SetFirstIndexThread(bool on) { first_thread_wanted_ = on; }
  bool FirstIndexOnThread() const { return behind_ok_ && first_behind_; }
  std::vector<ndx::NdxFile*> OpenIndexes() {
    // The caller may use them at once: no thread may hold one.
    StopBehind();
    std::vector<ndx::NdxFile*> out;
    for (const Index& ix : indexes_) out.push_back(ix.file.get());
    return out;
  }
  Status CloseIndexes();
  Status CreateIndex(FileSystem* fs, std::string_view file, std::string_view key_text, const KeyEvaluator& eval,
                     bool unique, const RecordHook& before_key,
                     const ndx::NdxBuilder::Progress& after_keys = nullptr);
  Status ScanKeys(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes,
                  const RecordKeysVisitor& visit);
  bool KeysFromBytes(const std::vector<std::string>& key_texts) const;
  Status ScanKeysParallel(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes, int threads,
                          const std::function<void(int, int32_t, const char*, const std::vector<std::string_view>&)>& visit);
  Status Close();

  Status GoTop();
  Status GoBottom();
  Status Skip(int n);
  Status Goto(int32_t recno);
  Status Seek(const Value& key);
  Status SeekKeys(const std::vector<std::string>& keys, std::vector<KeyHit>* hits);
  Status AskKeys(std::vector<std::string>* keys);
  Status AskedKeys(std::vector<std::string>* keys, std::vector<KeyHit>* hits);
  int IndexKeyLength() const { return indexes_.empty() ? 0 : indexes_[0].file->key_length(); }
  Status Append();
  Status Get(std::string_view name, Value* out) const;
  Status GetAt(int field, Value* out) const;
  Status Put(std::string_view name, const Value& v);
  Status Flush();
  Status WriteRecord() {
    if (!used()) return Status::OK();
    QV_RETURN_IF_ERROR(Commit());
    // Whatever comes next (a journal's commit) relies on the indexes too.
    QV_RETURN_IF_ERROR(CatchUp(true));
    return table_->WriteHeld();
  }
  Status HoldAppends(size_t bytes) {
    if (!used()) return NoTable();
    QV_RETURN_IF_ERROR(Commit());
    return table_->HoldAppends(bytes);
  }

  bool found() const { return found_; }
  bool eof() const { return eof_; }
  bool bof() const { return bof_; }
  int32_t recno() const { return used() ? static_cast<int32_t>(recno_) : 0; }
  int32_t count() const { return used() ? static_cast<int32_t>(table_->record_count()) : 0; }
  bool deleted() const { return used() && !eof_ && rec_[0] == dbf::kDeletedFlag; }
  int FieldIndex(std::string_view name) const { return used() ? table_->FieldIndex(name) : -1; }
  std::string_view record_bytes() const { return used() ? std::string_view(rec_) : std::string_view(); }
  const dbf::Field* field_at(int field) const {
    return used() && field >= 0 && static_cast<size_t>(field) < table_->fields().size()
               ? &table_->fields()[static_cast<size_t>(field)]
               : nullptr;
  }
  std::vector<FieldSpec> fields() const;
  const EvalContext& context() const { return ctx_; }

 private:
  // The current record as an expression context. While probe_ is set, the
  // fields read are noted there (the fields a key depends on).
  class Context : public EvalContext {
   public:
    Context(const Area* a, const ScopeChain* names, Clock* clock)
        : a_(a), names_(names), clock_(clock) {}
    int FieldIndex(std::string_view upper_name) const override { return a_->FieldIndex(upper_name); }
    Value FieldValue(int index) const override {
      const dbf::Field* f = Find(index);
      if (f == nullptr) return {};
      return dbf::DecodeField(*f, a_->rec_.data());
    }
    void ReadField(int index, Value* out) const override {
      const dbf::Field* f = Find(index);
      if (f == nullptr) {
        *out = Value();
      } else {
        dbf::DecodeFieldInto(*f, a_->rec_.data(), out);
      }
    }
    bool AppendFieldText(int index, std::string* out, Value* other) const override {
      const dbf::Field* f = Find(index);
      // C and the carried M fields read as their bytes; N, D and L as values.
      if (f == nullptr || f->type == 'N' || f->type == 'D' || f->type == 'L') {
        ReadField(index, other);
        return false;
      }
      out->append(a_->rec_.data() + f->offset, static_cast<size_t>(f->length));
      return true;
    }
    int32_t RecNo() const override { return a_->recno(); }
    bool Deleted() const override { return a_->deleted(); }
    const void* LayoutId() const override { return a_->layout_; }
    const Value* NamedValue(std::string_view upper_name) const override {
      return names_ != nullptr ? names_->Find(upper_name) : nullptr;
    }
    Date Today() const override { return runtime::Today(clock_); }

   private:
    // The field read, noted while probing; nullptr for no such field.
    const dbf::Field* Find(int index) const {
      if (static_cast<unsigned>(index) >= a_->field_count_) return nullptr;
      if (a_->probe_ != nullptr) [[unlikely]] a_->probe_->push_back(index);
      return a_->field_data_ + index;
    }

    const Area* a_;
    const ScopeChain* names_;
    Clock* clock_;
  };

  struct Index {
    std::unique_ptr<ndx::NdxFile> file;
    std::shared_ptr<const Expr> key;
    bool fast = false;  // the key comes straight from the record (plan)
    FastKey plan;
    // The key under which the current record stands in the file (when
    // key_valid) and the fields its evaluation read.
    bool key_valid = false;
    std::string key_bytes;
    std::vector<int> deps;
    bool in_file = true;   // false for an appended record not yet entered
    bool pending = false;  // the record changed since: enter its new key
    // The index's changes on a thread of their own (the controlling index's
    // only with SetFirstIndexThread; see SetIndexThreads). Destroyed before
    // the file: it joins its thread.
    std::unique_ptr<IndexBehind> behind;
    // Changes the thread gave back after one failed, to be made here, in
    // order, from the failed one on; and a failure met while stopping the
    // thread, reported by the next CatchUp.
    std::vector<IndexBehind::Change> backlog;
    Status held_failure;
  };

  std::string AreaName() const { return "work area " + std::to_string(number_); }
  Status NoTable() const { return Status::Invalid(AreaName() + ": no table in use"); }
  // Writes the current record when it was changed and enters its changed
  // keys. Every operation that moves the pointer or reads an index comes
  // through here first, so the indexes are current whenever anyone looks.
  Status Commit();
  Status ApplyKeys();
  // The failures the index threads met, reported here, and the changes they
  // gave back made here; with wait, every change given to them is made
  // (or its failure reported) first.
  Status CatchUp(bool wait);
  Status CatchUp(Index& ix, bool wait);
  // The first index is this thread's again: its thread's changes made.
  Status SettleFirst() { return indexes_.empty() || !first_behind_ ? Status::OK() : CatchUp(indexes_[0], true); }
  // Every index thread done and joined (their failures kept for CatchUp);
  // the next change starts them again.
  void StopBehind();
  // A thread for a change of index i, when the area's indexes take them.
  IndexBehind* Behind(size_t i);
  void ForgetKeys();
  // Makes recno current (the blank record after the last when out of range).
  Status Load(uint32_t recno);
  void SetEof();
  Status EvalKey(const Index& ix, std::string* out, std::vector<int>* deps) const;
  Status CurrentKey(Index& ix);
  // Puts the controlling index's cursor on the current record.
  Status SyncCursor();
  Status LoadIndexed(const ndx::NdxFile& f, int32_t recno);
  // Skip(1) in index order from a clean record the cursor stands on: the
  // walk of a list, one call per record.
  Status StepIndexed();
  Status OpenIndex(FileSystem* fs, const std::string& name, Index* out);

  // The lookups of AskKeys, made on the first index's thread (by the task
  // with this ticket, of the thread made generation-th) or here.
  struct Asked {
    bool pending = false;
    bool ran = false;  // by the task, on the thread
    uint64_t ticket = 0;
    uint64_t generation = 0;
    std::vector<std::string> keys;
    std::vector<KeyHit> hits;
    Status status;
  };
  Asked asked_;
  uint64_t first_generation_ = 0;  // threads made for the first index
  void WaitAsked();  // for the task, when it is on a thread still
  void DropAsked();
  // What SeekKeys and AskKeys ask first: a table, a character controlling
  // index, and the pending record written.
  Status KeysLookable();
  // The lookups as SeekKeys makes them, in f.
  static Status LookUp(ndx::NdxFile& f, const std::vector<std::string>& keys, std::vector<KeyHit>* hits);

  int store_pages_ = ndx::NdxFile::kDefaultStorePages;  // for indexes opened from now on
  IndexThreads threads_mode_ = IndexThreads::kNone;        // for indexes opened from now on
  bool behind_ok_ = false;  // the open indexes other than the first may have threads
  bool first_thread_wanted_ = false;  // SetFirstIndexThread
  bool first_behind_ = false;  // and the first too
  int number_;
  std::unique_ptr<dbf::Table> table_;
  std::vector<Index> indexes_;
  std::string rec_;    // the current record's bytes (blank at end of file)
  std::string blank_;  // a blank record
  std::string next_;   // Put's copy of the record, kept for its room
  uint32_t recno_ = 0;
  bool eof_ = true, bof_ = true, found_ = false;
  bool dirty_ = false;
  bool synced_ = false;  // the controlling cursor is on the current record
  bool keys_pending_ = false;  // some index has pending set
  const void* layout_ = nullptr;
  // The table's fields, for the context's reads (none without a table).
  const dbf::Field* field_data_ = nullptr;
  unsigned field_count_ = 0;
  mutable std::vector<int>* probe_ = nullptr;
  Context ctx_;
};

Status WorkAreas::Area::Commit() {
  if (dirty_) {
    QV_RETURN_IF_ERROR(table_->Write(recno_, rec_.data()));
    dirty_ = false;
  }
  return ApplyKeys();
}

Status WorkAreas::Area::ApplyKeys() {
  if (behind_ok_) QV_RETURN_IF_ERROR(CatchUp(false));
  if (!keys_pending_) return Status::OK();
  std::string key;
  std::vector<int> deps;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    Index& ix = indexes_[i];
    if (!ix.pending) continue;
    QV_RETURN_IF_ERROR(EvalKey(ix, &key, &deps));
    ix.deps.swap(deps);
    if (ix.in_file && key == ix.key_bytes) {
      ix.pending = false;  // changed and changed back
      continue;
    }
    IndexBehind* behind = Behind(i);
    if (ix.in_file) {
      if (behind != nullptr) {
        behind->Delete(ix.key_bytes, static_cast<int32_t>(recno_));
      } else {
        // Absent already (a unique index holds another record of that key, or
        // the file was out of date): the aim, no old entry, is met.
        QV_RETURN_IF_ERROR(IndexBehind::Make(ix.file.get(), false, ix.key_bytes, static_cast<int32_t>(recno_)));
      }
    }
    ix.in_file = false;
    if (behind != nullptr) {
      behind->Insert(key, static_cast<int32_t>(recno_));
    } else {
      QV_RETURN_IF_ERROR(ix.file->Insert(key, static_cast<int32_t>(recno_)));
    }
    ix.key_bytes.swap(key);
    ix.key_valid = ix.in_file = true;
    ix.pending = false;
    if (i == 0) synced_ = false;  // the record moved in the controlling order
  }
  keys_pending_ = false;
  return Status::OK();
}

IndexBehind* WorkAreas::Area::Behind(size_t i) {
  if (!behind_ok_ || (i == 0 && !first_behind_)) return nullptr;
  Index& ix = indexes_[i];
  if (ix.behind) return ix.behind.get();
  // Given-back changes come first, and they are made here.
  if (!ix.backlog.empty() || !ix.held_failure.ok()) return nullptr;
  try {
    // The first index's thread answers the lookups asked of it as well, and
    // the changes that put it on a thread fall all over it, each page
    // changed again and again: its pages are written out four times as
    // rarely (an /ADD into 300,000 records: some 15 ms less of writing on
    // the thread the run's end waits for).
    ix.behind = std::make_unique<IndexBehind>(ix.file.get(), i == 0 ? IndexBehind::kWriteBehindPages * 4
                                                                    : IndexBehind::kWriteBehindPages);
    if (i == 0) ++first_generation_;
  } catch (const std::system_error&) {
    behind_ok_ = false;  // no thread to be had: every change made here
    return nullptr;
  }
  return ix.behind.get();
}

Status WorkAreas::Area::CatchUp(bool wait) {
  for (Index& ix : indexes_) QV_RETURN_IF_ERROR(CatchUp(ix, wait));
  return Status::OK();
}

Status WorkAreas::Area::CatchUp(Index& ix, bool wait) {
  if (ix.behind && (wait || ix.behind->failed())) {
    Status s = ix.behind->Wait(&ix.backlog);
    if (!s.ok()) {
      ix.behind.reset();
      return s;
    }
  }
  if (!ix.held_failure.ok()) return std::exchange(ix.held_failure, Status::OK());
  size_t done = 0;
  Status s;
  for (; done < ix.backlog.size(); ++done) {
    const IndexBehind::Change& c = ix.backlog[done];
    s = IndexBehind::Make(ix.file.get(), c.insert, c.key, c.recno);
    if (!s.ok()) break;
  }
  ix.backlog.erase(ix.backlog.begin(), ix.backlog.begin() + static_cast<std::ptrdiff_t>(done));
  return s;
}

void WorkAreas::Area::StopBehind() {
  for (Index& ix : indexes_) {
    if (!ix.behind) continue;
    std::vector<IndexBehind::Change> left;
    Status s = ix.behind->Wait(&left);
    ix.behind.reset();
    ix.backlog.insert(ix.backlog.end(), left.begin(), left.end());
    if (!s.ok() && ix.held_failure.ok()) ix.held_failure = s;
  }
}

void WorkAreas::Area::ForgetKeys() {
  for (Index& ix : indexes_) {
    ix.key_valid = false;
    ix.in_file = true;
    ix.pending = false;
  }
  keys_pending_ = false;
}

void WorkAreas::Area::SetEof() {
  recno_ = table_->record_count() + 1;
  rec_ = blank_;
  eof_ = true;
  synced_ = false;
  ForgetKeys();
}

Status WorkAreas::Area::Load(uint32_t recno) {
  QV_RETURN_IF_ERROR(Commit());
  if (recno < 1 || recno > table_->record_count()) {
    SetEof();
    return Status::OK();
  }
  QV_RETURN_IF_ERROR(table_->Read(recno, rec_.data()));
  recno_ = recno;
  eof_ = false;
  ForgetKeys();
  return Status::OK();
}

Status WorkAreas::Area::EvalKey(const Index& ix, std::string* out, std::vector<int>* deps) const {
  if (ix.fast) {
    FastKeyBytes(ix.plan, rec_.data(), ix.file->key_length(), out);
    if (deps != nullptr) *deps = ix.plan.deps;
    return Status::OK();
  }
  Value v;
  std::string err;
  if (deps != nullptr) deps->clear();
  probe_ = deps;
  const bool ok = ix.key->Eval(ctx_, &v, &err);
  probe_ = nullptr;
  if (!ok) return Status::Invalid(ix.file->name() + ": " + err);
  if (!KeyBytes(ix.file->key_type(), ix.file->key_length(), v, out)) {
    return WrongKeyType(ix.file->name(), ix.file->key_type(), v);
  }
  return Status::OK();
}

Status WorkAreas::Area::CurrentKey(Index& ix) {
  if (ix.key_valid) return Status::OK();
  QV_RETURN_IF_ERROR(EvalKey(ix, &ix.key_bytes, &ix.deps));
  ix.key_valid = true;
  return Status::OK();
}

// A record the controlling index leads to. The table never loses records,
// so an entry beyond its end means the index belongs to another state of the
// table (or another table): reported rather than taken for the end.
Status WorkAreas::Area::LoadIndexed(const ndx::NdxFile& f, int32_t recno) {
  if (recno > 0 && static_cast<uint32_t>(recno) > table_->record_count()) {
    return Status::Corruption(f.name() + ": the index does not agree with " + table_->name() + ": it holds record " +
                              std::to_string(recno) + " of a table of " +
                              std::to_string(table_->record_count()) + " records");
  }
  return Load(recno > 0 ? static_cast<uint32_t>(recno) : table_->record_count() + 1);
}

Status WorkAreas::Area::SyncCursor() {
  if (synced_ || indexes_.empty() || eof_) return Status::OK();
  Index& ix = indexes_[0];
  QV_RETURN_IF_ERROR(CurrentKey(ix));
  bool found = false;
  QV_RETURN_IF_ERROR(ix.file->SeekEntry(ix.key_bytes, static_cast<int32_t>(recno_), &found));
  if (!found) {
    // A unique index keeps one record per key, so the record may be missing
    // from it: go on from where its key stands. Anywhere else the index
    // disagrees with the table (a record changed or added without it), and
    // going on from where the key "would" stand could walk the same records
    // again for ever: that is reported, not followed.
    int32_t r = 0;
    if (ix.file->unique()) QV_RETURN_IF_ERROR(ix.file->Seek(ix.key_bytes, &found, &r));
    if (!found) {
      return Status::Corruption(ix.file->name() + ": the index does not agree with " + table_->name() +
                                ": record " + std::to_string(recno_) + " is not under its key");
    }
  }
  synced_ = true;
  return Status::OK();
}

Status WorkAreas::Area::Use(FileSystem* fs, Clock* clock, std::string_view name, bool writable) {
  QV_RETURN_IF_ERROR(Close());
  std::unique_ptr<dbf::Table> t;
  QV_RETURN_IF_ERROR(dbf::Table::Open(fs, clock, WithExtension(name, ".dbf"), writable, &t));
  table_ = std::move(t);
  field_data_ = table_->fields().data();
  field_count_ = static_cast<unsigned>(table_->fields().size());
  blank_.assign(static_cast<size_t>(table_->record_length()), ' ');
  rec_ = blank_;
  layout_ = NewLayoutId();
  found_ = false;
  QV_RETURN_IF_ERROR(Load(1));
  bof_ = eof_;
  return Status::OK();
}

Status WorkAreas::Area::OpenIndex(FileSystem* fs, const std::string& name, Index* out) {
  std::unique_ptr<ndx::NdxFile> f;
  QV_RETURN_IF_ERROR(ndx::NdxFile::Open(fs, name, ndx::NdxFile::kDefaultCachePages, store_pages_, &f));
  Status s = Compile(f->key_expression(), &out->key);
  if (!s.ok()) {
    return Status::Invalid(name + ": the stored key expression cannot be evaluated: " + s.message());
  }
  out->file = std::move(f);
  out->fast = PlanFastKey(*out->key, *table_, &out->plan) &&
              (out->plan.kind == FastKey::Kind::kChars) == (out->file->key_type() == ndx::KeyType::kCharacter);
  // An expression over names this table does not have fails here, not at
  // the first change of a record.
  std::string probe;
  s = EvalKey(*out, &probe, nullptr);
  if (!s.ok()) {
    (void)out->file->Close();
    out->file.reset();
    return Status::Invalid(name + ": the stored key expression cannot be evaluated: " + s.message());
  }
  return Status::OK();
}

Status WorkAreas::Area::SetIndex(FileSystem* fs, const std::vector<std::string>& names) {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(CloseIndexes());
  if (names.empty()) return Status::OK();
  if (names.size() > static_cast<size_t>(kMaxIndexes)) {
    return Status::Invalid(AreaName() + ": at most " + std::to_string(kMaxIndexes) + " indexes");
  }
  std::vector<Index> opened;
  for (const std::string& n : names) {
    Index ix;
    Status s = OpenIndex(fs, WithExtension(n, ".ndx"), &ix);
    if (!s.ok()) {
      for (Index& o : opened) (void)o.file->Close();
      return s;
    }
    opened.push_back(std::move(ix));
  }
  indexes_ = std::move(opened);
  // Threads pay only where a change costs more than handing it over, and
  // only the POSIX files may be used from any thread (a test's Env counts
  // its calls in one place).
  behind_ok_ = indexes_.size() > 1 &&
               (threads_mode_ == IndexThreads::kAlways ||
                (threads_mode_ == IndexThreads::kWherePays && fs == PosixEnv() &&
                 std::thread::hardware_concurrency() >= 2));
  first_behind_ = first_thread_wanted_ && indexes_[0].file->FitsStore();
  return GoTop();
}

Status WorkAreas::Area::CloseIndexes() {
  Status first = used() ? Commit() : Status::OK();
  // The indexes with threads write their pages back on them, side by side
  // with the others here; the results are taken in index order.
  for (Index& ix : indexes_) {
    if (ix.behind) ix.behind->StartClose();
  }
  std::vector<Status> closed(indexes_.size());
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i].behind) closed[i] = indexes_[i].file->Close();
  }
  for (size_t i = 0; i < indexes_.size(); ++i) {
    Index& ix = indexes_[i];
    if (!ix.behind) continue;
    std::vector<IndexBehind::Change> left;
    closed[i] = ix.behind->CloseWait(&left);
    ix.behind.reset();
    // A change that failed there: reported, and the file closed here with
    // what it holds, as a failed change here leaves it.
    if (!closed[i].ok()) (void)ix.file->Close();
  }
  for (Index& ix : indexes_) {
    if (first.ok() && !ix.held_failure.ok()) first = ix.held_failure;
  }
  for (const Status& s : closed) {
    if (first.ok()) first = s;
  }
  indexes_.clear();
  asked_ = Asked();  // lookups asked for and not taken go with the indexes
  synced_ = false;
  return first;
}

Status WorkAreas::Area::CreateIndex(FileSystem* fs, std::string_view file, std::string_view key_text,
                                    const KeyEvaluator& eval, bool unique, const RecordHook& before_key,
                                    const ndx::NdxBuilder::Progress& after_keys) {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  const std::string name = WithExtension(file, ".ndx");
  // The stored text must serve to keep the index current later, so it has
  // to compile before anything is built.
  std::shared_ptr<const Expr> key;
  Status s = Compile(key_text, &key);
  if (!s.ok()) return Status::Invalid(name + ": " + s.message());
  // The target may be one of the open indexes: close them all first.
  QV_RETURN_IF_ERROR(CloseIndexes());

  std::unique_ptr<ndx::NdxBuilder> builder;
  ndx::KeyType type = ndx::KeyType::kCharacter;
  int key_length = 0;
  // Fixes the index's type and key length from its first key.
  auto start = [&](const Value& v) -> Status {
    QV_RETURN_IF_ERROR(KeyShapeOf(name, v, &type, &key_length));
    builder = std::make_unique<ndx::NdxBuilder>(fs, name, std::string(key_text), type, key_length, unique);
    builder->Reserve(table_->record_count());
    return Status::OK();
  };

  const uint32_t count = table_->record_count();
  Value v;
  std::string err, bytes;
  auto stopped = [&]() {
    return Status::Invalid(name + ": " + (err.empty() ? std::string("the build was stopped") : err));
  };
  FastKey plan;
  const bool fast = !eval && PlanFastKey(*key, *table_, &plan);
  if (fast) {
    // Straight from the table's bytes: no record is made current.
    const bool chars = plan.kind == FastKey::Kind::kChars;
    QV_RETURN_IF_ERROR(start(chars ? Value(std::string(static_cast<size_t>(plan.width), ' ')) : Value(0.0)));
    // One pass in large sequential reads straight into a block of our own.
    const size_t rl = static_cast<size_t>(table_->record_length());
    const uint32_t per_block = static_cast<uint32_t>(std::max<size_t>(1, kScanBytes / rl));
    std::vector<char> block(std::min(per_block, count) * rl + FastKeyMaker::kSlack);
    FastKeyMaker maker(plan, key_length);
    for (uint32_t first = 1; first <= count;) {
      const uint32_t n = std::min(per_block, count - first + 1);
      uint32_t whole = 0;
      const Status read = table_->ReadRecords(first, n, block.data(), &whole);
      // The records before a short read still come first, in order.
      for (uint32_t i = 0; i < whole; ++i) {
        const uint32_t r = first + i;
        if (before_key && !before_key(static_cast<int32_t>(r), &err)) return stopped();
        builder->Add(maker.Key(block.data() + i * rl), static_cast<int32_t>(r));
      }
      QV_RETURN_IF_ERROR(read);
      first += n;
    }
  }
  for (uint32_t r = 1; !fast && r <= count; ++r) {
    QV_RETURN_IF_ERROR(Load(r));
    if (before_key && !before_key(static_cast<int32_t>(r), &err)) return stopped();
    if (eval) {
      if (!eval(static_cast<int32_t>(r), &v, &err)) {
        return Status::Invalid(name + ": " + (err.empty() ? std::string("the key evaluator failed") : err));
      }
    } else if (!key->Eval(ctx_, &v, &err)) {
      return Status::Invalid(name + ": " + err);
    }
    if (!builder) QV_RETURN_IF_ERROR(start(v));
    if (!KeyBytes(type, key_length, v, &bytes)) return WrongKeyType(name, type, v);
    builder->Add(bytes, static_cast<int32_t>(r));
  }
  if (!builder) {
    // An empty table: the key's type and width come from the blank record.
    SetEof();
    if (!key->Eval(ctx_, &v, &err)) return Status::Invalid(name + ": " + err);
    QV_RETURN_IF_ERROR(start(v));
  }
  if (after_keys) builder->SetProgress(after_keys);
  QV_RETURN_IF_ERROR(builder->Finish());
  builder.reset();
  Index ix;
  QV_RETURN_IF_ERROR(OpenIndex(fs, name, &ix));
  indexes_.push_back(std::move(ix));
  return GoTop();
}

Status WorkAreas::Area::ScanKeys(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes,
                                 const RecordKeysVisitor& visit) {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  const size_t nk = key_texts.size();
  struct Key {
    std::shared_ptr<const Expr> expr;
    bool fast = false;
    FastKey plan;
    std::unique_ptr<FastKeyMaker> maker;
    std::string bytes;  // the evaluated key of the current record
  };
  std::vector<Key> keys(nk);
  shapes->assign(nk, KeyShape());
  const std::string& name = table_->name();
  std::string err;
  Value v;
  bool evaluated = false;  // some key is evaluated on the record
  for (size_t k = 0; k < nk; ++k) {
    Key& key = keys[k];
    QV_RETURN_IF_ERROR(Compile(key_texts[k], &key.expr));
    key.fast = PlanFastKey(*key.expr, *table_, &key.plan);
    KeyShape& shape = (*shapes)[k];
    if (key.fast) {
      // As a build would fix it: from the plan's blank key.
      const bool chars = key.plan.kind == FastKey::Kind::kChars;
      QV_RETURN_IF_ERROR(KeyShapeOf(name, chars ? Value(std::string(static_cast<size_t>(key.plan.width), ' ')) : Value(0.0),
                                    &shape.type, &shape.key_length));
      key.maker = std::make_unique<FastKeyMaker>(key.plan, shape.key_length);
    } else {
      evaluated = true;
    }
  }
  const uint32_t count = table_->record_count();
  if (count == 0) {
    // An empty table: the shapes come from the blank record.
    SetEof();
    for (size_t k = 0; k < nk; ++k) {
      if (keys[k].fast) continue;
      if (!keys[k].expr->Eval(ctx_, &v, &err)) return Status::Invalid(name + ": " + err);
      QV_RETURN_IF_ERROR(KeyShapeOf(name, v, &(*shapes)[k].type, &(*shapes)[k].key_length));
    }
    return Status::OK();
  }
  std::vector<std::string_view> views(nk);
  const size_t rl = static_cast<size_t>(table_->record_length());
  const uint32_t per_block = static_cast<uint32_t>(std::max<size_t>(1, kScanBytes / rl));
  std::vector<char> block(std::min(per_block, count) * rl + FastKeyMaker::kSlack);
  Status result;
  for (uint32_t first = 1; first <= count && result.ok();) {
    const uint32_t n = std::min(per_block, count - first + 1);
    uint32_t whole = 0;
    const Status read = table_->ReadRecords(first, n, block.data(), &whole);
    for (uint32_t i = 0; i < whole; ++i) {
      const uint32_t r = first + i;
      const char* rec = block.data() + i * rl;
      if (evaluated) {
        // The record is made current for the keys that are evaluated.
        rec_.assign(rec, rl);
        recno_ = r;
        eof_ = bof_ = false;
      }
      for (size_t k = 0; k < nk; ++k) {
        Key& key = keys[k];
        if (key.fast) {
          views[k] = key.maker->Key(rec);
          continue;
        }
        if (!key.expr->Eval(ctx_, &v, &err)) {
          result = Status::Invalid(name + ": " + err);
          break;
        }
        KeyShape& shape = (*shapes)[k];
        if (r == 1) {
          result = KeyShapeOf(name, v, &shape.type, &shape.key_length);
          if (!result.ok()) break;
        }
        if (!KeyBytes(shape.type, shape.key_length, v, &key.bytes)) {
          result = WrongKeyType(name, shape.type, v);
          break;
        }
        views[k] = key.bytes;
      }
      if (!result.ok()) break;
      visit(static_cast<int32_t>(r), rec, views);
    }
    if (result.ok()) result = read;
    first += n;
  }
  // The scan leaves no record current that anyone chose: back to the first.
  const Status top = Load(1);
  bof_ = eof_;
  return result.ok() ? top : result;
}

bool WorkAreas::Area::KeysFromBytes(const std::vector<std::string>& key_texts) const {
  if (!used()) return false;
  FastKey plan;
  for (const std::string& t : key_texts) {
    std::shared_ptr<const Expr> e;
    if (!Compile(t, &e).ok() || !PlanFastKey(*e, *table_, &plan)) return false;
  }
  return true;
}

Status WorkAreas::Area::ScanKeysParallel(
    const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes, int threads,
    const std::function<void(int, int32_t, const char*, const std::vector<std::string_view>&)>& visit) {
  if (!used()) return NoTable();
  const size_t nk = key_texts.size();
  std::vector<FastKey> plans(nk);
  shapes->assign(nk, KeyShape());
  const std::string& name = table_->name();
  for (size_t k = 0; k < nk; ++k) {
    std::shared_ptr<const Expr> e;
    if (!Compile(key_texts[k], &e).ok() || !PlanFastKey(*e, *table_, &plans[k])) {
      return Status::Invalid(name + ": the key " + key_texts[k] + " is not taken from the record bytes");
    }
    const bool chars = plans[k].kind == FastKey::Kind::kChars;
    QV_RETURN_IF_ERROR(KeyShapeOf(name, chars ? Value(std::string(static_cast<size_t>(plans[k].width), ' ')) : Value(0.0),
                                  &(*shapes)[k].type, &(*shapes)[k].key_length));
  }
  const uint32_t count = table_->record_count();
  const int n = static_cast<int>(std::max<uint32_t>(1, std::min<uint32_t>(static_cast<uint32_t>(std::max(threads, 1)), count)));
  const size_t rl = static_cast<size_t>(table_->record_length());
  dbf::Table& table = *table_;  // ReadRecords only reads (pread), safe from several threads
  std::vector<Status> results(static_cast<size_t>(n));
  auto run = [&](int t) {
    const uint32_t first = static_cast<uint32_t>(static_cast<uint64_t>(count) * t / n) + 1;
    const uint32_t last = static_cast<uint32_t>(static_cast<uint64_t>(count) * (t + 1) / n);
    std::vector<std::unique_ptr<FastKeyMaker>> makers;
    for (size_t k = 0; k < nk; ++k) makers.push_back(std::make_unique<FastKeyMaker>(plans[k], (*shapes)[k].key_length));
    std::vector<std::string_view> views(nk);
    const uint32_t per_block = static_cast<uint32_t>(std::max<size_t>(1, kScanBytes / rl));
    std::vector<char> block(std::min(per_block, std::max<uint32_t>(1, last + 1 - first)) * rl + FastKeyMaker::kSlack);
    for (uint32_t at = first; at <= last;) {
      const uint32_t m = std::min(per_block, last - at + 1);
      uint32_t whole = 0;
      const Status read = table.ReadRecords(at, m, block.data(), &whole);
      for (uint32_t i = 0; i < whole; ++i) {
        const char* rec = block.data() + i * rl;
        for (size_t k = 0; k < nk; ++k) views[k] = makers[k]->Key(rec);
        visit(t, static_cast<int32_t>(at + i), rec, views);
      }
      if (!read.ok()) {
        results[static_cast<size_t>(t)] = read;
        return;
      }
      at += m;
    }
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < n; ++t) workers.emplace_back(run, t);
  run(0);
  for (std::thread& w : workers) w.join();
  for (const Status& r : results) {
    if (!r.ok()) return r;
  }
  return Status::OK();
}

Status WorkAreas::Area::Close() {
  if (!used()) return Status::OK();
  Status first = Commit();
  Status s = CloseIndexes();
  if (first.ok()) first = s;
  s = table_->Close();
  if (first.ok()) first = s;
  table_.reset();
  field_data_ = nullptr;
  field_count_ = 0;
  dirty_ = false;
  eof_ = bof_ = true;
  found_ = false;
  recno_ = 0;
  rec_.clear();
  blank_.clear();
  return first;
}

Status WorkAreas::Area::GoTop() {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  QV_RETURN_IF_ERROR(SettleFirst());
  found_ = false;
  bof_ = false;
  uint32_t r = 1;
  if (!indexes_.empty()) {
    int32_t first = 0;
    QV_RETURN_IF_ERROR(indexes_[0].file->First(&first));
    QV_RETURN_IF_ERROR(LoadIndexed(*indexes_[0].file, first));
    r = static_cast<uint32_t>(first);
  } else {
    QV_RETURN_IF_ERROR(Load(r == 0 ? table_->record_count() + 1 : r));
  }
  synced_ = !eof_;
  if (eof_) bof_ = true;  // nothing to stand on
  return Status::OK();
}

Status WorkAreas::Area::GoBottom() {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  QV_RETURN_IF_ERROR(SettleFirst());
  found_ = false;
  bof_ = false;
  uint32_t r = table_->record_count();
  if (!indexes_.empty()) {
    int32_t last = 0;
    QV_RETURN_IF_ERROR(indexes_[0].file->Last(&last));
    QV_RETURN_IF_ERROR(LoadIndexed(*indexes_[0].file, last));
    r = static_cast<uint32_t>(last);
  } else {
    QV_RETURN_IF_ERROR(Load(r == 0 ? table_->record_count() + 1 : r));
  }
  synced_ = !eof_;
  if (eof_) bof_ = true;
  return Status::OK();
}

// Nothing to commit and the cursor on the current record, Skip(1) is the
// index's next entry and its record: the same checks as the general path
// (an entry past the table's end is reported), without the calls that find
// there is nothing to do.
Status WorkAreas::Area::StepIndexed() {
  found_ = false;
  bof_ = false;
  ndx::NdxFile& f = *indexes_[0].file;
  int32_t next = 0;
  QV_RETURN_IF_ERROR(f.Next(&next));
  if (next <= 0) {
    SetEof();
    return Status::OK();
  }
  if (static_cast<uint32_t>(next) > table_->record_count()) return LoadIndexed(f, next);
  if (const char* p = table_->WindowRecord(static_cast<uint32_t>(next))) {
    std::memcpy(rec_.data(), p, rec_.size());
  } else {
    QV_RETURN_IF_ERROR(table_->Read(static_cast<uint32_t>(next), rec_.data()));
  }
  recno_ = static_cast<uint32_t>(next);
  eof_ = false;
  ForgetKeys();
  synced_ = true;
  return Status::OK();
}

Status WorkAreas::Area::Skip(int n) {
  if (first_behind_ && used()) {
    QV_RETURN_IF_ERROR(Commit());
    QV_RETURN_IF_ERROR(SettleFirst());
  }
  if (n == 1 && synced_ && !dirty_ && !keys_pending_ && !eof_ && !indexes_.empty()) return StepIndexed();
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  found_ = false;
  if (n == 0) return Load(eof_ ? table_->record_count() + 1 : recno_);
  bof_ = false;
  const bool forward = n > 0;
  for (int64_t left = forward ? n : -static_cast<int64_t>(n); left > 0; --left) {
    if (forward && eof_) return Status::OK();
    int32_t next = 0;
    if (!indexes_.empty()) {
      ndx::NdxFile& f = *indexes_[0].file;
      if (eof_) {
        QV_RETURN_IF_ERROR(f.Last(&next));  // back from the end: the last record
      } else {
        QV_RETURN_IF_ERROR(SyncCursor());
        QV_RETURN_IF_ERROR(forward ? f.Next(&next) : f.Prev(&next));
      }
    } else if (eof_) {
      next = static_cast<int32_t>(table_->record_count());
    } else {
      next = static_cast<int32_t>(forward ? recno_ + 1 : recno_ - 1);
      if (next > count()) next = 0;
    }
    if (next <= 0) {
      if (forward) {
        SetEof();
      } else {
        // Before the first record: stay on it, bof() tells.
        bof_ = true;
        synced_ = false;
        if (eof_) return Status::OK();  // an empty table
      }
      return Status::OK();
    }
    if (indexes_.empty()) {
      QV_RETURN_IF_ERROR(Load(static_cast<uint32_t>(next)));
    } else {
      QV_RETURN_IF_ERROR(LoadIndexed(*indexes_[0].file, next));
    }
    synced_ = !indexes_.empty();
  }
  return Status::OK();
}

Status WorkAreas::Area::Goto(int32_t recno) {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  found_ = false;
  bof_ = false;
  QV_RETURN_IF_ERROR(Load(recno > 0 ? static_cast<uint32_t>(recno) : table_->record_count() + 1));
  synced_ = false;
  return Status::OK();
}

Status WorkAreas::Area::Seek(const Value& key) {
  if (!used()) return NoTable();
  if (indexes_.empty()) return Status::Invalid(table_->name() + ": seek without an open index");
  QV_RETURN_IF_ERROR(Commit());
  QV_RETURN_IF_ERROR(SettleFirst());
  ndx::NdxFile& f = *indexes_[0].file;
  std::string bytes;
  if (f.key_type() == ndx::KeyType::kCharacter && IsString(key)) {
    bytes = std::get<std::string>(key);  // shorter: a prefix; longer: cut by the index
  } else if (!KeyBytes(f.key_type(), f.key_length(), key, &bytes)) {
    return Status::Invalid(f.name() + ": seek with a " + TypeName(key) + " value in a " +
                           IndexKind(f.key_type()) + " index");
  }
  bool found = false;
  int32_t r = 0;
  QV_RETURN_IF_ERROR(f.Seek(bytes, &found, &r));
  bof_ = false;
  found_ = found && r > 0;
  if (!found_) {
    QV_RETURN_IF_ERROR(Load(table_->record_count() + 1));
    return Status::OK();
  }
  QV_RETURN_IF_ERROR(LoadIndexed(f, r));
  synced_ = true;
  return Status::OK();
}

Status WorkAreas::Area::LookUp(ndx::NdxFile& f, const std::vector<std::string>& keys, std::vector<KeyHit>* hits) {
  hits->assign(keys.size(), KeyHit());
  for (size_t i = 0; i < keys.size(); ++i) {
    bool found = false;
    int32_t r = 0;
    QV_RETURN_IF_ERROR(f.Seek(keys[i], &found, &r));
    if (found && r > 0) {
      (*hits)[i].recno = r;
      (*hits)[i].key = std::string(f.current_key());
    }
  }
  return Status::OK();
}

Status WorkAreas::Area::KeysLookable() {
  if (!used()) return NoTable();
  if (indexes_.empty()) return Status::Invalid(table_->name() + ": seek without an open index");
  QV_RETURN_IF_ERROR(Commit());
  const ndx::NdxFile& f = *indexes_[0].file;
  if (f.key_type() != ndx::KeyType::kCharacter) {
    return Status::Invalid(f.name() + ": keys looked up in a " + IndexKind(f.key_type()) + " index");
  }
  return Status::OK();
}

Status WorkAreas::Area::SeekKeys(const std::vector<std::string>& keys, std::vector<KeyHit>* hits) {
  QV_RETURN_IF_ERROR(KeysLookable());
  QV_RETURN_IF_ERROR(SettleFirst());
  synced_ = false;  // the index's cursor moves
  return LookUp(*indexes_[0].file, keys, hits);
}

Status WorkAreas::Area::AskKeys(std::vector<std::string>* keys) {
  DropAsked();  // what an earlier call asked for and did not take
  QV_RETURN_IF_ERROR(KeysLookable());
  asked_.keys = std::move(*keys);
  keys->clear();
  asked_.pending = true;
  IndexBehind* behind = first_behind_ ? Behind(0) : nullptr;
  if (behind == nullptr) return Status::OK();  // AskedKeys looks them up here
  asked_.generation = first_generation_;
  asked_.ticket = behind->Ask([this](ndx::NdxFile* file) {
    asked_.status = LookUp(*file, asked_.keys, &asked_.hits);
    asked_.ran = true;
  });
  return Status::OK();
}

void WorkAreas::Area::WaitAsked() {
  IndexBehind* behind = indexes_.empty() ? nullptr : indexes_[0].behind.get();
  // (A thread gone since has run the task or dropped it: it was waited
  // for, or joined.)
  if (asked_.ticket != 0 && behind != nullptr && asked_.generation == first_generation_) {
    behind->WaitAsked(asked_.ticket);
  }
  asked_.ticket = 0;
}

void WorkAreas::Area::DropAsked() {
  if (!asked_.pending) return;
  WaitAsked();  // the task may still write into asked_
  asked_ = Asked();
}

Status WorkAreas::Area::AskedKeys(std::vector<std::string>* keys, std::vector<KeyHit>* hits) {
  if (!asked_.pending) return Status::Invalid(AreaName() + ": no keys asked for");
  WaitAsked();
  synced_ = false;  // the index's cursor has moved
  if (!asked_.ran || !asked_.status.ok()) {
    // Not made there (a change before it failed, or no thread): made here,
    // where a failure is reported as SeekKeys reports it, the keys kept
    // for the next call.
    asked_.ran = false;
    QV_RETURN_IF_ERROR(SeekKeys(asked_.keys, &asked_.hits));
  }
  *keys = std::move(asked_.keys);
  *hits = std::move(asked_.hits);
  asked_ = Asked();
  return Status::OK();
}

Status WorkAreas::Area::Append() {
  if (!used()) return NoTable();
  QV_RETURN_IF_ERROR(Commit());
  uint32_t n = 0;
  QV_RETURN_IF_ERROR(table_->Append(blank_.data(), &n));
  rec_ = blank_;
  recno_ = n;
  eof_ = bof_ = found_ = false;
  synced_ = false;
  // Its keys are entered by the next Commit, once its fields are set: one
  // insert per index instead of a blank key entered and taken out again.
  for (Index& ix : indexes_) {
    ix.key_valid = false;
    ix.in_file = false;
    ix.pending = true;
  }
  keys_pending_ = !indexes_.empty();
  return Status::OK();
}

Status WorkAreas::Area::Get(std::string_view name, Value* out) const {
  if (!used()) return NoTable();
  const int i = table_->FieldIndex(name);
  if (i < 0) return Status::NotFound(table_->name() + ": no field " + Upper(name));
  dbf::DecodeFieldInto(table_->fields()[static_cast<size_t>(i)], rec_.data(), out);
  return Status::OK();
}

Status WorkAreas::Area::GetAt(int field, Value* out) const {
  if (!used()) return NoTable();
  if (field < 0 || static_cast<size_t>(field) >= table_->fields().size()) {
    return Status::NotFound(table_->name() + ": no field number " + std::to_string(field + 1));
  }
  dbf::DecodeFieldInto(table_->fields()[static_cast<size_t>(field)], rec_.data(), out);
  return Status::OK();
}

Status WorkAreas::Area::Put(std::string_view name, const Value& v) {
  if (!used()) return NoTable();
  const int fi = table_->FieldIndex(name);
  if (fi < 0) return Status::NotFound(table_->name() + ": no field " + Upper(name));
  const dbf::Field& f = table_->fields()[static_cast<size_t>(fi)];
  std::string& next = next_;
  next.assign(rec_);
  QV_RETURN_IF_ERROR(dbf::EncodeField(table_->name(), f, v, next.data()));
  // At the end of file there is no record to change, as in other xBase
  // programs; the value is checked all the same.
  if (eof_) return Status::OK();
  if (std::memcmp(next.data() + f.offset, rec_.data() + f.offset, static_cast<size_t>(f.length)) == 0) {
    return Status::OK();
  }
  // Indexes whose key may change: those whose evaluation read this field.
  // Their key as it stands in the file is taken before the record changes;
  // the new one is entered by the next Commit.
  for (Index& ix : indexes_) {
    if (ix.pending) continue;
    QV_RETURN_IF_ERROR(CurrentKey(ix));
    if (std::find(ix.deps.begin(), ix.deps.end(), fi) == ix.deps.end()) continue;
    ix.pending = true;
    keys_pending_ = true;
  }
  rec_.swap(next);
  dirty_ = true;
  return Status::OK();
}

Status WorkAreas::Area::Flush() {
  if (!used()) return Status::OK();
  Status first = Commit();
  // The files are written here: no thread may hold one meanwhile.
  StopBehind();
  if (first.ok()) first = CatchUp(false);
  for (Index& ix : indexes_) {
    Status s = ix.file->Flush();
    if (first.ok()) first = s;
  }
  Status s = table_->Flush();
  return first.ok() ? s : first;
}

std::vector<FieldSpec> WorkAreas::Area::fields() const {
  std::vector<FieldSpec> out;
  if (!used()) return out;
  for (const dbf::Field& f : table_->fields()) out.push_back({f.name, f.type, f.length, f.decimals});
  return out;
}

// ---------------------------------------------------------------------------

WorkAreas::WorkAreas(FileSystem* fs, Clock* clock, const ScopeChain* names)
    : fs_(fs), clock_(clock ? clock : ProcessClock()) {
  for (int i = 1; i <= kMaxAreas; ++i) areas_.push_back(std::make_unique<Area>(i, names, clock_));
}

WorkAreas::~WorkAreas() { (void)CloseAll(); }

WorkAreas::Area* WorkAreas::cur() const { return areas_[static_cast<size_t>(selected_ - 1)].get(); }

void WorkAreas::Select(int area) {
  if (area >= 1 && area <= kMaxAreas) selected_ = area;
}
int WorkAreas::selected() const { return selected_; }
bool WorkAreas::used() const { return cur()->used(); }

FileSystem* WorkAreas::fs() const { return fs_ ? fs_ : DefaultEnv(); }

Status WorkAreas::Use(std::string_view table) { return cur()->Use(fs(), clock_, table, true); }
Status WorkAreas::UseReadOnly(std::string_view table) {
  return cur()->Use(fs(), clock_, table, false);
}
Status WorkAreas::ScanKeys(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes,
                           const RecordKeysVisitor& visit) {
  return cur()->ScanKeys(key_texts, shapes, visit);
}
bool WorkAreas::KeysFromBytes(const std::vector<std::string>& key_texts) const {
  return cur()->KeysFromBytes(key_texts);
}
Status WorkAreas::ScanKeysParallel(
    const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes, int threads,
    const std::function<void(int, int32_t, const char*, const std::vector<std::string_view>&)>& visit) {
  return cur()->ScanKeysParallel(key_texts, shapes, threads, visit);
}
Status WorkAreas::SetIndex(const std::vector<std::string>& names) {
  return cur()->SetIndex(fs(), names);
}
Status WorkAreas::CloseIndexes() { return cur()->CloseIndexes(); }
void WorkAreas::SetIndexStorePages(int pages) { cur()->SetIndexStorePages(pages); }
void WorkAreas::SetFirstIndexThread(bool on) { cur()->SetFirstIndexThread(on); }
bool WorkAreas::FirstIndexOnThread() const { return cur()->FirstIndexOnThread(); }
Status WorkAreas::SeekKeys(const std::vector<std::string>& keys, std::vector<KeyHit>* hits) {
  return cur()->SeekKeys(keys, hits);
}
Status WorkAreas::AskKeys(std::vector<std::string>* keys) { return cur()->AskKeys(keys); }
Status WorkAreas::AskedKeys(std::vector<std::string>* keys, std::vector<KeyHit>* hits) {
  return cur()->AskedKeys(keys, hits);
}
int WorkAreas::IndexKeyLength() const { return cur()->IndexKeyLength(); }
void WorkAreas::SetIndexThreads(IndexThreads mode) { cur()->SetIndexThreads(mode); }
std::vector<ndx::NdxFile*> WorkAreas::OpenIndexes() const { return cur()->OpenIndexes(); }
Status WorkAreas::CreateIndex(std::string_view file, std::string_view key_text, KeyEvaluator eval,
                              bool unique) {
  return cur()->CreateIndex(fs(), file, key_text, eval, unique, nullptr);
}
Status WorkAreas::CreateIndex(std::string_view file, std::string_view key_text, bool unique,
                              RecordHook before_key) {
  return cur()->CreateIndex(fs(), file, key_text, nullptr, unique, before_key);
}
Status WorkAreas::CreateIndex(std::string_view file, std::string_view key_text, bool unique,
                              RecordHook before_key, ndx::NdxBuilder::Progress after_keys) {
  return cur()->CreateIndex(fs(), file, key_text, nullptr, unique, before_key, after_keys);
}
Status WorkAreas::Close() { return cur()->Close(); }

Status WorkAreas::CloseAll() {
  Status first;
  for (auto& a : areas_) {
    Status s = a->Close();
    if (first.ok()) first = s;
  }
  selected_ = 1;
  return first;
}

Status WorkAreas::GoTop() { return cur()->GoTop(); }
Status WorkAreas::GoBottom() { return cur()->GoBottom(); }
Status WorkAreas::Skip(int n) { return cur()->Skip(n); }
Status WorkAreas::Goto(int32_t recno) { return cur()->Goto(recno); }
Status WorkAreas::Seek(const Value& key) { return cur()->Seek(key); }
bool WorkAreas::found() const { return cur()->found(); }
bool WorkAreas::eof() const { return cur()->eof(); }
bool WorkAreas::bof() const { return cur()->bof(); }
int32_t WorkAreas::RecNo() const { return cur()->recno(); }
int32_t WorkAreas::RecCount() const { return cur()->count(); }
bool WorkAreas::Deleted() const { return cur()->deleted(); }
Status WorkAreas::Append() { return cur()->Append(); }
int WorkAreas::FieldIndex(std::string_view name) const { return cur()->FieldIndex(name); }
Status WorkAreas::Get(std::string_view name, Value* out) const { return cur()->Get(name, out); }
Status WorkAreas::GetAt(int field, Value* out) const { return cur()->GetAt(field, out); }

Value WorkAreas::Field(std::string_view name) const {
  Value v;
  if (!cur()->Get(name, &v).ok()) return {};
  return v;
}

std::string_view WorkAreas::RecordBytes() const { return cur()->record_bytes(); }

bool WorkAreas::FieldPlace(int field, char* type, int* offset, int* length) const {
  const dbf::Field* f = cur()->field_at(field);
  if (f == nullptr) return false;
  *type = f->type;
  *offset = f->offset;
  *length = f->length;
  return true;
}

Status WorkAreas::Put(std::string_view name, const Value& v) { return cur()->Put(name, v); }
Status WorkAreas::Flush() { return cur()->Flush(); }
Status WorkAreas::WriteRecord() { return cur()->WriteRecord(); }
Status WorkAreas::HoldAppends(size_t bytes) { return cur()->HoldAppends(bytes); }
const EvalContext& WorkAreas::context() const { return cur()->context(); }
std::vector<FieldSpec> WorkAreas::fields() const { return cur()->fields(); }

}  // namespace quorvel::runtime
