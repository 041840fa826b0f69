// /XSQZ: the squeeze of the extended description file, with its screen.
//
// First pass: every line of QVEXT.TXT is judged by its own first 30 bytes
// and copied whole or skipped whole, however short or long it is, into two
// new files at once: QVEXT.TMP beside it (the last run's QVEXT.BAK written
// over, where it may be, else a new file) and a fresh QVEXT.BAK. Then the
// new text gets the old file's permissions, is flushed to disk and renamed
// over QVEXT.TXT. Nothing touches QVEXT.TXT before that rename, so any
// failure on the way leaves it as it was (and removes both new files). Only
// what follows the last line end is left out when it is empty or a lone
// end-of-file mark (Ctrl-Z); any other last line without a line end is a
// record and gets CR LF.
//
// The pass reads and writes in large blocks through the DOS handles of the
// Env, each on a thread of the Env's own: QVEXT.TXT a block ahead, both new
// files from the same blocks, the new text handed to the disk block by
// block, so that the flush before the rename has little left to wait for.
// The old text is freed behind (Env::DosCloseBehind) after the rename. The
// counters and the bar are written into the screen's cells as the line
// functions would have shown them: after a batch of lines in the first pass
// (the console draws them only when they are written, so the screens are
// those of writing them every line), once per run of whole lines for the
// copy of step 4, which the first pass has done already.
#include "squeeze/qvsqz.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "squeeze/line_stream.h"
#include "squeeze/squeeze_run.h"
#include "xbase/value.h"

namespace quorvel::squeeze {

namespace {

using dispatch::kExtBackupFile;
using dispatch::kExtTempFile;
using dispatch::kExtTextFile;
using linefile::FCLOSE;
using linefile::FCREATE;
using linefile::FERASE;
using linefile::FILESIZE;
using linefile::FOPEN;
using linefile::FTOP;
using linefile::PRINT;
using runtime::Console;
using runtime::Env;
using runtime::Handle;
using runtime::kNoHandle;

constexpr std::string_view kMark = "&DELETE";
constexpr size_t kProbe = 30;
constexpr char kEndOfFile = 26;
constexpr int kBarCells = 40;
// Lines judged between two updates of the counters on the screen.
constexpr int64_t kScreenBatch = 1024;

constexpr char kVLine = '\xB3';
constexpr char kShade = '\xB1';
constexpr char kBlock = '\xDB';
constexpr char kCheck = '\xFB';

constexpr std::string_view kTitle = " QVSQZ 2.2 ";
constexpr int kNoticeWidth = 69;
// The separator stands at screen column 69, before the time of day.
constexpr int kNoticeBar = 69 - 11;
constexpr std::string_view kNoticeText = "Removes deleted records from QVEXT.TXT";
constexpr std::string_view kStatusRow =
    "          Descriptions \xB3           Deleted \xB3            Bytes for Descriptions  ";
static_assert(kStatusRow.size() == 80);
constexpr std::string_view kSteps[4] = {
    "Initializing System",
    "Squeezing Descriptions (on       ,       )",
    "Verify QVEXT.BAK",
    "Copying QVEXT.BAK to QVEXT.TXT",
};
constexpr std::string_view kComplete = "Squeeze of Extended Description File complete!         ";
constexpr std::string_view kUnchanged = " - QVEXT.TXT left unchanged";

// n right-aligned in width (at most kNumberMax) positions into out, or width
// asterisks when it does not fit; returns width.
size_t FormatNumber(int64_t n, int width, char* out) {
  const size_t w = static_cast<size_t>(std::clamp(width, 0, kNumberMax));
  runtime::PutStrNum(n, w, out);
  return w;
}

uint8_t Attr(std::string_view spec) {
  uint8_t a = 7;
  Console::ParseColor(spec, &a);
  return a;
}

// The squeeze screen: the frame, the four steps, the counters and the bar.
class Screen {
 public:
  Screen()
      : con_(runtime::TheConsole()),
        running_(Attr("W+*/r")),
        done_(Attr("w+/r")),
        status_(Attr("n/w")),
        error_(Attr("W+/R")),
        full_(kBarCells, kBlock) {}

  Console& con() { return con_; }

  void SetUp() {
    con_.SetColor("w+/b");
    con_.ClearRect(0, 0, 22, 79);
    con_.Box(0, 0, 23, 79, 2);
    con_.SetColor("W+/R");
    con_.OutAt(0, 0, kTitle);
    con_.SetColor("N/BG");
    con_.OutAt(0, 11, Notice());
    con_.SetColor("W+/BG");
    con_.OutAt(0, 72, runtime::TimeOfDay().substr(0, 5));
    con_.SetColor("N/W");
    con_.OutAt(23, 0, kStatusRow);
    con_.SetColor("N/BG");
    con_.ClearRect(24, 0, 24, 79);
    con_.SetColor("w+/R");
    con_.ClearRect(5, 14, 13, 66);
    con_.Box(5, 14, 13, 66, 2);
    con_.SetColor("n/n");
    con_.ClearRect(7, 67, 14, 68);
    con_.ClearRect(14, 16, 14, 68);
    con_.SetColor("W+/R");
    for (int i = 0; i < 4; ++i) con_.OutAt(6 + i, 18, kSteps[i]);
    con_.Box(10, 17, 12, 58, 1);
    con_.OutAt(11, 18, std::string(kBarCells, kShade));
    con_.OutAt(11, 62, "0%");
  }

  // Steps 1 to 4 on rows 6 to 9.
  void Running(int step) { PRINT(5 + step, 16, "*", running_); }
  void Done(int step) { PRINT(5 + step, 16, std::string(1, kCheck), done_); }

  void Descriptions(int64_t totx) { PRINT(23, 2, descriptions_.Set(totx), status_); }
  void Deleted(int64_t totd) { PRINT(23, 27, deleted_.Set(totd), status_); }
  void Bytes(int64_t tots) { Put(23, 45, tots, 10, status_); }
  void Line(int64_t online) { PRINT(7, 45, line_.Set(online), done_); }
  void Remaining(int64_t left) { PRINT(7, 52, remaining_.Set(left), done_); }
  void Speed() { PRINT(7, 52, "(speed)", done_); }

  // PERCENT of the pass: INT(PERCENT(pos, total) * 100), one cell per 2.5.
  // pos only grows within a pass.
  void Progress(int64_t pos, int64_t total) {
    if (pos < recheck_at_) return;  // the same percent: the same cells again
    int percent = static_cast<int>(std::trunc(PERCENT(static_cast<double>(pos),
                                                      static_cast<double>(total)) * 100));
    // Below this position the percent cannot reach the next whole number;
    // the margin of 2 bytes is far wider than the rounding of the division.
    recheck_at_ = total > 0 ? (int64_t{percent} + 1) * total / 100 - 2 : INT64_MAX;
    if (percent == shown_) return;
    shown_ = percent;
    Put(11, 60, percent, 3, done_);
    int cells = static_cast<int>(std::trunc(percent / 2.5));
    cells = cells < 0 ? 0 : cells > kBarCells ? kBarCells : cells;
    PRINT(11, 18, std::string_view(full_).substr(0, static_cast<size_t>(cells)), done_);
  }
  void FullBar() {
    PRINT(11, 18, full_, done_);
    PRINT(11, 60, "100%", done_);
    shown_ = -1;
    recheck_at_ = INT64_MIN;
  }
  void EmptyBar() {
    con_.SetColor("w+/r");
    con_.OutAt(11, 18, std::string(kBarCells, kShade));
    shown_ = -1;
    recheck_at_ = INT64_MIN;
  }

  void Error(std::string_view text) { PRINT(24, 0, text, error_, Console::kCols); }

  // The end of the run: bell, the closing line when it went well, the
  // last wait for a key (none without a terminal).
  void Close(bool complete) {
    con_.Out("\a");
    if (complete) {
      con_.SetColor("n/bg");
      con_.OutAt(24, 0, kComplete);
    }
    con_.SetColor("W/N");
    con_.SetPos(24, 0);
    con_.WaitKey(5);
    con_.SetCursorShape(1);
  }

 private:
  // A counter, formatted on the stack: it is written for every line.
  static void Put(int row, int col, int64_t n, int width, uint8_t attr) {
    char text[kNumberMax];
    PRINT(row, col, std::string_view(text, FormatNumber(n, width, text)), attr);
  }

  static std::string Notice() {
    std::string s(static_cast<size_t>(kNoticeWidth), ' ');
    size_t left = (kNoticeBar - kNoticeText.size()) / 2;
    s.replace(left, kNoticeText.size(), kNoticeText);
    s[kNoticeBar] = kVLine;
    return s;
  }

  Console& con_;
  uint8_t running_, done_, status_, error_;
  std::string full_;
  int shown_ = -1;
  int64_t recheck_at_ = INT64_MIN;
  CounterText descriptions_{7}, deleted_{7}, line_{6}, remaining_{6};
};

// The lines of QVEXT.TXT for the "Descriptions" counter: every line end,
// and the bytes after the last one, if any, as one line more. For a file
// whose lines (line end included) are at most 255 bytes long that is
// FLINECOUNT's count, a lone Ctrl-Z at the end included; a longer line is
// one record here, where FLINECOUNT counts a line for every 255 bytes of it,
// so that the lines still to come count down to 0 over the records that the
// first pass judges. -1 on a read error.
int64_t CountLines(Env* env, Handle h) {
  int64_t after_last = 0;
  const int64_t lines = env->DosCountByte(h, '\n', &after_last);
  if (lines < 0) return -1;
  return after_last > 0 ? lines + 1 : lines;
}

// Closes a DOS handle on every way out.
struct HandleCloser {
  Handle h = kNoHandle;
  ~HandleCloser() {
    if (h != kNoHandle) FCLOSE(h);
  }
  bool Close() {
    Handle x = h;
    h = kNoHandle;
    return FCLOSE(x);
  }
};

// A file this run creates (the new text, QVEXT.TMP beside QVEXT.TXT, and
// the new QVEXT.BAK): closed and removed on every way out unless kept.
// While it is neither kept nor removed it is registered with the run's
// temporary files, so that a run ended by a signal does not leave it.
struct NewFile {
  // Registered as a temporary file of the run until kept, so that a run
  // ended by a signal (which leaves this frame without unwinding it)
  // removes it too.
  explicit NewFile(const char* file_name) : NewFile(file_name, FCREATE(file_name, 0)) {}
  // A file of that name this run has opened (an old one it writes over).
  NewFile(const char* file_name, Handle h) : name(file_name), file{h} {
    if (file.h != kNoHandle) registered.emplace(file_name);
  }
  ~NewFile() {
    if (keep) return;
    file.Close();
    FERASE(name);
  }
  // Complete (renamed into place, or a finished backup): it stays.
  void Keep() {
    keep = true;
    if (registered) registered->Forget();
  }
  const char* name;
  HandleCloser file;
  std::optional<runtime::ScopedTempFile> registered;
  bool keep = false;
};

class Squeeze {
 public:
  explicit Squeeze(const SqueezeOptions& opt) : opt_(opt), env_(runtime::DefaultEnv()) {}
  bool Run();

 private:
  bool Fail(std::string_view text) {
    screen_.Error("Error: " + std::string(text));
    // Piped or from cron the screen is only printed at the end, among
    // everything else: the failure gets a line of its own where errors go.
    if (!screen_.con().OutputIsTerminal()) {
      std::fprintf(stderr, "quorvel: /XSQZ: %.*s\n", static_cast<int>(text.size()), text.data());
    }
    screen_.Close(false);
    return false;
  }
  // Each returns what went wrong, or "" when the pass went well.
  std::string Pass1(Handle text, Handle tmp, Handle bak, int64_t tots);
  std::string Pass2(NewFile& tmp, NewFile& bak, bool written_over, HandleCloser& old_text);

  SqueezeOptions opt_;
  Env* env_;
  Screen screen_;
  int64_t totx_ = 0;
  int64_t totd_ = 0;
  int64_t kept_bytes_ = 0;
  int64_t records_ = 0;  // lines of the old text, kept or dropped
  // Ends of the runs of whole lines that the second pass copies: the end of
  // the first kept line that reaches a block's length past the end of the
  // run before, and the end of the last kept line.
  std::vector<int64_t> runs_;
};

// The kept lines go straight into both new files at once, the new text
// (QVEXT.TMP, renamed over QVEXT.TXT at the end) and QVEXT.BAK, from the
// same blocks, each written on a thread of its own while the next block is
// filled; the new text is handed to the disk block by block as it is
// written, so the flush before the rename has little left to wait for. The
// two files end up with the same bytes as when the backup is written first
// and the new text copied from it, and QVEXT.TXT is not touched before the
// rename either way; QVEXT.BAK is complete before it, too.
//
// The new text is written over the last run's QVEXT.BAK (renamed to
// QVEXT.TMP) where that file is the squeeze's own (one name, the text's
// owner): its blocks are on disk already, which spares the file system new
// ones, and freeing them (on a disk that discards freed blocks that is a
// wait for the device about as long as the copy). The backup of the last
// run is then gone as soon as the first pass begins, as it would be with
// QVEXT.BAK cut to nothing there.
bool Squeeze::Run() {
  const std::string unchanged(kUnchanged);
  Console& con = screen_.con();
  screen_.SetUp();
  screen_.Running(1);
  con.SetPos(0, 0);

  HandleCloser text{FOPEN(kExtTextFile, 2)};
  if (text.h == kNoHandle) {
    return Fail(env_->FileExists(kExtTextFile) ? "cannot open QVEXT.TXT - nothing was changed"
                                            : "QVEXT.TXT not found - nothing was changed");
  }
  const int64_t tots = FILESIZE(kExtTextFile);
  if (tots < 0) return Fail("cannot read QVEXT.TXT" + unchanged);
  if (!opt_.speed) {
    totx_ = CountLines(env_, text.h);
    if (totx_ < 0 || !FTOP(text.h)) return Fail("cannot read QVEXT.TXT" + unchanged);
  }
  screen_.Descriptions(totx_);
  screen_.Deleted(totd_);
  screen_.Bytes(tots);
  screen_.Done(1);
  con.SetPos(0, 0);

  std::optional<NewFile> tmp;  // renamed over QVEXT.TXT at the end
  bool written_over = false;
  // The rename is on disk before the first byte is written over: after a
  // crash half way the mixed file is a leftover QVEXT.TMP, never a QVEXT.BAK.
  if (env_->MayWriteOver(kExtBackupFile, text.h) && env_->RenameFile(kExtBackupFile, kExtTempFile).ok()) {
    tmp.emplace(kExtTempFile, env_->DosOpen(kExtTempFile, runtime::kReadWriteAccess));
    written_over = tmp->file.h != kNoHandle;
    if (!written_over) tmp.reset();  // removes it: it is no backup any more
  }
  if (!tmp) {
    tmp.emplace(kExtTempFile);
    if (tmp->file.h == kNoHandle) return Fail("cannot create QVEXT.TMP" + unchanged);
    // The backup of the last run goes, and QVEXT.BAK is made anew rather
    // than cut to nothing: ext4 flushes a file that was cut to 0 and written
    // again to disk when it is closed. Held open, the old file goes from the
    // directory at once; its last close, behind, frees it while the first
    // pass runs.
    const Handle old_bak = env_->DosOpen(kExtBackupFile, runtime::kReadOnlyAccess);
    FERASE(kExtBackupFile);
    if (old_bak != kNoHandle) env_->DosCloseBehind(old_bak);
  }
  NewFile bak(kExtBackupFile);  // removed unless complete: it is not the squeezed text
  if (bak.file.h == kNoHandle) return Fail("cannot create QVEXT.BAK" + unchanged);
  // The rest of the board reaches QVEXT.TXT through its permissions (and,
  // when this runs as root, its owner): the new text takes them over, as a
  // file cut to nothing and written again would have kept them.
  env_->CopyFileMode(text.h, tmp->file.h);
  FTOP(text.h);
  con.SetPos(0, 0);
  screen_.Running(2);
  con.SetCursorShape(0);
  std::string error = Pass1(text.h, tmp->file.h, bak.file.h, tots);
  if (!error.empty()) return Fail(error + unchanged);
  screen_.FullBar();
  screen_.Done(2);

  // Nothing is checked here: the sizes of both files are, in the next step.
  screen_.Running(3);
  con.WaitKey(3);  // a stop signal cuts it short
  runtime::StopIfSignalled();
  screen_.Done(3);

  screen_.Running(4);
  error = Pass2(*tmp, bak, written_over, text);
  if (!error.empty()) return Fail(error + unchanged);
  screen_.Done(4);
  screen_.Close(true);
  runtime::AddSummaryLine("/XSQZ QVEXT.TXT: " + std::to_string(records_ - totd_) + " records kept, " +
                          std::to_string(totd_) + " dropped; " + std::to_string(tots) + " bytes before, " +
                          std::to_string(kept_bytes_) + " after");
  return true;
}

std::string Squeeze::Pass1(Handle text, Handle tmp, Handle bak, int64_t tots) {
  const std::string read_error = "cannot read QVEXT.TXT";
  BlockReader in(env_, text, std::max(opt_.block / 2, BlockReader::kMinBlock));
  TwinWriter out(env_, tmp, bak, opt_.block);
  auto write_error = [&out] {
    return out.failed_file() == 2 ? "cannot write QVEXT.BAK (disk full?)" : "cannot write QVEXT.TMP (disk full?)";
  };
  const int64_t run = static_cast<int64_t>(std::max(opt_.block, BlockReader::kMinBlock));
  int64_t run_start = 0;
  int64_t online = 0;     // the line being judged
  int64_t probe_end = 0;  // where the line functions would stand after its probe
  int64_t shown = 0, shown_deleted = 0;
  // The counters and the bar as they stand after line `online`. The console
  // draws them only when they are written, so writing them for a batch of
  // lines at a time shows the same screens; the last batch ends with the
  // last line, and the final screen is the one of writing them every line.
  auto show = [&] {
    if (online == shown) return;
    shown = online;
    screen_.Line(online);
    if (opt_.speed) {
      screen_.Descriptions(totx_);
      screen_.Speed();
    } else {
      screen_.Remaining(totx_ - online);
    }
    screen_.Progress(probe_end, tots);
    if (totd_ != shown_deleted) {
      shown_deleted = totd_;
      screen_.Deleted(totd_);
    }
  };
  auto fail = [&](const std::string& error) {
    show();
    records_ = online;
    return error;
  };
  // Kept lines that end in CR LF and hold no other CR and no NUL go out as
  // they stand: a run of them in a row leaves the read block in one piece,
  // before anything else is written or the block is read on.
  const char* kept_run = nullptr;
  size_t kept_run_size = 0;
  auto write_run = [&] {
    const bool ok = kept_run_size == 0 || out.Append({kept_run, kept_run_size});
    kept_run_size = 0;
    return ok;
  };
  int64_t kept = 0;  // bytes of kept lines so far
  for (;;) {
    if (in.avail().size() < kProbe) {
      if (!write_run()) return fail(write_error());
      if (!in.Ensure(kProbe)) return fail(read_error);
    }
    std::string_view a = in.avail();
    // Ensure gives fewer bytes than the probe only at the end of the file.
    if (a.empty() || (a.size() == 1 && a[0] == kEndOfFile)) break;
    // Nothing but the two new files has been written: a stop signal ends
    // the run here, and program end removes them. The screen shows the
    // last line judged, as it would have been shown line by line.
    if (runtime::StopSignal() != 0) {
      show();
      runtime::StopIfSignalled();
    }
    ++online;
    if (opt_.speed) ++totx_;
    const std::string_view probe = a.substr(0, kProbe);
    probe_end = in.offset() + static_cast<int64_t>(probe.size());
    const bool deleted = MarkedDeleted(probe);
    if (deleted) {
      ++totd_;
      if (!write_run()) return fail(write_error());
      if (!in.SkipLine()) return fail(read_error);
    } else {
      const char* const e = a.data() + a.size();
      const char* q = FindLineByte(a.data(), e);
      if (q + 1 < e && q[0] == '\r' && q[1] == '\n') {
        const size_t n = static_cast<size_t>(q + 2 - a.data());
        if (kept_run_size > 0 && kept_run + kept_run_size != a.data() && !write_run()) {
          return fail(write_error());
        }
        if (kept_run_size == 0) kept_run = a.data();
        kept_run_size += n;
        kept += static_cast<int64_t>(n);
        in.Consume(n);
      } else {
        if (!write_run()) return fail(write_error());
        const int64_t before = out.position();
        if (!CopyLine(in, out)) return fail(in.failed() ? read_error : write_error());
        kept += out.position() - before;
      }
      if (kept - run_start >= run) {
        run_start = kept;
        runs_.push_back(run_start);
      }
    }
    if (online - shown >= kScreenBatch) show();
  }
  show();
  records_ = online;
  if (!write_run() || !out.Finish()) return write_error();
  kept_bytes_ = out.position();
  if (kept_bytes_ != run_start) runs_.push_back(kept_bytes_);
  return "";
}

std::string Squeeze::Pass2(NewFile& tmp, NewFile& bak, bool written_over, HandleCloser& old_text) {
  const Handle text = tmp.file.h;
  // A file written over ends where the new text ends.
  if (written_over && !env_->DosTruncate(text)) return "cannot write QVEXT.TMP";
  // The sizes through the open handles: a size other than what was written
  // means the disk did not take it all.
  if (linefile::FSEEK(text, 0, 2) != kept_bytes_) return "cannot write QVEXT.TMP (disk full?)";
  if (linefile::FSEEK(bak.file.h, 0, 2) != kept_bytes_) return "cannot write QVEXT.BAK (disk full?)";
  // The old text is no longer read: its cached pages go now, behind, and
  // not when the rename has dropped it.
  env_->DosForgetCache(old_text.h);
  screen_.EmptyBar();

  // Both files were written in the first pass: the bar shows the copy as
  // it went, run by run of whole lines, as it would after each run's last
  // line. When every record was deleted, both files are empty. Copying line
  // by line would have written one empty line into QVEXT.TXT; but that line
  // is no record of the old file, and QVEXT.TXT must hold exactly the
  // records that QVEXT.BAK holds, so it is left out. The bar then stays at 0.
  for (int64_t end : runs_) screen_.Progress(end, kept_bytes_);
  if (runs_.empty()) screen_.Progress(0, kept_bytes_);
  // QVEXT.BAK need not be on disk before the run ends; the new text must,
  // and it alone is flushed.
  if (!bak.file.Close()) return "cannot write QVEXT.BAK";
  bak.Keep();  // complete: it stays whatever follows
  if (!env_->DosCommit(text)) return "cannot write QVEXT.TMP";
  if (!tmp.file.Close()) return "cannot write QVEXT.TMP";
  // The last point at which a stop signal leaves QVEXT.TXT as it was.
  runtime::StopIfSignalled();
  // The old text, only read, stays open over the rename: the rename then
  // only swaps the names, and freeing the old file (its cached pages and
  // its blocks) is left to its last close, behind.
  if (!env_->RenameFile(kExtTempFile, kExtTextFile).ok()) return "cannot replace QVEXT.TXT";
  tmp.Keep();
  env_->DosCloseBehind(old_text.h);
  old_text.h = kNoHandle;
  return "";
}

}  // namespace

bool MarkedDeleted(std::string_view line_start) {
  std::string_view probe = line_start.substr(0, kProbe);
  // Most lines hold no "&" at all near their start.
  if (probe.find(kMark[0]) == std::string_view::npos) return false;
  probe = probe.substr(0, probe.find('\n'));
  probe = probe.substr(0, probe.find('\0'));
  return probe.find(kMark) != std::string_view::npos;
}

CounterText::CounterText(int width)
    : width_(static_cast<size_t>(std::clamp(width, 1, kNumberMax))) {}

std::string_view CounterText::Set(int64_t n) {
  if (!(known_ && n >= 0 && value_ >= 0 &&
        ((n == value_ + 1 && Increment()) || (n == value_ - 1 && Decrement()) || n == value_))) {
    FormatNumber(n, static_cast<int>(width_), text_);
  }
  known_ = true;
  value_ = n;
  return {text_, width_};
}

bool CounterText::Increment() {
  for (size_t i = width_; i-- > 0;) {
    char& c = text_[i];
    if (c == '9') {
      c = '0';
      continue;
    }
    if (c == ' ') {
      c = '1';
    } else if (c >= '0' && c < '9') {
      ++c;
    } else {
      return false;  // asterisks
    }
    return true;
  }
  return false;  // no room for one digit more
}

bool CounterText::Decrement() {
  for (size_t i = width_; i-- > 0;) {
    char& c = text_[i];
    if (c == '0') {
      c = '9';
      continue;
    }
    if (c < '1' || c > '9') return false;
    // A leading 1 that becomes 0 goes, unless it is the last digit.
    const bool leading = i == 0 || text_[i - 1] == ' ';
    c = (c == '1' && leading && i + 1 < width_) ? ' ' : static_cast<char>(c - 1);
    return true;
  }
  return false;
}

std::string Number(int64_t n, int width) {
  char text[kNumberMax];
  return std::string(text, FormatNumber(n, width, text));
}

double PERCENT() { return 0; }

double PERCENT(double PERTOP, double PERBOT) { return PERBOT == 0 ? 0 : PERTOP / PERBOT; }

bool RunSqueeze(const SqueezeOptions& options) { return Squeeze(options).Run(); }

bool QVSQZ(bool SPEED) {
  SqueezeOptions options;
  options.speed = SPEED;
  if (!RunSqueeze(options)) runtime::NoteFailure();
  return true;
}

}  // namespace quorvel::squeeze
