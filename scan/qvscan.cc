// /SCAN: the area walk, the comparison of each area's directory with its DIR
// file, and the atomic replacement of the DIR file.
//
// The areas are taken as /ADD takes them: the area table in the order of
// its fararea index, areas numbered "000" left out, the files of an area
// reached through its access path (the true drive in place of the path's
// drive letter behind a CD server). Areas on CD are not scanned: their DIR
// files describe discs, not a directory this program can add to.
#include "scan/qvscan.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "basics/ascii.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "import/listing_line.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "scan/listing_writer.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::scan {

namespace {

using import::AllTrim;
using import::RightTrim;
using import::Upper;
using runtime::Env;
using runtime::Handle;
using runtime::Must;
using runtime::StrNum;
using runtime::Value;

constexpr const char* kTitle = " QUORVEL 1.0 FILE MGR. ";
constexpr int kNoticeWidth = 49;
constexpr const char* kNotice = "Scanning the file areas for new files";
// The temporary name a DIR file is written under, in its own directory.
constexpr const char* kTempName = "QVSCAN.$$$";
// Names of files left out for not fitting a DIR file, shown per area.
constexpr size_t kUnfitShown = 5;

std::string Centered(std::string_view text, int width) {
  std::string s(text.substr(0, static_cast<size_t>(width)));
  const int left = (width - static_cast<int>(s.size())) / 2;
  s.insert(0, static_cast<size_t>(left), ' ');
  s.resize(static_cast<size_t>(width), ' ');
  return s;
}

struct Area {
  std::string dirname;  // trailing blanks removed
  std::string area_no;
  std::string level;
  std::string path;  // FARPATH, trailing blanks removed
  std::string desc;
  bool cd = false;
  std::string truedrv;
  bool cdserver = false;

  std::string MDPATH() const {
    if (!cdserver) return path;
    return truedrv + (path.size() > 1 ? path.substr(1) : std::string());
  }
};

// The part of a DOS name after its last separator or drive colon.
std::string_view BaseName(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The directory part with its separator ("" for a bare name).
std::string_view DirPart(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string_view() : name.substr(0, cut + 1);
}

// What the pass over a DIR file saw of it: enough to tell, when it is
// copied into its replacement, that the copy is of the same bytes.
struct SeenFile {
  uint64_t size = 0;
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a of the bytes
  char last = 0;                          // the last byte (size > 0)

  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<uint8_t>(p[i])) * 0x100000001b3ULL;
    if (n > 0) last = p[n - 1];
    size += n;
  }
  bool operator==(const SeenFile& o) const { return size == o.size && hash == o.hash; }
};

constexpr int32_t kBlock = 65536;
// /ADD reads a DIR file at most this many bytes at a time, line end included.
constexpr size_t kPiece = 255;

// The DIR file read in blocks through the DOS services (its size does not
// matter) and cut into the pieces /ADD reads as lines; each piece's name,
// taken apart by /ADD's grammar, in upper case, handed to listed. False when
// it cannot be read.
bool ForEachListedName(Env* env, const std::string& name, SeenFile* seen,
                       const std::function<void(const std::string&)>& listed) {
  const Handle h = env->DosOpen(name, runtime::kReadOnlyAccess);
  if (h == runtime::kNoHandle) return false;
  std::string buf;  // a piece's bytes never lie across two blocks' reads
  size_t pos = 0;
  bool ok = true, end = false;
  std::vector<char> block(kBlock);
  std::string raw;
  for (;;) {
    while (!end && buf.size() - pos < kPiece) {
      const int32_t n = env->DosRead(h, block.data(), kBlock);
      if (n < 0) ok = false;
      if (n <= 0) {
        end = true;
        break;
      }
      seen->Add(block.data(), static_cast<size_t>(n));
      buf.erase(0, pos);
      pos = 0;
      buf.append(block.data(), static_cast<size_t>(n));
    }
    if (pos >= buf.size()) break;
    const std::string_view rest = std::string_view(buf).substr(pos, kPiece);
    const size_t lf = rest.find('\n');
    const std::string_view piece = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
    pos += piece.size();
    raw.clear();
    for (const char c : piece) {
      if (c == '\r' || c == '\n') continue;
      raw += c == '\0' ? ' ' : c;
    }
    const import::ClassifiedLine c = import::ClassifyLine(raw);
    if (c.kind != import::LineKind::kEntry && c.kind != import::LineKind::kInvisibleEntry) continue;
    const import::NameResult n = import::NameStage(c.line, true, "", nullptr);
    const std::string up = Upper(AllTrim(n.name));
    if (!up.empty()) listed(up);
  }
  env->DosClose(h);
  return ok;
}

// a's and b's bytes compared as their upper-case forms.
int CompareUpper(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(runtime::AsciiUpper(a[i]));
    const unsigned char y = static_cast<unsigned char>(runtime::AsciiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

class ScanRun {
 public:
  explicit ScanRun(const ScanOptions& options)
      : opt_(options), env_(runtime::DefaultEnv()), wa_(runtime::TheWorkAreas()) {}
  bool Run();

 private:
  std::string Text(const char* field) {
    Value v;
    Must("read field", [&] { return wa_.Get(field, &v); });
    return runtime::AsString(v);
  }
  bool Logical(const char* field) {
    Value v;
    Must("read field", [&] { return wa_.Get(field, &v); });
    return runtime::AsLogical(v);
  }
  bool Screen() const { return opt_.screen && !opt_.dry; }
  void At(int row, int col, std::string_view text) {
    if (Screen()) runtime::TheConsole().OutAt(row, col, text);
  }
  void Print(int row, int col, std::string_view text) {
    if (Screen()) linefile::PRINT(row, col, text);
  }
  void Counter(int row, std::string_view label, long n) {
    if (Screen()) Print(row, 0, std::string(label) + StrNum(static_cast<double>(n), 6, 0));
  }

  void Start();
  void ReadAreas();
  void BoardFiles();
  void ScanArea(const Area& area);
  bool WriteDirFile(const std::string& dirname, const SeenFile& seen, bool existed,
                    const std::string& added);
  void Finish();

  const ScanOptions opt_;
  Env* env_;
  runtime::WorkAreas& wa_;
  std::vector<Area> areas_;
  std::set<std::string> board_files_;  // upper case
  long looked_at_ = 0;
  long appended_ = 0;
  long described_ = 0;
  long unreadable_ = 0;
  bool no_library_said_ = false;
};

bool ScanRun::Run() {
  Start();
  ReadAreas();
  BoardFiles();
  for (const Area& area : areas_) ScanArea(area);
  Finish();
  return true;
}

void ScanRun::Start() {
  runtime::Console& con = runtime::TheConsole();
  if (!Screen()) return;
  con.SetColor("W+/n");
  con.Clear();
  con.SetColor("W+/R");
  con.Out(kTitle);
  con.SetColor("N/BG");
  con.Out(Centered(kNotice, kNoticeWidth));
  con.SetColor("W+/BG");
  con.Out(runtime::TimeOfDay().substr(0, 5) + "   ");
  con.SetColor("w+/n");
}

// The areas, in index order, read at once: the table is not held open while
// archives are read.
void ScanRun::ReadAreas() {
  wa_.Select(dispatch::kAreaArea);
  Must("use fardata", [&] { return wa_.Use(dispatch::kAreaTable); });
  Must("set index fardata", [&] { return wa_.SetIndex(dispatch::AreaIndexes()); });
  while (!wa_.eof()) {
    if (!Text("FARAREA").starts_with("000")) {
      Area a;
      a.dirname = RightTrim(Text("DIRNAME"));
      a.area_no = Text("FARAREA");
      a.level = Text("AREALVL");
      a.path = RightTrim(Text("FARPATH"));
      a.desc = Text("FARDESC");
      a.cd = Logical("CD");
      a.truedrv = Text("TRUEDRV");
      a.cdserver = Logical("CDSERVER");
      areas_.push_back(std::move(a));
    }
    Must("skip fardata", [&] { return wa_.Skip(1); });
  }
  Must("close fardata", [&] { return wa_.Close(); });
  wa_.Select(dispatch::kCatalogArea);
}

// What lies in an area's directory but belongs to the board, not to the
// callers: tables, indexes, the description text and logs, list files, DIR
// files and this command's own temporary file.
void ScanRun::BoardFiles() {
  for (const char* table :
       {dispatch::kCatalogTable, dispatch::kAreaTable, dispatch::kConfigTable, dispatch::kFileopTable}) {
    board_files_.insert(Upper(std::string(table) + ".DBF"));
  }
  for (const dispatch::IndexDef& def : dispatch::kAllIndexes) board_files_.insert(Upper(def.file));
  for (const char* name : {dispatch::kExtTextFile, dispatch::kExtBackupFile, dispatch::kDupLogFile,
                           dispatch::kMasterListFile, kTempName}) {
    board_files_.insert(name);
  }
  for (const Area& a : areas_) {
    board_files_.insert(Upper(BaseName(a.dirname)));
    board_files_.insert(Upper(AllTrim(a.level) + AllTrim(a.area_no) + ".INX"));
  }
}

void ScanRun::ScanArea(const Area& area) {
  if (area.cd) return;
  const std::string mdpath = area.MDPATH();
  const std::string label = "area " + area.area_no + "-" + area.level;
  if (Screen()) {
    At(2, 0, std::string(60, ' '));
    At(2, 0, "Area #" + area.area_no + "-" + area.level + "  *" + AllTrim(area.desc) + "*  ");
    At(1, 0, std::string(79, ' '));
    At(1, 0, "Current Path=" + mdpath);
    At(11, 0, std::string(70, ' '));
    At(11, 0, "Updating " + area.dirname);
  }

  const auto trouble = [&](const std::string& screen, const std::string& summary) {
    At(12, 0, std::string(70, ' '));
    At(12, 0, screen);
    runtime::AddSummaryLine("/SCAN " + label + ": " + summary);
    runtime::NoteFailure();
  };
  if (area.dirname.empty()) {
    trouble("No DIR file named for area " + area.area_no, "the area record names no DIR file");
    return;
  }
  std::vector<runtime::DirFile> files;
  if (!env_->ListFiles(mdpath, &files)) {
    trouble("Cannot read the directory " + mdpath, "the directory " + mdpath + " cannot be read");
    return;
  }

  // The files that may be new (no dot files, none of the board's), by
  // upper-case name and then as on disk, each with a mark once the DIR file
  // names it: four bytes and one a file, and the DIR file itself is read in
  // blocks, not held.
  std::vector<uint32_t> maybe;
  {
    std::string up;
    for (uint32_t i = 0; i < files.size(); ++i) {
      const std::string& n = files[i].name;
      if (n.starts_with('.')) continue;
      up = Upper(n);
      if (board_files_.count(up) == 0) maybe.push_back(i);
    }
  }
  std::sort(maybe.begin(), maybe.end(), [&](uint32_t a, uint32_t b) {
    const int c = CompareUpper(files[a].name, files[b].name);
    return c != 0 ? c < 0 : files[a].name < files[b].name;
  });
  std::vector<uint8_t> listed(maybe.size(), 0);
  SeenFile seen;
  const bool existed = env_->FileExists(area.dirname);
  if (existed && !ForEachListedName(env_, area.dirname, &seen, [&](const std::string& up) {
        auto at = std::lower_bound(
            maybe.begin(), maybe.end(), up,
            [&](uint32_t i, const std::string& u) { return CompareUpper(files[i].name, u) < 0; });
        for (; at != maybe.end() && CompareUpper(files[*at].name, up) == 0; ++at)
          listed[static_cast<size_t>(at - maybe.begin())] = 1;
      })) {
    trouble("Cannot read " + area.dirname, area.dirname + " cannot be read, left as it was");
    return;
  }
  looked_at_ += static_cast<long>(files.size());
  Counter(3, "Files in the areas ", looked_at_);

  // The new files in the order of their upper-case names, one file for
  // names that differ only in case (the board's names do not tell them
  // apart).
  std::vector<std::pair<std::string, const runtime::DirFile*>> fresh;
  std::vector<std::string> unfit;
  for (size_t k = 0; k < maybe.size(); ++k) {
    if (listed[k] != 0) continue;
    const runtime::DirFile& f = files[maybe[k]];
    if (!FitsListing(f.name)) {
      unfit.push_back(f.name);
      continue;
    }
    std::string up = Upper(f.name);
    if (!fresh.empty() && fresh.back().first == up) continue;
    fresh.emplace_back(std::move(up), &f);
  }
  std::vector<uint8_t>().swap(listed);
  std::vector<uint32_t>().swap(maybe);

  std::string added;
  long area_described = 0, area_unreadable = 0;
  for (const auto& [up, f] : fresh) {
    if (Screen()) {
      std::string row = f->name;
      row.resize(78, ' ');
      Print(4, 0, row);
    }
    std::vector<std::string> description;
    if (LooksLikeArchive(f->name)) {
      const DizResult r = ReadArchiveDescription(env_, mdpath + f->name, opt_.limits);
      if (r.status == DizStatus::kFound) {
        description = CleanDescription(r.bytes);
        if (!description.empty()) ++area_described;
      }
      const bool unread = r.status == DizStatus::kDamaged || r.status == DizStatus::kEncrypted ||
                          r.status == DizStatus::kTooLarge || r.status == DizStatus::kLimit ||
                          r.status == DizStatus::kNoLibrary;
      if (unread) ++area_unreadable;
      if (r.status == DizStatus::kNoLibrary) {
        // Said once for the run, which ends with status 1: the entries go
        // in without the descriptions their archives may hold.
        if (!no_library_said_) {
          runtime::AddSummaryLine("/SCAN " + DescribeTrouble(r) + "; no archive's description was read");
          runtime::NoteFailure();
          no_library_said_ = true;
        }
      } else if (unread || r.unsafe_names) {
        runtime::AddSummaryLine("/SCAN " + mdpath + f->name + ": " + DescribeTrouble(r));
      }
    }
    for (const std::string& line : EntryLines(f->name, f->size, f->year, f->month, f->day, description)) {
      added += line;
      added += "\r\n";
      if (opt_.dry) runtime::TheConsole().LineOut(area.dirname + ": " + line);
    }
  }
  const long area_appended = static_cast<long>(fresh.size());

  bool written = true;
  if (!added.empty() && !opt_.dry) written = WriteDirFile(area.dirname, seen, existed, added);
  if (written) {
    appended_ += area_appended;
    described_ += area_described;
  }
  unreadable_ += area_unreadable;
  Counter(5, "New entries        ", appended_);
  Counter(6, "Descriptions found ", described_);
  Counter(7, "Archives not read  ", unreadable_);

  std::string line = "/SCAN " + label + " " + area.dirname + ": entries " +
                     (opt_.dry ? "to append " : "appended ") + std::to_string(area_appended) +
                     ", descriptions found " + std::to_string(area_described) + ", archives not read " +
                     std::to_string(area_unreadable);
  if (!written) line += "; NOT WRITTEN, the DIR file is left as it was";
  runtime::AddSummaryLine(line);
  if (!unfit.empty()) {
    std::sort(unfit.begin(), unfit.end());
    std::string names;
    for (size_t i = 0; i < unfit.size() && i < kUnfitShown; ++i) names += (i ? ", " : "") + unfit[i];
    if (unfit.size() > kUnfitShown) names += " and " + std::to_string(unfit.size() - kUnfitShown) + " more";
    runtime::AddSummaryLine("/SCAN " + label + ": left out, names that do not fit a DIR file: " + names);
  }
}

// The DIR file with the new lines at its end, written under a temporary
// name beside it, flushed and renamed over it: a failure at any point leaves
// the old file as it was. The old bytes are copied in blocks, and must be
// the ones the scan read (a file changed since is left alone: its new lines
// were not compared with the directory). A DIR file that is read-only (the
// DOS attribute) is not replaced.
bool ScanRun::WriteDirFile(const std::string& dirname, const SeenFile& seen, bool existed,
                           const std::string& added) {
  const auto fail = [&](std::string_view why) {
    At(12, 0, std::string(70, ' '));
    At(12, 0, "Cannot write " + dirname);
    runtime::AddSummaryLine("/SCAN " + dirname + ": " + std::string(why));
    runtime::NoteFailure();
    return false;
  };
  Handle old = runtime::kNoHandle;
  if (existed) {
    old = env_->DosOpen(dirname, runtime::kReadWriteAccess);
    if (old == runtime::kNoHandle) return fail("cannot be opened for writing (read-only?), left as it was");
  }
  const std::string temp = std::string(DirPart(dirname)) + kTempName;
  const Handle h = env_->DosCreate(temp, 0);
  if (h == runtime::kNoHandle) {
    if (old != runtime::kNoHandle) env_->DosClose(old);
    return fail("the temporary file " + temp + " cannot be created, left as it was");
  }
  std::string host;
  const int slot = env_->MapPath(temp, &host) ? runtime::RegisterTempFile(host) : -1;
  const auto give_up = [&](std::string_view why) {
    env_->DosClose(h);
    if (old != runtime::kNoHandle) env_->DosClose(old);
    env_->DosDelete(temp);
    runtime::ForgetTempFile(slot);
    return fail(why);
  };

  const auto write = [&](const char* p, size_t size) {
    for (size_t done = 0; done < size;) {
      const int32_t chunk = static_cast<int32_t>(std::min<size_t>(size - done, 1 << 20));
      const int32_t n = env_->DosWrite(h, p + done, chunk);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  SeenFile copied;
  if (old != runtime::kNoHandle) {
    std::vector<char> block(kBlock);
    for (;;) {
      const int32_t n = env_->DosRead(old, block.data(), kBlock);
      if (n < 0) return give_up("cannot be read again, left as it was");
      if (n == 0) break;
      copied.Add(block.data(), static_cast<size_t>(n));
      if (!write(block.data(), static_cast<size_t>(n)))
        return give_up("write failed (disk full?), left as it was");
    }
    if (!(copied == seen)) return give_up("changed while it was scanned, left as it was");
  }
  if (copied.size > 0 && copied.last != '\n' && !write("\r\n", 2)) {
    return give_up("write failed (disk full?), left as it was");
  }
  if (!write(added.data(), added.size()))
    return give_up("write failed (disk full?), left as it was");
  if (!env_->DosCommit(h)) return give_up("cannot be flushed to disk, left as it was");
  if (old != runtime::kNoHandle && !env_->CopyFileMode(old, h)) {
    return give_up("its permissions cannot be given to the new file, left as it was");
  }
  if (old != runtime::kNoHandle) env_->DosClose(old);
  old = runtime::kNoHandle;
  if (!env_->DosClose(h)) {
    env_->DosDelete(temp);
    runtime::ForgetTempFile(slot);
    return fail("write failed, left as it was");
  }
  const runtime::Status s = env_->RenameFile(temp, dirname);
  if (!s.ok()) {
    env_->DosDelete(temp);
    runtime::ForgetTempFile(slot);
    return fail("cannot be replaced (" + s.ToString() + "), left as it was");
  }
  runtime::ForgetTempFile(slot);
  return true;
}

void ScanRun::Finish() {
  runtime::Console& con = runtime::TheConsole();
  Must("close all", [&] { return wa_.CloseAll(); });
  if (opt_.dry) {
    con.LineOut("Nothing written: /DRY shows what /SCAN would append.");
    return;
  }
  if (!Screen()) return;
  con.SetPos(8, 0);
  con.LineOut("\a");
  con.LineOut("Processing Complete!!");
}

}  // namespace

bool RunScan(const ScanOptions& options) {
  ScanRun run(options);
  return run.Run();
}

bool QVSCAN(bool dry) {
  ScanOptions options;
  options.dry = dry;
  return RunScan(options);
}

}  // namespace quorvel::scan
