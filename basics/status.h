// Status: the outcome of an engine or platform operation that can fail.
//
// Inside the engine every operation that can fail returns a Status; the
// commands never see one directly: runtime_error.h turns a failed Status
// into the run-time error handler (show, close the tables, exit 1). The
// message always names the file and, for damaged files, what is wrong
// ("quorvel.dbf: record count 5000 does not fit in a file of 4096 bytes").
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::runtime {

class Status {
 public:
  enum class Code { kOk, kNotFound, kCorruption, kIOError, kInvalid };

  Status() = default;
  static Status OK() { return Status(); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Corruption(std::string msg) { return Status(Code::kCorruption, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status Invalid(std::string msg) { return Status(Code::kInvalid, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  const std::string& message() const { return msg_; }

  // "Corruption: quorvel.dbf: ..." etc.; "OK" for success.
  std::string ToString() const {
    switch (code_) {
      case Code::kOk: return "OK";
      case Code::kNotFound: return "Not found: " + msg_;
      case Code::kCorruption: return "Corruption: " + msg_;
      case Code::kIOError: return "I/O error: " + msg_;
      case Code::kInvalid: return "Invalid: " + msg_;
    }
    return msg_;
  }

 private:
  Status(Code c, std::string m) : code_(c), msg_(std::move(m)) {}
  Code code_ = Code::kOk;
  std::string msg_;
};

#define QV_RETURN_IF_ERROR(expr)                      \
  do {                                                \
    ::quorvel::runtime::Status _qv_s = (expr);        \
    if (!_qv_s.ok()) return _qv_s;                    \
  } while (0)

}  // namespace quorvel::runtime
