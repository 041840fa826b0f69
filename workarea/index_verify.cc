// Indexes checked against their table; see index_verify.h.
//
// The entries of each index are kept by record number (one key slot per
// record), so each record's keys are compared as the table is read in
// record order: no sort, one pass over each index and one over the table.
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

// What one index holds, by record, and what its records give.
struct Held {
  const IndexToVerify* spec = nullptr;
  IndexVerifyResult* result = nullptr;
  bool compare = false;         // the header is sound and the shapes agree
  size_t len = 0;               // key length
  std::vector<char> keys;       // record r's key at (r - 1) * len
  std::vector<uint8_t> seen;    // entries seen for record r (0, 1, 2 = more)
  std::unordered_map<std::string, uint32_t> first_of_key;  // unique indexes
};

}  // namespace

Status VerifyIndexes(Env* env, WorkAreas& areas, const std::vector<IndexToVerify>& indexes,
                     const ndx::FaultSink& fault, std::vector<IndexVerifyResult>* out,
                     const std::function<void(int32_t recno, const char* rec)>& each_record) {
  out->assign(indexes.size(), IndexVerifyResult());
  const uint32_t count = static_cast<uint32_t>(areas.RecCount());
  std::vector<Held> held(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    Held& h = held[i];
    h.spec = &indexes[i];
    h.result = &(*out)[i];
    const std::string& name = indexes[i].file;
    auto report = [&h, &fault](std::string_view kind, const std::string& line) {
      ++h.result->faults;
      if (fault) fault(kind, line);
    };
    h.seen.assign(count + 1, 0);
    auto entry = [&](std::string_view key, uint32_t recno) {
      if (h.keys.empty() && count > 0) {
        h.len = key.size();
        h.keys.assign(static_cast<size_t>(count) * h.len, ' ');
      }
      if (recno > count) {
        report("entry", name + ": an entry for record " + std::to_string(recno) + ", beyond the table's " +
                            std::to_string(count) + " records");
        return;
      }
      if (h.seen[recno] != 0) {
        if (h.seen[recno] == 1) report("entry", name + ": record " + std::to_string(recno) + " has more than one entry");
        h.seen[recno] = 2;
        return;
      }
      h.seen[recno] = 1;
      std::memcpy(h.keys.data() + static_cast<size_t>(recno - 1) * h.len, key.data(), h.len);
    };
    h.result->read = ndx::VerifyNdx(env, name, entry, report, &h.result->file);
    if (!h.result->read.ok() || !h.result->file.header_ok) continue;
    h.len = static_cast<size_t>(h.result->file.key_length);
    if (h.keys.empty()) h.keys.assign(static_cast<size_t>(count) * h.len, ' ');
    h.compare = true;
  }

  std::vector<std::string> texts;
  for (const IndexToVerify& ix : indexes) texts.push_back(ix.key_text);
  std::vector<KeyShape> shapes;
  auto visit = [&](int32_t r, const char* rec, const std::vector<std::string_view>& keys) {
    if (each_record) each_record(r, rec);
    const uint32_t recno = static_cast<uint32_t>(r);
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (!h.compare) continue;
      const std::string_view key = keys[i];
      const std::string& name = h.spec->file;
      const ndx::KeyType type = h.result->file.type;
      auto report = [&](std::string_view kind, const std::string& line) {
        ++h.result->faults;
        if (fault) fault(kind, line);
      };
      const std::string what = name + ": record " + std::to_string(recno);
      if (h.result->file.unique && !h.first_of_key.emplace(std::string(key), recno).second) {
        if (h.seen[recno] != 0) report("entry", what + " repeats the key of an earlier record in a unique index");
        continue;
      }
      if (h.seen[recno] == 0) {
        report("missing", what + " has no entry (its key is " + ShowKey(type, key) + ")");
        continue;
      }
      const char* stored = h.keys.data() + static_cast<size_t>(recno - 1) * h.len;
      if (std::memcmp(stored, key.data(), h.len) != 0) {
        report("key", what + " stands under the key " + ShowKey(type, std::string_view(stored, h.len)) +
                          ", its record gives " + ShowKey(type, key));
      }
    }
  };
  // Keys are compared only where the file's shape is the records' shape.
  bool checked_shapes = false;
  auto check_shapes = [&](const std::vector<KeyShape>& s) {
    checked_shapes = true;
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (!h.compare) continue;
      const ndx::NdxVerifyResult& f = h.result->file;
      if (s[i].type != f.type || s[i].key_length != f.key_length) {
        h.compare = false;
        ++h.result->faults;
        if (fault) {
          fault("shape", h.spec->file + ": " + TypeText(f.type) + " keys of " + std::to_string(f.key_length) +
                             " bytes, the records give " + TypeText(s[i].type) + " keys of " +
                             std::to_string(s[i].key_length) + " bytes");
        }
      }
    }
  };
  // ScanKeys fixes every shape before the first record is visited.
  auto first_visit = [&](int32_t r, const char* rec, const std::vector<std::string_view>& keys) {
    if (!checked_shapes) check_shapes(shapes);
    visit(r, rec, keys);
  };
  QV_RETURN_IF_ERROR(areas.ScanKeys(texts, &shapes, first_visit));
  if (!checked_shapes) check_shapes(shapes);
  return Status::OK();
}

}  // namespace quorvel::runtime
