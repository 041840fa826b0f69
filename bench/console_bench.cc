// Cost of per-record counters on the console: PutCells of a counter text,
// against formatting the same text alone, with and without a terminal.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"

namespace {

using quorvel::runtime::Console;
using quorvel::runtime::Terminal;

class NullTerminal : public Terminal {
 public:
  explicit NullTerminal(bool tty) : tty_(tty) {}
  bool IsTerminal() const override { return tty_; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view b) override {
    bytes += b.size();
    ++writes;
  }
  bool WaitKey(double) override { return false; }
  size_t bytes = 0;
  long writes = 0;

 private:
  bool tty_;
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr long kCalls = 10'000'000;

}  // namespace

int main() {
  // Baseline: format the counter and copy it into a cell buffer by hand.
  char cells[4000];
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < kCalls; ++i) {
    std::string t = std::to_string(i);
    std::memcpy(cells + 2 * (i % 1000), t.data(), t.size());
  }
  double base = Seconds(t0);
  std::printf("baseline  (format + copy)      %6.1f ns/call\n", base / kCalls * 1e9);

  for (bool tty : {false, true}) {
    NullTerminal term(tty);
    Console con(&term);
    con.Clear();
    t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < kCalls; ++i) {
      std::string t = std::to_string(i);
      con.PutCells(3, 17, t, 7);
      if (i % 1000 == 0) con.PutCells(11, 18 + static_cast<int>(i / 1000 % 40), "\xDB", 0x4F);
    }
    con.Finish();
    double s = Seconds(t0);
    std::printf("%-30s %6.1f ns/call  x%.2f of baseline  (%ld writes, %zu bytes in %.2f s)\n",
                tty ? "PutCells, terminal" : "PutCells, no terminal", s / kCalls * 1e9, s / base,
                term.writes, term.bytes, s);
  }
  (void)cells;
  return 0;
}
