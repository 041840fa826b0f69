// The index progress display; see indexbar.h.
//
// The box for top row t and left column l = MAXCOL() / 2 - 30 (9 on 80
// columns): frame rows t..t+6, columns l..l+63, shadow to l+65 and t+7; title
// on row t+1, counter on row t+2, the bar on row t+3 between ends at l+2 and
// l+61, the scale on row t+4 and its labels on row t+5.
#include "reindex/indexbar.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "runtime/console.h"
#include "runtime/expr.h"
#include "runtime/runtime_error.h"
#include "runtime/screenkit.h"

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

// Shared by INDEXBAR and the step the engine calls back during the build.
int32_t g_total = 0;
std::optional<int> g_drawn;

int LeftColumn() { return MAXCOL() / 2 - 30; }

// Column at which text of this length stands centred on the screen.
int Centred(size_t length) {
  int col = (MAXCOL() + 1 - static_cast<int>(length)) / 2;
  return col < 0 ? 0 : col;
}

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
  std::string title = "Creating index file " + name + "...";
  if (title.size() > static_cast<size_t>(Console::kCols)) title.resize(Console::kCols);
  con.PutCells(t + 1, Centred(title.size()), title, attr);
  DrawEmptyBar(con, t + 3, l + 3);
  con.ShowUpdates();
  return under;
}

}  // namespace

void StartBar(int32_t total) {
  g_total = total;
  g_drawn.reset();
}

bool GFSHOWBAR(const KeyEvaluator& key, int32_t n, bool counter, Value* out, std::string* err) {
  if (!g_drawn) g_drawn = 0;
  if (n <= g_total) {
    Console& con = TheConsole();
    if (counter) {
      // Formatted into a kept buffer: this runs once per record of the build.
      static std::string counter_text;
      std::string_view text = kFinished;
      if (n != g_total) {
        char num[16];
        counter_text.assign("Indexing Record ");
        counter_text.append(num, std::to_chars(num, num + sizeof num, n).ptr);
        counter_text.append(" of ");
        counter_text.append(num, std::to_chars(num, num + sizeof num, g_total).ptr);
        text = counter_text;
      }
      con.PutCells(con.row() - 1, Centred(text.size()), text, PaletteAttr(kBoxColour));
      COLORSET(con, kFullBarColour);
    }
    // The quotient first, then the product, in double, then the fraction
    // dropped: 31 / 58 * 58 is just below 31.
    const int earned = static_cast<int>(static_cast<double>(n) / g_total * kBarCells);
    if (*g_drawn < earned) {
      const int cells = std::min(earned, kBarCells) - *g_drawn;
      if (cells > 0) {
        const int row = con.row(), col = con.col();
        con.PutCells(row, col, std::string_view(kFullBar).substr(0, static_cast<size_t>(cells)), con.attr());
        con.SetPos(row, col + cells);
      }
      g_drawn = earned;
    }
    if (n == g_total) g_drawn.reset();
  }
  return key(n, out, err);
}

bool INDEXBAR(std::string_view file, std::optional<std::string_view> key, std::optional<int> top,
              bool counter, bool unique) {
  bool result = false;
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
    const KeyEvaluator step = [&plain, counter](int32_t n, Value* v, std::string* err) {
      return GFSHOWBAR(plain, n, counter, v, err);
    };
    bool again = false;
    Must("index " + name, [&] {
      // A retried build starts the bar afresh.
      if (again) {
        DrawEmptyBar(con, t + 3, LeftColumn() + 3);
        COLORSET(con, kFullBarColour);
      }
      again = true;
      StartBar(total);
      Status s = wa.GoTop();
      if (!s.ok()) return s;
      return wa.CreateIndex(name, "(" + key_text + ")", step, unique);
    });
    con.RestoreRect(under);
  } else {
    StartBar(0);
    Must("index " + name, [&] { return wa.CreateIndex(name, key_text, plain, unique); });
  }
  result = true;
  runtime::GFRESTENV(con, settings);
  return result;
}

}  // namespace quorvel::reindex
