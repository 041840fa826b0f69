// Run-wide named values: one scope's values and the lookup along its parents.
#include "xbase/named_values.h"

#include <array>

#include "basics/ascii.h"

namespace quorvel::runtime {

namespace {

std::string UpperName(std::string_view name) { return AsciiUpperCopy(name); }

bool HasLower(std::string_view name) {
  for (char c : name) {
    if (IsAsciiLower(c)) return true;
  }
  return false;
}

}  // namespace

void Scope::Create(std::string_view name, Value v) {
  std::string key = UpperName(name);
  auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(v);
  } else {
    values_.emplace(std::move(key), std::move(v));
  }
}

Value* Scope::Find(std::string_view name) {
  // Names are short; upper-case them on the stack so a lookup allocates nothing.
  std::array<char, 64> buf;
  std::string longer;
  std::string_view key = name;
  if (HasLower(name)) {
    if (name.size() <= buf.size()) {
      for (size_t i = 0; i < name.size(); ++i) buf[i] = AsciiUpper(name[i]);
      key = std::string_view(buf.data(), name.size());
    } else {
      longer = UpperName(name);
      key = longer;
    }
  }
  for (Scope* s = this; s != nullptr; s = s->parent_) {
    auto it = s->values_.find(key);
    if (it != s->values_.end()) return &it->second;
  }
  return nullptr;
}

void Scope::Assign(std::string_view name, Value v) {
  if (Value* existing = Find(name)) {
    *existing = std::move(v);
  } else {
    Create(name, std::move(v));
  }
}

}  // namespace quorvel::runtime
