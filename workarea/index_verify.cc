// An index checked against its table; see index_verify.h.
//
// The entries are kept by record number (one key slot per record), so each
// record's key is compared as the table is read in record order: no sort,
// one pass over the index and one over the table.
#include "workarea/index_verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::runtime {

namespace {

// A key as a line shows it: character keys as text, others as the number.
std::string ShowKey(ndx::KeyType type, std::string_view key) {
  if (type == ndx::KeyType::kNumeric) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", ndx::DecodeNumberKey(key));
    return buf;
  }
  std::string out = "\"";
  for (char c : key) out += (static_cast<unsigned char>(c) < 32) ? '?' : c;
  return out + "\"";
}

const char* TypeText(ndx::KeyType t) { return t == ndx::KeyType::kCharacter ? "character" : "numeric"; }

}  // namespace

Status VerifyIndex(Env* env, WorkAreas& areas, std::string_view file, std::string_view key_text,
                   const ndx::FaultSink& fault, IndexVerifyResult* out) {
  *out = IndexVerifyResult();
  const std::string name(file);
  auto report = [&](std::string_view kind, const std::string& line) {
    ++out->faults;
    if (fault) fault(kind, line);
  };
  const uint32_t count = static_cast<uint32_t>(areas.RecCount());
  size_t len = 0;
  std::vector<char> keys;         // record r's key at (r - 1) * len
  std::vector<uint8_t> entries;   // entries seen for record r (0, 1, 2 = more)
  auto entry = [&](std::string_view key, uint32_t recno) {
    if (entries.empty()) {
      len = key.size();
      entries.assign(count + 1, 0);
      keys.assign(static_cast<size_t>(count) * len, ' ');
    }
    if (recno > count) {
      report("entry", name + ": an entry for record " + std::to_string(recno) + ", beyond the table's " +
                          std::to_string(count) + " records");
      return;
    }
    if (entries[recno] != 0) {
      if (entries[recno] == 1) report("entry", name + ": record " + std::to_string(recno) + " has more than one entry");
      entries[recno] = 2;
      return;
    }
    entries[recno] = 1;
    std::memcpy(keys.data() + static_cast<size_t>(recno - 1) * len, key.data(), len);
  };
  auto tree_fault = [&](std::string_view kind, const std::string& line) { report(kind, line); };
  QV_RETURN_IF_ERROR(ndx::VerifyNdx(env, file, entry, tree_fault, &out->file));
  if (!out->file.header_ok) return Status::OK();
  const ndx::NdxVerifyResult& hdr = out->file;
  if (entries.empty()) {
    len = static_cast<size_t>(hdr.key_length);
    entries.assign(count + 1, 0);
  }

  ndx::KeyType type = ndx::KeyType::kCharacter;
  int key_length = 0;
  const bool unique = hdr.unique;
  // Unique index: the first record of each key, found as the records come.
  std::unordered_map<std::string, uint32_t> first_of_key;
  bool shape_ok = true;
  bool started = false;
  auto add = [&](std::string_view key, int32_t r) {
    if (!started) {
      started = true;
      shape_ok = type == hdr.type && key_length == hdr.key_length;
    }
    if (!shape_ok) return;
    const uint32_t recno = static_cast<uint32_t>(r);
    bool expected = true;
    if (unique) expected = first_of_key.emplace(std::string(key), recno).second;
    const std::string rec = "record " + std::to_string(recno);
    if (!expected) {
      if (entries[recno] != 0) report("entry", name + ": " + rec + " repeats the key of an earlier record in a unique index");
      return;
    }
    if (entries[recno] == 0) {
      report("missing", name + ": " + rec + " has no entry (key " + ShowKey(type, key) + ")");
      return;
    }
    const char* stored = keys.data() + static_cast<size_t>(recno - 1) * len;
    if (std::memcmp(stored, key.data(), len) != 0) {
      report("key", name + ": " + rec + " stands under the key " + ShowKey(type, std::string_view(stored, len)) +
                        ", its record gives " + ShowKey(type, key));
    }
  };
  const Status s = areas.RecordKeys(key_text, &type, &key_length, add);
  if (!s.ok()) return s;
  if (!started) shape_ok = type == hdr.type && key_length == hdr.key_length;
  if (!shape_ok) {
    report("shape", name + ": " + TypeText(hdr.type) + " keys of " + std::to_string(hdr.key_length) +
                        " bytes, the records give " + TypeText(type) + " keys of " + std::to_string(key_length) +
                        " bytes");
  }
  return Status::OK();
}

}  // namespace quorvel::runtime
