// For the index tests only: an in-memory Env holding whole files as strings,
// with a countdown that makes the Nth write fail. Only the whole-file
// services are real; the DOS handle services report failure.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/env.h"

namespace quorvel::runtime::ndx::testing {

class MemEnv : public Env {
 public:
  // The file's bytes (created empty when absent).
  std::string& bytes(const std::string& name) {
    auto& p = files_[name];
    if (!p) p = std::make_shared<std::string>();
    return *p;
  }
  bool has(const std::string& name) const { return files_.count(name) > 0; }
  // The next n writes succeed, the one after fails with IOError (-1: never).
  void FailWriteAfter(int n) { writes_left_ = n; }
  int writes() const { return writes_; }

  Handle DosOpen(std::string_view, int) override { return kNoHandle; }
  Handle DosCreate(std::string_view, int) override { return kNoHandle; }
  bool DosClose(Handle) override { return false; }
  int32_t DosRead(Handle, char*, int32_t) override { return -1; }
  int32_t DosWrite(Handle, const char*, int32_t) override { return -1; }
  int32_t DosSeek(Handle, int32_t, int) override { return -1; }
  bool DosDelete(std::string_view) override { return false; }
  bool DosGetFileTime(Handle, uint16_t*, uint16_t*) override { return false; }
  bool DosSetFileTime(Handle, uint16_t, uint16_t) override { return false; }
  bool MapPath(std::string_view n, std::string* p) override {
    *p = std::string(n);
    return true;
  }
  bool FileExists(std::string_view n) override { return files_.count(std::string(n)) > 0; }
  bool SameDirectory(std::string_view a, std::string_view b) override { return a == b; }
  std::string CurrentDirectory(char) override { return "C:\\"; }
  std::vector<std::string> ProgramArguments() override { return {}; }

  Status OpenRandom(std::string_view n, bool, std::unique_ptr<RandomFile>* out) override {
    auto it = files_.find(std::string(n));
    if (it == files_.end()) return Status::NotFound(std::string(n) + ": no such file");
    out->reset(new File(this, it->second, std::string(n)));
    return Status::OK();
  }
  Status CreateRandom(std::string_view n, std::unique_ptr<RandomFile>* out) override {
    auto p = std::make_shared<std::string>();
    files_[std::string(n)] = p;
    out->reset(new File(this, p, std::string(n)));
    return Status::OK();
  }
  Status RenameFile(std::string_view from, std::string_view to) override {
    auto it = files_.find(std::string(from));
    if (it == files_.end()) return Status::NotFound(std::string(from) + ": no such file");
    files_[std::string(to)] = it->second;
    files_.erase(it);
    return Status::OK();
  }
  Status RemoveFile(std::string_view n) override {
    return files_.erase(std::string(n)) ? Status::OK() : Status::NotFound(std::string(n));
  }

 private:
  class File : public RandomFile {
   public:
    File(MemEnv* env, std::shared_ptr<std::string> data, std::string name)
        : env_(env), data_(std::move(data)), name_(std::move(name)) {}
    Status ReadAt(uint64_t off, size_t n, char* buf, size_t* got) override {
      *got = off >= data_->size() ? 0 : std::min<uint64_t>(n, data_->size() - off);
      if (*got) std::memcpy(buf, data_->data() + off, *got);
      return Status::OK();
    }
    Status WriteAt(uint64_t off, const char* buf, size_t n) override {
      if (env_->writes_left_ == 0) return Status::IOError(name_ + ": write failed");
      if (env_->writes_left_ > 0) --env_->writes_left_;
      ++env_->writes_;
      if (data_->size() < off + n) data_->resize(off + n, '\0');
      std::memcpy(data_->data() + off, buf, n);
      return Status::OK();
    }
    Status Size(uint64_t* s) override {
      *s = data_->size();
      return Status::OK();
    }
    Status Truncate(uint64_t s) override {
      data_->resize(s);
      return Status::OK();
    }
    Status Sync() override { return Status::OK(); }
    Status Close() override { return Status::OK(); }
    const std::string& name() const override { return name_; }

   private:
    MemEnv* env_;
    std::shared_ptr<std::string> data_;
    std::string name_;
  };

  std::map<std::string, std::shared_ptr<std::string>> files_;
  int writes_left_ = -1;
  int writes_ = 0;
};

}  // namespace quorvel::runtime::ndx::testing
