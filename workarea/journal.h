// The run journal: what lets the next run finish the job of one that died.
//
// A run that changes tables keeps a small text file beside them for as long
// as it works. It names the tables it appends to, the text files it appends
// to and the indexes its changes reach, with the record counts and sizes
// they had at the start; from time to time the run commits: it hands its
// appended data to the disk, then writes the counts and sizes reached into
// the journal (one fixed-width line, checksummed, written in place and
// synced). A run that ends well commits a last time, syncs its indexes too
// and removes the journal.
//
// Whoever finds a journal (RecoverRun, before any other work) knows a run
// died and puts the board back where that run last committed: each table
// is cut to its committed record count (header count, end mark and file
// length agree again; a blank or partial record behind it goes), each text
// file to its committed size, and each index is rebuilt from its table into
// a temporary file renamed over the old one. Everything before the last
// commit was synced before the commit said so; what came after is dropped
// whole, so an entry of a run is all there or not there at all. A recovery
// that dies in turn leaves the journal, and the next run does it again.
//
// The tables and indexes keep their formats: nothing is added inside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::runtime {

namespace ndx {
class NdxFile;
}

class RunJournal {
 public:
  struct IndexEntry {
    std::string file;   // the .ndx file
    std::string table;  // the .dbf file it indexes
    std::string key;    // key expression as it is to be stored
    bool unique = false;
  };
  struct Plan {
    std::vector<std::string> tables;  // .dbf files appended to
    std::vector<std::string> texts;   // text files appended to
    std::vector<IndexEntry> indexes;  // rebuilt after a failure
  };
  // Marks: the record count of each table, then the size in bytes of each
  // text, in the order of the plan.
  using Marks = std::vector<int64_t>;

  // Hands the plan's tables and texts to the disk as they stand (marks says
  // what they hold now), then writes the journal under a temporary name,
  // syncs it and renames it into place.
  static Status Begin(Env* env, std::string name, Plan plan, const Marks& marks,
                      std::unique_ptr<RunJournal>* out);
  // An index entry with the key expression and uniqueness stored in the
  // index file itself (so a rebuild stores the same text).
  // The whole file is checked first (ndx/ndx_verify.h): a damaged index is
  // Corruption naming its first fault.
  static Status IndexFromFile(Env* env, std::string_view file, std::string_view table, IndexEntry* out);
  // The same for several files at once, each checked on a thread of its
  // own; one Status for each file, and its entry in (*out)[i] when OK.
  static std::vector<Status> IndexesFromFiles(Env* env, const std::vector<std::string>& files,
                                              std::string_view table, std::vector<IndexEntry>* out);
  // The same with the indexes open already (open[i] is files[i]; an empty
  // list or a null one: the file is opened for its check), each checked
  // through its own pages (ndx::NdxFile::Verify), where what the check
  // read stays for the changes the run makes next.
  static std::vector<Status> IndexesFromFiles(Env* env, const std::vector<std::string>& files,
                                              std::string_view table,
                                              const std::vector<ndx::NdxFile*>& open,
                                              std::vector<IndexEntry>* out);

  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Syncs the tables and texts, then records marks as the committed state.
  // The caller has written everything up to marks (records complete, no
  // text held back).
  Status Commit(const Marks& marks);
  // The run is done: Commit(marks), the indexes synced, the journal removed.
  Status End(const Marks& marks);

  const std::string& name() const { return name_; }
  int commits() const { return commits_; }

 private:
  RunJournal(Env* env, std::string name, Plan plan);
  Status SyncData();

  Env* env_;
  std::string name_;
  Plan plan_;
  std::vector<std::unique_ptr<RandomFile>> data_;  // tables then texts, kept open to sync
  std::unique_ptr<RandomFile> file_;               // the journal
  uint64_t commit_offset_ = 0;                     // where the commit line starts
  int commits_ = 0;
};

// Finishes the business of a run that died: when a journal of that name
// exists, the board goes back to its last committed state (see above) and
// the journal is removed; *found says whether there was one. A journal that
// cannot be read is Corruption naming it; the board is then left alone.
Status RecoverRun(Env* env, std::string_view journal, bool* found);

// Hands a file's data to the disk (opened for it, read-only).
Status SyncFile(Env* env, std::string_view name);

}  // namespace quorvel::runtime
