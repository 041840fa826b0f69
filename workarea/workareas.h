// Work areas: the table engine as the commands use it.
//
// Numbered work areas, one selected, each holding at most one dBASE III
// table with up to kMaxIndexes open NDX indexes (the first controls the
// order). Records marked deleted are seen like all others. Changes to the
// current record are written when the record pointer moves, on Flush and on
// Close; an appended record is on disk, with the header's record count,
// before Append returns (unless the area holds its appends: HoldAppends). Every open index of the area is kept current on
// Append and on Put of a key field: the changed keys of the current record
// are entered before anything moves the pointer or reads an index, and an
// index whose key a change leaves alone is not touched.
//
// Every operation that can fail returns a Status naming the file; commands
// pass it to the run-time error handler (Must in runtime_error.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "ndx/ndx.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "xbase/expr.h"
#include "xbase/named_values.h"
#include "xbase/value.h"

namespace quorvel::runtime {

struct FieldSpec {
  std::string name;  // upper case, at most 10 characters
  char type = 'C';   // C N D L (M carried)
  int length = 1;
  int decimals = 0;
};

// Creates an empty dBASE III table (version 0x03, end mark, today's date;
// ".dbf" added to a name without extension), replacing a file of that name.
// Invalid for a bad field list. For the setup tool and tests; the commands
// never create tables. nullptr: the process's Env and clock.
Status CreateTable(FileSystem* fs, std::string_view name, const std::vector<FieldSpec>& fields,
                   Clock* clock = nullptr);

// Computes the key of the current record during an index build. Called once
// per record in record-number order (recno from 1); returns false with *err
// set to stop the build.
using KeyEvaluator = std::function<bool(int32_t recno, Value* key, std::string* err)>;

// Called once per record during an index build whose keys the engine takes
// itself, in record-number order (recno from 1), before that record's key is
// taken; returns false with *err set to stop the build. It must not rely on
// the record being current: keys taken straight from the record bytes make
// no record current.
using RecordHook = std::function<bool(int32_t recno, std::string* err)>;

// The type and length of an index's keys.
struct KeyShape {
  ndx::KeyType type = ndx::KeyType::kCharacter;
  int key_length = 0;
};

// One record of a key scan: its number, its bytes (the table's record
// length) and its keys (as the index stores them), valid during the call.
using RecordKeysVisitor =
    std::function<void(int32_t recno, const char* rec, const std::vector<std::string_view>& keys)>;
// The temporary file an index build of file (".ndx" added to a name
// without extension) writes beside it before renaming it into place.
std::string IndexBuildTempName(std::string_view file);

class WorkAreas {
 public:
  static constexpr int kMaxAreas = 10;
  static constexpr int kMaxIndexes = 15;

  // The files, the clock (the date tables take at each change, DATE() in
  // expressions) and the named values expressions see (the scope current
  // at each evaluation); nullptr: the process's DefaultEnv() and
  // DefaultClock(), as they are at each call, and no named values.
  explicit WorkAreas(FileSystem* fs = nullptr, Clock* clock = nullptr,
                     const ScopeChain* names = nullptr);
  ~WorkAreas();
  WorkAreas(const WorkAreas&) = delete;
  WorkAreas& operator=(const WorkAreas&) = delete;

  // Areas are numbered 1..kMaxAreas.
  void Select(int area);
  int selected() const;
  bool used() const;  // the selected area holds a table

  // Opens a table (".dbf" added to a name without extension) in the selected
  // area, closing what was open there, read and write; the pointer goes to
  // record 1 (or end of file for an empty table). NotFound naming the file
  // when it is missing, Corruption naming it and the fault when damaged.
  Status Use(std::string_view table);
  // The same without write access (a read-only board can be read): any
  // change of a record or an index then fails with the file's error.
  Status UseReadOnly(std::string_view table);
  // Closes the area's indexes and opens these (".ndx" added); the first
  // controls the order; the pointer goes to the first record in that order.
  // A missing file is NotFound; one whose stored key expression cannot be
  // compiled or evaluated on this table is Invalid naming it. On failure no
  // index is open.
  Status SetIndex(const std::vector<std::string>& names);
  Status CloseIndexes();
  // How many pages as read from the file each index the selected area
  // opens from now on may keep (ndx::NdxFile::Open; the default suits
  // seeks and walks). Changes that fall all over a large index run faster
  // with its pages in memory, at 512 bytes a page.
  void SetIndexStorePages(int pages);
  // Whether the selected area's indexes opened from now on make their
  // changes on threads of their own, one per index, all but the first
  // (which controls the order and answers seeks at once; but see
  // SetFirstIndexThread): kWherePays on
  // the process's POSIX files with two cores or more, kAlways on any files
  // whose handles may be used from another thread (tests). The files come
  // out as they would without; a failure met on a thread is reported by
  // the area's next change, or at the latest by WriteRecord, Flush or
  // Close, each of which waits for every change given to the threads.
  enum class IndexThreads { kNone, kWherePays, kAlways };
  void SetIndexThreads(IndexThreads mode);
  // With index threads, the first index's changes go to a thread of their
  // own too, for the indexes opened from now on whose first index fits its
  // store (SetIndexStorePages): every use of it here (Seek, SeekKeys, Skip,
  // GoTop, GoBottom) first waits for the changes given to it. For a caller
  // whose changes far outnumber those uses, which it looks up ahead in
  // batches. (A first index larger than its store stays here, where each
  // change follows the lookup that read its page, still in memory.)
  void SetFirstIndexThread(bool on);
  // Whether the selected area's first index makes its changes on a thread.
  bool FirstIndexOnThread() const;
  // The selected area's open indexes, in the order SetIndex was given
  // them; good until they are closed (their threads are stopped first:
  // the caller may use them at once, until the area's next change).
  std::vector<ndx::NdxFile*> OpenIndexes() const;
  // Bulk-builds an index of the selected area's table into a temporary file
  // beside the target, renamed over it only when complete. key_text is what
  // the file stores; eval computes each key (nullptr: key_text compiled and
  // evaluated on each record). eval is called once per record in record
  // order with that record current. The key type and width come from the
  // first key (for an empty table from key_text on the blank record); a
  // character key of another width is cut or padded. key_text must compile.
  // Afterwards the new index is the area's only open index and controls the
  // order (pointer at its first record); after a failure no index is open.
  Status CreateIndex(std::string_view file, std::string_view key_text,
                     KeyEvaluator eval = nullptr, bool unique = false);
  // The same build with the keys computed by the engine from key_text, as
  // with a null evaluator (straight from the record bytes where the key
  // allows it), and before_key called before each record's key. A hook
  // that fails stops the build; the file of that name is then left as it was.
  Status CreateIndex(std::string_view file, std::string_view key_text, bool unique, RecordHook before_key);
  // The same, with after_keys told how far sorting and writing the keys
  // are once they are all taken (see ndx::NdxBuilder::SetProgress); false
  // from it stops the build like a failing hook.
  Status CreateIndex(std::string_view file, std::string_view key_text, bool unique, RecordHook before_key,
                     ndx::NdxBuilder::Progress after_keys);
  // One pass over the selected area's table in record order giving, for
  // each record, its bytes and the key each of key_texts gives it, exactly
  // as CreateIndex would enter it (*shapes: the type and length a build
  // would fix, also for an empty table, which visits nothing). Key texts
  // must compile. The pointer is on record 1 afterwards.
  Status ScanKeys(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes,
                  const RecordKeysVisitor& visit);
  // True when every key of key_texts comes straight from the record bytes
  // of the selected area's table (fields joined by "+", UPPER, DTOS, one
  // numeric or date field): keys no evaluation is needed for.
  bool KeysFromBytes(const std::vector<std::string>& key_texts) const;
  // The keys of ScanKeys on `threads` threads at once, each over its own
  // run of records: visit gets the thread's number (0 .. threads - 1), the
  // record's bytes and its keys, and is called on that thread, in record
  // order within its run; the runs follow each other in thread order. Only for
  // keys KeysFromBytes accepts (Invalid otherwise). It changes nothing in
  // the area and only reads its table, so ScanKeys may walk the same area
  // on another thread meanwhile; a change not yet written is not seen.
  Status ScanKeysParallel(const std::vector<std::string>& key_texts, std::vector<KeyShape>* shapes, int threads,
                          const std::function<void(int thread, int32_t recno, const char* rec,
                                                   const std::vector<std::string_view>& keys)>& visit);
  // Closes the selected area's table and indexes (writes pending changes).
  Status Close();
  // Closes every area; area 1 is then selected.
  Status CloseAll();

  // ---- Navigation, in the controlling order (record order without index).
  Status GoTop();
  Status GoBottom();
  Status Skip(int n = 1);  // past the last record: eof() true, RecNo() = count + 1
  Status Goto(int32_t recno);
  // Seek in the controlling index: a character key shorter than the index
  // key finds the first key that begins with it, a longer one is cut; numeric
  // and date keys match exactly. No match: found() false, eof() true, the
  // record is the blank one after the last. Invalid without an index or for
  // a key of the wrong type. found() is reset by every other move.
  Status Seek(const Value& key);
  // Looks up character keys, as Seek takes them, in the controlling index
  // without moving the record pointer (the pending record is written
  // first, as Seek writes it): for each key, the record number Seek would
  // find (0: none) and the index key of that entry. The lookups go in the
  // order given: keys in rising order walk the index's leaves once, rather
  // than reading them at random.
  struct KeyHit {
    int32_t recno = 0;
    std::string key;
  };
  Status SeekKeys(const std::vector<std::string>& keys, std::vector<KeyHit>* hits);
  // SeekKeys in two halves: AskKeys takes the keys (the pending record
  // written first; *keys is left empty, or as it was on a failure), and
  // AskedKeys gives them back with their hits. With
  // the first index on a thread (SetFirstIndexThread) the lookups are made
  // there in between, once the changes given before AskKeys are made, while
  // this thread goes on; the hits then tell what the index held at some
  // moment after AskKeys, which changes made since may have overtaken.
  // AskedKeys waits for the lookups alone, not for the changes given after.
  // Without such a thread the lookups are made by AskedKeys. A failure is
  // reported by AskedKeys, which the next call then makes again; a second
  // AskKeys drops what the first asked for, as closing the indexes does.
  Status AskKeys(std::vector<std::string>* keys);
  Status AskedKeys(std::vector<std::string>* keys, std::vector<KeyHit>* hits);
  // The key length of the controlling index (0 without one).
  int IndexKeyLength() const;
  bool found() const;
  bool eof() const;
  bool bof() const;
  int32_t RecNo() const;
  int32_t RecCount() const;
  bool Deleted() const;

  // Appends a blank record and makes it current.
  Status Append();
  // Field number by name (any case), -1 when the table has no such field.
  int FieldIndex(std::string_view name) const;
  // A field of the current record: C at full width, N double, D Date, L bool.
  // At end of file fields read blank. NotFound for an unknown field.
  Status Get(std::string_view name, Value* out) const;
  // The same by field number (FieldIndex), for callers that read the same
  // fields of many records. NotFound for a number out of range.
  Status GetAt(int field, Value* out) const;
  // Convenience: the value, or nil when the field does not exist.
  Value Field(std::string_view name) const;
  // The current record's bytes as the table holds them (the blank record at
  // end of file; empty without a table), valid until the pointer moves or a
  // field is changed, and where field number `field` lies in them: for
  // callers that read the same fields of many records straight from the
  // bytes. FieldPlace is false for a number out of range.
  std::string_view RecordBytes() const;
  bool FieldPlace(int field, char* type, int* offset, int* length) const;
  // Assigns: strings cut or padded to the width; numbers right-aligned with
  // the field's decimals (asterisks when too wide); dates YYYYMMDD; logicals T/F.
  // Invalid for a value of another type; at end of file nothing is changed.
  Status Put(std::string_view name, const Value& v);
  Status Flush();
  // Writes the current record's changes and enters its changed keys, as a
  // move of the pointer would, without moving: the table then holds every
  // record in full, held appends written (a run journal commits after
  // this). Index pages stay in the cache.
  Status WriteRecord();
  // The selected area's table holds its appends in memory, up to about
  // bytes of them, until WriteRecord, Flush or Close (dbf::Table::
  // HoldAppends): only for a run whose journal commits after WriteRecord
  // and drops whatever a dead run added since. 0 writes them and stops.
  Status HoldAppends(size_t bytes);
  // The current record as an expression context (fields of the selected area).
  const EvalContext& context() const;
  std::vector<FieldSpec> fields() const;

  class Area;  // one work area; workareas.cc

 private:
  Area* cur() const;
  FileSystem* fs() const;
  FileSystem* fs_;
  Clock* clock_;
  std::vector<std::unique_ptr<Area>> areas_;
  int selected_ = 1;
};

}  // namespace quorvel::runtime
