#include "session/run_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/env.h"

namespace quorvel::runtime {
namespace {

// Fixed storage: a signal handler may read it at any moment, so a slot's
// path is complete before the slot is marked used, and nothing is allocated.
constexpr int kSlots = 64;
constexpr size_t kPathMax = 4096;
struct Slot {
  std::atomic<bool> used{false};
  char path[kPathMax];
};
Slot g_slots[kSlots];

std::vector<std::string>& Summary() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

int RegisterTempFile(std::string_view host_path) {
  if (host_path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].used.load()) continue;
    std::memcpy(g_slots[i].path, host_path.data(), host_path.size());
    g_slots[i].path[host_path.size()] = '\0';
    g_slots[i].used.store(true);
    return i;
  }
  return -1;
}

void ForgetTempFile(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].used.store(false);
}

void RemoveTempFiles() {
  for (auto& s : g_slots) {
    if (s.used.exchange(false)) ::unlink(s.path);
  }
}

ScopedTempFile::ScopedTempFile(std::string_view dos_name) {
  std::string host;
  if (DefaultEnv()->MapPath(dos_name, &host)) slot_ = RegisterTempFile(host);
}

void ScopedTempFile::Forget() {
  ForgetTempFile(slot_);
  slot_ = -1;
}

void AddSummaryLine(std::string line) { Summary().push_back(std::move(line)); }
const std::vector<std::string>& SummaryLines() { return Summary(); }
void ClearSummary() { Summary().clear(); }

}  // namespace quorvel::runtime
