// Test helper: the lines written to the error console, kept as text.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"

namespace Vardent::testing {

// While it lives, every error-console line is made into text by `format` and
// kept, from any thread, instead of being written.
class StderrLines {
 public:
  using Format =
      std::function<std::string(const Trace::Text& message, const Trace::Params& params)>;

  explicit StderrLines(Format format) : format_(std::move(format)) {
    SetConsoleHandlers(nullptr, [this](Trace::Text&& message, Trace::Params&& params) {
      std::string line = format_(message, params);
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  ~StderrLines() { SetConsoleHandlers(nullptr, nullptr); }
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  Format format_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace Vardent::testing
