// Test helpers for files: a fresh temporary directory and the error an operation throws.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/error_values_test_util.h"
#include "common/exception.h"
#include "trace/formatter.h"

namespace Vardent::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's file mode creation mask, read without changing it.
inline mode_t Umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask in /proc/self/status";
  return 0;
}

// The Error that `call` throws; code 0 (and a test failure) when it throws none.
template <class Call>
Error ErrorOf(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing thrown";
  return Error();
}

// The system error number of the error's first nested cause, or -1.
inline int CauseOf(const Error& error) {
  const std::vector<Error> values = ErrorValues(error);
  return values.empty() ? -1 : static_cast<int>(values.front().GetCode());
}

// Whether the rendered error holds `part`.
inline ::testing::AssertionResult TextHas(const Error& error, const std::string& part) {
  const std::string text = ErrorToText(error);
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

}  // namespace Vardent::testing
