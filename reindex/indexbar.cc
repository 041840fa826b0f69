// The index progress display; see indexbar.h.
//
// The box for top row t and left column l = MAXCOL() / 2 - 30 (9 on 80
// columns): frame rows t..t+6, columns l..l+63, shadow to l+65 and t+7; title
// on row t+1, counter on row t+2, the bar on row t+3 between ends at l+2 and
// l+61, the scale on row t+4 and its labels on row t+5.
#include "reindex/indexbar.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/screenkit.h"
#include "platform/signals.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "xbase/expr.h"

namespace quorvel::reindex {

namespace {

using runtime::Block;
using runtime::COLORSET;
using runtime::Console;
using runtime::KeyEvaluator;
using runtime::MAXCOL;
using runtime::MAXROW;
using runtime::Must;
using runtime::PaletteAttr;
using runtime::Status;
using runtime::TheConsole;
using runtime::TheWorkAreas;
using runtime::Value;

constexpr int kBarCells = 58;
// The box's inside: columns l + 1 to l + 62.
constexpr int kTitleWidth = 62;
// The share of the bar that taking the keys from the records earns; the
// rest follows the engine's sorting and writing of them, so the bar moves
// over the whole build (on a catalogue of 950,000 records taking the keys
// was 58 to 79% of a build, depending on the key).
constexpr double kReadShare = 0.6;
constexpr int kBoxColour = 2;
constexpr int kEmptyBarColour = 22;
constexpr int kFullBarColour = 23;

constexpr char kBarEnd = '\xB3';
// "╘" + 9 x "═════╧" + "════╛"
constexpr std::string_view kScale =
    "\xD4"
    "\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF"
    "\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF"
    "\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF\xCD\xCD\xCD\xCD\xCD\xCF"
    "\xCD\xCD\xCD\xCD\xBE";
static_assert(kScale.size() == 60);
const std::string kEmptyBar(kBarCells, '\xB1');
const std::string kFullBar(kBarCells, '\xDB');
// 46 characters: covers the longest counter text.
const std::string kFinished = std::string(18, ' ') + "Finished !" + std::string(18, ' ');

int LeftColumn() { return MAXCOL() / 2 - 30; }

// Column at which text of this length stands centred on the screen.
int Centred(size_t length) {
  int col = (MAXCOL() + 1 - static_cast<int>(length)) / 2;
  return col < 0 ? 0 : col;
}

// The counter line. Its text is formed anew on every step, but only the
// cells that differ from what the last step wrote are written again: from
// one record to the next that is the last digit or the few that carried.
// The step runs once per record of the build, so this has to be cheap.
class CounterLine {
 public:
  void Reset(int32_t total) {
    shown_ = kNothing;
    char num[16];
    suffix_.assign(" of ");
    suffix_.append(num, std::to_chars(num, num + sizeof num, total).ptr);
    attr_ = PaletteAttr(kBoxColour);
  }

  void Show(Console& con, int row, int32_t n, bool finished) {
    // Nine steps in ten change the last digit alone: one cell.
    if (!finished && shown_ == kCount && n == n_ + 1 && row == row_) {
      char& last = digits_[ndigits_ - 1];
      if (last != '9') [[likely]] {
        ++last;
        con.SetCell(row, digits_col_ + ndigits_ - 1, runtime::Cell{static_cast<uint8_t>(last), attr_});
        n_ = n;
        return;
      }
    }
    ShowMore(con, row, n, finished);
  }

 private:
  enum Shown { kNothing, kCount, kFinishedText };

  [[gnu::noinline]] void ShowMore(Console& con, int row, int32_t n, bool finished) {
    if (finished) {
      Write(con, row, kFinished);
      shown_ = kFinishedText;
      return;
    }
    if (shown_ == kCount && row == row_ && n == n_ + 1 && Increment()) {
      // Only the digits that changed; the length, and so the place, stay.
      con.PutCells(row, digits_col_ + changed_from_, std::string_view(digits_ + changed_from_,
                                                                       static_cast<size_t>(ndigits_ - changed_from_)),
                   attr_);
      n_ = n;
      return;
    }
    ndigits_ = static_cast<int>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_);
    std::string text = "Indexing Record ";
    text.append(digits_, static_cast<size_t>(ndigits_));
    text += suffix_;
    digits_col_ = Write(con, row, text) + 16;
    n_ = n;
    shown_ = kCount;
  }

  // Centred on the row; returns the column.
  int Write(Console& con, int row, std::string_view text) {
    const int col = Centred(text.size());
    con.PutCells(row, col, text, attr_);
    row_ = row;
    return col;
  }

  // Adds one to the digits in place; false when that makes them longer.
  bool Increment() {
    int i = ndigits_ - 1;
    while (i >= 0 && digits_[i] == '9') digits_[i--] = '0';
    if (i < 0) return false;
    ++digits_[i];
    changed_from_ = i;
    return true;
  }

  std::string suffix_;  // " of " + total, fixed for a build
  char digits_[16] = {};
  int ndigits_ = 0, changed_from_ = 0, digits_col_ = 0, row_ = 0;
  int32_t n_ = 0;
  Shown shown_ = kNothing;
  uint8_t attr_ = 7;
};

// Cells earned by record n of total: the quotient first, then the product,
// in double, then the fraction dropped, so 31 / 58 * 58 is just below 31.
int Earned(int32_t n, int32_t total) {
  return static_cast<int>(static_cast<double>(n) / total * kBarCells);
}

// The cells drawn so far (none before the first step of a build and again
// after its last), and the first record number that earns another one, so
// that most steps cost one comparison.
class BarState {
 public:
  void Reset(int32_t total) {
    total_ = total;
    Set(0);
  }
  int32_t total() const { return total_; }
  int drawn() const { return drawn_; }
  bool EarnsMore(int32_t n) const { return n >= next_; }
  void Set(int drawn) {
    drawn_ = drawn;
    if (drawn_ >= kBarCells || total_ <= 0) {
      next_ = INT32_MAX;
      return;
    }
    // An estimate from integers, then moved to where the formula itself
    // first gives more (it never decreases as n grows, and gives all cells
    // at n = total).
    int64_t c = std::max<int64_t>(1, static_cast<int64_t>(drawn_ + 1) * total_ / kBarCells);
    while (c > 1 && Earned(static_cast<int32_t>(c - 1), total_) > drawn_) --c;
    while (Earned(static_cast<int32_t>(c), total_) <= drawn_) ++c;
    next_ = static_cast<int32_t>(c);
  }

 private:
  int32_t total_ = 0;
  int drawn_ = 0;
  int32_t next_ = INT32_MAX;
};

// Shared by INDEXBAR and the step the engine calls back during the build.
// The bar's total may be more than the records: the cells past them are
// earned while the engine sorts and writes the keys.
BarState g_bar;
int32_t g_records = 0;
CounterLine g_counter;
// Palette colour 23, taken once per build rather than on every step.
uint8_t g_full_attr = 7;

// "{ | | " + key + "}" evaluates to the block that computes the key.
Status KeyBlock(const std::string& key, Block* out) {
  Value v;
  QV_RETURN_IF_ERROR(runtime::EvaluateText("{ | | " + key + "}", runtime::NoFields(), &v));
  const Block* block = std::get_if<Block>(&v);
  if (block == nullptr || !block->expr) return Status::Invalid("key \"" + key + "\" is no expression");
  *out = *block;
  return Status::OK();
}

void DrawEmptyBar(Console& con, int bar_row, int first_cell) {
  COLORSET(con, kEmptyBarColour);
  con.PutCells(bar_row, first_cell, kEmptyBar, con.attr());
  con.SetPos(bar_row, first_cell);
}

// The cells record n adds to the bar, at the cursor, which moves on behind them.
[[gnu::noinline]] void DrawEarnedCells(Console& con, int32_t n, int32_t total) {
  const int earned = std::min(Earned(n, total), kBarCells);
  const int cells = earned - g_bar.drawn();
  if (cells <= 0) return;
  const int row = con.row(), col = con.col();
  con.PutCells(row, col, std::string_view(kFullBar).substr(0, static_cast<size_t>(cells)), con.attr());
  con.SetPos(row, col + cells);
  g_bar.Set(earned);
}

// One step of the bar on con (see DrawBarStep).
inline void DrawStepOn(Console& con, int32_t n, bool counter) {
  const int32_t total = g_bar.total();
  if (n > g_records) return;
  if (counter) {
    g_counter.Show(con, con.row() - 1, n, n == g_records);
    con.SetAttr(g_full_attr);  // COLORSET(23)
  }
  if (g_bar.EarnsMore(n)) [[unlikely]] DrawEarnedCells(con, n, total);
  if (n == total) [[unlikely]] g_bar.Set(0);
}

// After the last record: done (0 to 1) of the sorting and writing, as the
// cells between the records' share and the full bar.
void DrawAfterKeys(Console& con, double done) {
  const int32_t total = g_bar.total();
  if (total <= g_records) return;
  const double at = g_records + std::clamp(done, 0.0, 1.0) * (total - g_records);
  const int32_t n = done >= 1 ? total : std::min(total - 1, static_cast<int32_t>(at));
  if (g_bar.EarnsMore(n)) DrawEarnedCells(con, n, total);
  if (n == total) g_bar.Set(0);
}

// Holds back the console's updates while the engine builds and shows them
// from here at most 30 times a second. The console otherwise looks at its
// clock for every cell written, which is once per record; the cells
// themselves are written just as they would be, only the terminal is told
// less often.
class HeldDuringBuild {
 public:
  explicit HeldDuringBuild(Console& con) : con_(con), last_(std::chrono::steady_clock::now()) {
    con_.HoldUpdates();
  }
  ~HeldDuringBuild() { con_.ShowUpdates(); }
  HeldDuringBuild(const HeldDuringBuild&) = delete;
  HeldDuringBuild& operator=(const HeldDuringBuild&) = delete;

  // After the step for record n; looks at the clock every 64 records.
  void Tick(int32_t n) {
    if ((n & 63) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kRefresh) return;
    con_.ShowUpdates();
    con_.HoldUpdates();
    last_ = now;
  }

 private:
  static constexpr std::chrono::steady_clock::duration kRefresh =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / 30));
  Console& con_;
  std::chrono::steady_clock::time_point last_;
};

// The frame, shadow, bar ends, scale, labels, title and the empty bar, with
// the cursor on the first bar cell; returns what restores the screen.
runtime::SavedRect DrawBox(Console& con, int t, const std::string& name) {
  const int l = LeftColumn();
  COLORSET(con, kBoxColour);
  const uint8_t attr = con.attr();
  con.HoldUpdates();
  runtime::SavedRect under = runtime::SHADOWBOX(con, t, l, t + 6, l + 63);
  con.PutCells(t + 3, l + 2, std::string_view(&kBarEnd, 1), attr);
  con.PutCells(t + 3, l + 61, std::string_view(&kBarEnd, 1), attr);
  con.PutCells(t + 4, l + 2, kScale, attr);
  con.PutCells(t + 5, l + 2, "0", attr);
  for (int i = 1; i <= 10; ++i) con.PutCells(t + 5, l + 6 * i, runtime::StrNum(10.0 * i, 3, 0), attr);
  // Inside the frame, so that the title never reaches past the saved
  // rectangle: a long path loses its beginning, the file name stays.
  std::string title = "Creating index file " + name + "...";
  if (title.size() > static_cast<size_t>(kTitleWidth)) {
    const size_t keep = static_cast<size_t>(kTitleWidth) - std::string_view("Creating index file ......").size();
    title = "Creating index file ..." + name.substr(name.size() - std::min(keep, name.size())) + "...";
  }
  con.PutCells(t + 1, Centred(title.size()), title, attr);
  DrawEmptyBar(con, t + 3, l + 3);
  con.ShowUpdates();
  return under;
}

}  // namespace

void StartBar(int32_t total) { StartBar(total, 1.0); }

void StartBar(int32_t total, double read_share) {
  g_records = total;
  const double whole = read_share > 0 && read_share < 1 ? total / read_share : total;
  g_bar.Reset(static_cast<int32_t>(std::min<double>(whole, INT32_MAX)));
  g_counter.Reset(total);
  g_full_attr = PaletteAttr(kFullBarColour);
}

void DrawBarStep(int32_t n, bool counter) { DrawStepOn(TheConsole(), n, counter); }

bool GFSHOWBAR(const KeyEvaluator& key, int32_t n, bool counter, Value* out, std::string* err) {
  DrawBarStep(n, counter);
  return key(n, out, err);
}

bool INDEXBAR(std::string_view file, std::optional<std::string_view> key, std::optional<int> top,
              bool counter, bool unique) {
  return INDEXBAR(file, key, top, counter, unique, nullptr);
}

bool INDEXBAR(std::string_view file, std::optional<std::string_view> key, std::optional<int> top, bool counter,
              bool unique, const BuildElsewhere& elsewhere) {
  Console& con = TheConsole();
  runtime::WorkAreas& wa = TheWorkAreas();
  const runtime::ScreenSettings settings = runtime::GFSAVEENV(con);

  const std::string key_text(key ? *key : file);
  Block block;
  Must("index key", [&] { return KeyBlock(key_text, &block); });
  const KeyEvaluator plain = [&wa, expr = block.expr](int32_t, Value* v, std::string* err) {
    return expr->Eval(wa.context(), v, err);
  };

  const int t = top ? *top : MAXROW() / 2 - 3;
  Must("close indexes", [&] { return wa.CloseIndexes(); });
  std::string name(file);
  if (wa.RecCount() > 0) {
    const int32_t total = wa.RecCount();
    if (name.find('.') == std::string::npos) name += ".NDX";
    runtime::SavedRect under = DrawBox(con, t, name);
    COLORSET(con, kFullBarColour);
    bool again = false;
    if (elsewhere) {
      again = true;  // the engine's build, if it comes to that, starts the bar afresh
      StartBar(total, kReadShare);
      Status s;
      {
        HeldDuringBuild held(con);
        // Drawn as the engine's build draws it: the steps of the records
        // taken (here as they are seen, some 30 times a second), then the
        // share of the sorting and writing.
        // The bar is full (and its state empty for the next build) once
        // the build is: it may be told so more than once.
        int32_t shown = 0;
        bool full = false;
        const ShowBuild show = [&con, &held, &shown, &full, counter, total](int32_t records, double after_keys) {
          if (full) return;
          if (records > shown) {
            DrawStepOn(con, std::min(records, total), counter);
            shown = records;
          }
          if (records >= total) {
            DrawAfterKeys(con, after_keys);
            full = after_keys >= 1;
          }
          held.Tick(0);
        };
        s = elsewhere(&show);
      }
      if (s.ok()) s = wa.SetIndex({name});
      if (s.ok()) {
        con.RestoreRect(under);
        runtime::GFRESTENV(con, settings);
        return true;
      }
      if (runtime::StopSignal() != 0) {
        con.RestoreRect(under);
        runtime::StopIfSignalled();
      }
    }
    Must("index " + name, [&] {
      // A retried build starts the bar afresh.
      if (again) {
        DrawEmptyBar(con, t + 3, LeftColumn() + 3);
        COLORSET(con, kFullBarColour);
      }
      again = true;
      StartBar(total, kReadShare);
      Status s = wa.GoTop();
      if (!s.ok()) return s;
      // Released before the error handler may show anything.
      HeldDuringBuild held(con);
      // The engine takes the keys itself (from the record bytes where the
      // key allows it) and calls back before each one: the key is the value
      // GFSHOWBAR would return, without the record made current and the
      // expression evaluated on it. The terminal is shown the cells only
      // every 64 records (at most 30 times a second), so the step is drawn
      // for those records, the last one and the one a failed build stopped
      // at: the cells the terminal gets are those of a step per record.
      // A stop signal stops the build at the next record or while it is
      // written (the old index stays), and the run ends at once.
      int32_t reached = 0, drawn = 0;
      s = wa.CreateIndex(
          name, "(" + key_text + ")", unique,
          [&con, &held, &reached, &drawn, counter, total](int32_t n, std::string*) {
            if (runtime::StopSignal() != 0) [[unlikely]] return false;
            reached = n;
            if ((n & 63) == 0 || n >= total) [[unlikely]] {
              DrawStepOn(con, n, counter);
              drawn = n;
              held.Tick(n);
            }
            return true;
          },
          [&con, &held](double done) {
            if (runtime::StopSignal() != 0) return false;
            DrawAfterKeys(con, done);
            held.Tick(0);
            return true;
          });
      if (reached != drawn) DrawStepOn(con, reached, counter);
      if (!s.ok() && runtime::StopSignal() != 0) {
        // The run ends here: the screen it leaves shows no half-drawn box.
        con.RestoreRect(under);
        runtime::StopIfSignalled();
      }
      return s;
    });
    con.RestoreRect(under);
  } else {
    StartBar(0);
    if (elsewhere && elsewhere(nullptr).ok() && wa.SetIndex({name}).ok()) {
      runtime::GFRESTENV(con, settings);
      return true;
    }
    runtime::StopIfSignalled();
    Must("index " + name, [&] {
      Status s = wa.CreateIndex(name, key_text, plain, unique);
      if (!s.ok()) runtime::StopIfSignalled();
      return s;
    });
  }
  runtime::GFRESTENV(con, settings);
  return true;
}

}  // namespace quorvel::reindex
