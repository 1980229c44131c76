// Test helpers for error paths: the Error values of an error, lock misuse under TSan.
#pragma once

#include <string>
#include <vector>

#include "common/exception.h"
#include "trace/parser.h"

namespace Vardent::testing {

// A parser that ignores every value; tests override what they look at.
class IgnoringParser : public Trace::Parser {
 public:
  void Parse(bool) override {}
  void Parse(signed char) override {}
  void Parse(unsigned char) override {}
  void Parse(short) override {}
  void Parse(unsigned short) override {}
  void Parse(int) override {}
  void Parse(unsigned int) override {}
  void Parse(long) override {}
  void Parse(unsigned long) override {}
  void Parse(long long) override {}
  void Parse(unsigned long long) override {}
  void Parse(float) override {}
  void Parse(double) override {}
  void Parse(const void*) override {}
  void Parse(const Error&) override {}
  void Parse(const std::string&) override {}
  void SetPrintfMode() override {}
  void SetBraceMode() override {}
};

// Keeps the Error values in order and ignores values of other types.
class ErrorValueCollector : public IgnoringParser {
 public:
  using IgnoringParser::Parse;
  void Parse(const Error& value) override { errors.push_back(value); }

  std::vector<Error> errors;
};

inline std::vector<Error> ErrorValues(const Error& error) {
  ErrorValueCollector collector;
  error.GetParams()(collector);
  return collector.errors;
}

}  // namespace Vardent::testing

// Tests that misuse a lock on purpose, which ThreadSanitizer reports.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "deliberate lock misuse"
#else
#define SKIP_UNDER_TSAN() static_cast<void>(0)
#endif
