// The catalogue for browsers and for programs: the HTML pages (MAST.HTM, or
// with "/SDIRS" one page per area and INDEX.HTM), MAST.JSON, and the
// long descriptions of QVEXT.TXT that both show.
//
// The walk of /LIST feeds a ListFeed: the board once, then each listed area
// and its files in list order. Each writer streams what it is fed into its
// files (ListFile: temporary name, renamed when complete), so memory stays
// the same whatever the size of the catalogue.
//
// Text in the tables is code page 437; what these files hold is UTF-8,
// escaped for HTML or JSON (EscapeHtml, JsonString).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basics/status.h"
#include "lists/list_file.h"
#include "platform/env.h"
#include "xbase/value.h"

namespace quorvel::lists {

// ---- Text conversion.
// Code page 437 to UTF-8 with <, >, &, " and ' as character references.
void EscapeHtml(std::string_view cp437, std::string* out);
// A JSON string (quotes included) of code page 437 text: UTF-8, with the
// quote, the backslash and the control characters escaped.
void JsonString(std::string_view cp437, std::string* out);
// "2026-03-05"; "" for the empty date.
std::string IsoDate(runtime::Date d);

// ---- Long descriptions: QVEXT.TXT's records by file name (upper case, as
// the records name them), deleted records left out; of two records of one
// name the later one (the file was added again). A missing file is no
// error: no file has a long description then.
//
// Load only opens the file; its records are read at the first Find, so a
// list in which no file has a long description never reads them. Only
// where each record's text lies is kept (24 bytes a name), and the text is
// read when a file asks for it. Up to memory_bytes of these places are
// sorted in memory. A larger file's go in sorted runs of that size to a
// temporary file beside it, removed from the directory as soon as it is
// made (nothing is left behind however the run ends), and are merged
// there into one sorted index; Find takes it a page at a time, binary
// search over the pages' first keys (at most kMaxFences of them) then in
// the page. The same memory_bytes hold the run, then the merges' blocks,
// then the pages read, so memory stays the same whatever the size of the
// file. An area's files ask in name order, so they read the index's pages
// in order too. Where no temporary file can be written, every place is
// kept in memory instead. Names longer than a DOS name (which FILE_NAME
// cannot hold unless a board widened it) are kept by name in memory. The
// file stays open from Load to the end.
class LongTexts {
 public:
  static constexpr size_t kMemoryBytes = 2 << 20;

  explicit LongTexts(size_t memory_bytes = kMemoryBytes);
  LongTexts(const LongTexts&) = delete;
  LongTexts& operator=(const LongTexts&) = delete;
  ~LongTexts();

  runtime::Status Load(runtime::Env* env, std::string_view name);
  // *text is the file's long description, valid until the next Find, or
  // nullptr when it has none. Fails only when a file cannot be read.
  runtime::Status Find(std::string_view file_name, const std::string** text);
  // The names that have a text, and whether their index went to the
  // temporary file (both read the records first when Find has not).
  size_t size();
  bool spilled();

 private:
  static constexpr size_t kKeyBytes = 12;  // a DOS name, as FILE_NAME holds
  struct Where {
    uint64_t offset = 0;  // of the text's first byte
    uint64_t length = 0;  // trailing blanks left out
  };
  // Names of up to kKeyBytes bytes (without a NUL), padded with NULs;
  // sorted by name, then by place in the file. Written to the temporary
  // file as they are.
  struct Entry {
    char key[kKeyBytes];
    uint32_t length;
    uint64_t offset;
  };
  // A sorted stretch of entries in the temporary file.
  struct Run {
    uint64_t at = 0;  // byte offset
    uint64_t count = 0;
  };

  static int CompareKeys(const char* a, const char* b);
  static bool KeyLess(const Entry& x, const Entry& y);
  static void SortOnePerName(std::vector<Entry>* v);
  runtime::Status Index();
  runtime::Status Scan(bool may_spill);
  runtime::Status Spill();
  runtime::Status Merge(const std::vector<Run>& in, bool last, Run* out);
  runtime::Status FindShort(std::string_view file_name, Where* found, bool* have);
  runtime::Status Read(const Where& w, const std::string** text);

  const size_t run_entries_;  // entries sorted in memory at a time
  runtime::Env* env_ = nullptr;
  std::string spill_name_;
  bool indexed_ = false;
  runtime::Status index_status_;  // of reading the records: each Find's after a failure
  size_t names_ = 0;

  // All the entries when they fit (one a name); else the run being
  // gathered, then the merges' blocks, then the index's pages.
  std::vector<Entry> entries_;
  std::unordered_map<std::string, Where> long_keys_;  // any other name

  // The temporary file: its runs, then the index (one entry a name) in
  // pages of per_page_ entries, each page's first key in fences_.
  std::unique_ptr<runtime::RandomFile> spill_;
  bool spill_failed_ = false;
  uint64_t spill_end_ = 0;
  std::vector<Run> runs_;
  Run index_;
  size_t per_page_ = 0;
  std::vector<std::array<char, kKeyBytes>> fences_;
  std::vector<uint64_t> slots_;  // the page in each page of entries_

  std::unique_ptr<runtime::RandomFile> file_;
  std::string text_;            // what the last Find returned
  std::vector<char> block_;     // a block of the file, read ahead
  uint64_t block_at_ = 0;
  size_t block_len_ = 0;
  size_t ahead_ = 0;            // the size of the last block read
};

struct BoardInfo {
  std::string name;      // SYSNAME, trailing blanks removed
  std::string phone;     // SYSPHONE, trailing blanks removed
  runtime::Date today;
  long long records = 0;  // the catalogue's record count
};

struct AreaInfo {
  std::string level;      // AREALVL at its width
  std::string number;     // FARAREA at its width
  std::string desc;       // FARDESC, trailing blanks removed
  std::string path;       // FARPATH, trailing blanks removed
  bool cd = false;
};

struct FileInfo {
  std::string_view name;  // FILE_NAME, blanks removed at both ends
  double size = 0;
  runtime::Date date;
  runtime::Date putol;
  double downloads = 0;
  bool invisible = false;
  bool offline = false;
  std::string_view desc;  // DESCRIP, trailing blanks removed
  const std::string* long_desc = nullptr;  // valid while the feeds take the file
};

// Where a writer reports a file it could not write (the run goes on).
using FailureSink = std::function<void(const std::string& name, const runtime::Status& s)>;

class ListFeed {
 public:
  virtual ~ListFeed() = default;
  virtual void Board(const BoardInfo& board) = 0;
  virtual void Area(const AreaInfo& area) = 0;
  virtual void File(const FileInfo& file) = 0;
  // After the last area; puts the files in place. Returns the number of
  // files written.
  virtual int Finish() = 0;
};

// MAST.HTM (per_area false) or one LEVEL+AREA.HTM per area and INDEX.HTM;
// invisible files are left out as in the text lists. prefix is put in front
// of each name as INXPATH is.
std::unique_ptr<ListFeed> NewHtmlFeed(runtime::Env* env, std::string prefix, bool per_area,
                                      FailureSink fail);
// MAST.JSON: every file of the listed areas, invisible ones flagged.
std::unique_ptr<ListFeed> NewJsonFeed(runtime::Env* env, std::string prefix, FailureSink fail);

// ---- The new-files list: the files put on line in the last `days` days,
// newest first (files of one day in list order), collected as the walk
// goes; NEWFILES.INX in the master list's line format, and with html
// NEWFILES.HTM.
//
// Up to memory_bytes of the files are kept in memory. Past that each
// batch goes, sorted, to a temporary file (made in the current directory
// and removed from it at once, as LongTexts does its own), and Write merges the
// batches back in order, so a window of years on a large board takes no
// more memory than one of a week. Where the temporary file cannot be
// written the files stay in memory.
class NewFiles {
 public:
  static constexpr size_t kMemoryBytes = 2 << 20;

  // env makes the temporary file in dir, a DOS directory name ending in a
  // separator ("" for the current one); nullptr for the default Env.
  NewFiles(int days, runtime::Date today, runtime::Env* env = nullptr, std::string dir = "",
           size_t memory_bytes = kMemoryBytes);
  ~NewFiles();
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;
  // True when a file put on line on putol belongs in the list.
  bool Wanted(runtime::Date putol) const;
  void Add(const AreaInfo& area, const FileInfo& file, std::string line);
  // Writes the lists; the number of files written.
  int Write(runtime::Env* env, const std::string& prefix, const BoardInfo& board, bool html,
            const FailureSink& fail);
  size_t count() const { return count_; }
  bool spilled() const { return spill_ != nullptr; }

 private:
  struct Entry {
    runtime::Date putol;
    std::string line;  // the master list's file line
    std::string area;  // "Area 005-01: Utilities"
    std::string name, date, desc, long_desc;
    double size;
    bool offline;
  };
  // A batch in the temporary file, newest first.
  struct Run {
    uint64_t at = 0;  // byte offset
    uint64_t bytes = 0;
  };
  class Reader;
  using Each = std::function<void(const Entry&)>;

  static void Encode(const Entry& e, std::string* out);
  void Spill();
  void Order();
  runtime::Status Merge(const std::vector<Run>& runs, bool with_memory, const Each& each);
  runtime::Status ForEach(const Each& each);

  int days_;
  runtime::Date today_;
  runtime::Env* env_;
  const std::string spill_name_;
  const size_t memory_bytes_;
  std::vector<Entry> entries_;  // those not in the temporary file, last
  std::vector<uint32_t> order_;  // entries_ newest first (Order)
  size_t bytes_ = 0;            // about what entries_ takes
  size_t count_ = 0;
  std::unique_ptr<runtime::RandomFile> spill_;
  bool spill_failed_ = false;
  uint64_t spill_end_ = 0;
  std::vector<Run> runs_;
};

// The heading of NEWFILES.INX, line by line.
std::vector<std::string> NewFilesHeading(const BoardInfo& board, int days, size_t count);

}  // namespace quorvel::lists
