// The error value of the whole system, its thrown types and the system-call cause.
#pragma once

#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "trace/params.h"
#include "trace/text.h"

namespace Vardent {

// Code 0 is success; this system's codes lie in 0x980001..0x988072. An Error
// with a non-zero code always has file, function and message set. It is never
// rendered where it is raised: see ErrorToText.
class Error {
 public:
  Error() = default;
  Error(uint32_t code, uint32_t line, Trace::Text file, Trace::Text function, Trace::Text message)
      : code_(code),
        line_(line),
        file_(std::move(file)),
        function_(std::move(function)),
        message_(std::move(message)),
        params_(Trace::MakeParams()) {}
  template <class First, class... Rest>
  Error(uint32_t code, uint32_t line, Trace::Text file, Trace::Text function, Trace::Text message,
        First&& first, Rest&&... rest)
      : code_(code),
        line_(line),
        file_(std::move(file)),
        function_(std::move(function)),
        message_(std::move(message)),
        params_(Trace::MakeParams(std::forward<First>(first), std::forward<Rest>(rest)...)) {}

  Error(const Error&) = default;
  // The source keeps its code and line; its texts and supplier become empty.
  Error(Error&& other) noexcept
      : code_(other.code_),
        line_(other.line_),
        file_(std::move(other.file_)),
        function_(std::move(other.function_)),
        message_(std::move(other.message_)),
        params_(std::exchange(other.params_, Trace::Params())) {}
  Error& operator=(const Error&) = default;
  Error& operator=(Error&& other) noexcept {
    if (this == &other) return *this;
    code_ = other.code_;
    line_ = other.line_;
    file_ = std::move(other.file_);
    function_ = std::move(other.function_);
    message_ = std::move(other.message_);
    params_ = std::exchange(other.params_, Trace::Params());
    return *this;
  }
  ~Error() = default;

  uint32_t GetCode() const { return code_; }
  uint32_t GetErrorCode() const { return code_; }
  uint32_t GetLine() const { return line_; }
  const Trace::Text& GetFile() const { return file_; }
  const Trace::Text& GetFunction() const { return function_; }
  const Trace::Text& GetMessage() const { return message_; }
  const Trace::Params& GetParams() const { return params_; }

  // Writes the error's text to the error console (console output).
  void Print() const;

 protected:
  // `other` under another code; file, line, function, message and values stay.
  Error(uint32_t code, const Error& other) : Error(other) { code_ = code; }

 private:
  uint32_t code_ = 0;
  uint32_t line_ = 0;
  // Destroyed in reverse: supplier first, then message, function and file.
  Trace::Text file_;
  Trace::Text function_;
  Trace::Text message_;
  Trace::Params params_;
};

// One thrown type per code; adds no fields, so a thrown ErrorT is exactly an
// Error. Handlers catch `Error const&` and compare codes.
template <unsigned Code>
class ErrorT : public Error, public std::integral_constant<unsigned int, Code> {
 public:
  template <class... Values>
  ErrorT(uint32_t line, Trace::Text file, Trace::Text function, Trace::Text message,
         Values&&... values)
      : Error(Code, line, std::move(file), std::move(function), std::move(message),
              std::forward<Values>(values)...) {}
  // `other` raised as this code, by a caller that knows better what the
  // refusal means.
  explicit ErrorT(const Error& other) : Error(Code, other) {}
};

// A system error number with the system's text, the nested cause of a failed
// system call. Passed as a value, never thrown by itself.
class PosixError : public Error {
 public:
  PosixError(int error_number, uint32_t line, Trace::Text file, Trace::Text function);
};

// The shared success value.
const Error& Success();

namespace internal {
// Throws ErrorT<code> for the errno left by a failed system call.
template <unsigned Code>
[[noreturn]] void ThrowWithCause(PosixError cause, uint32_t line, Trace::Text file,
                                 Trace::Text function, Trace::Text message) {
  throw ErrorT<Code>(line, std::move(file), std::move(function), std::move(message),
                     std::move(cause));
}
PosixError ApiFailCause(int error_number);
Trace::Text ApiFailMessage();
}  // namespace internal

// Called right after a system call failed and set errno: throws ErrorT<Code>
// naming the calling site, with "System call failed with error: %1%." and the
// PosixError of errno as its one value.
template <unsigned Code>
[[noreturn]] void ThrowApiFail(int error_number, uint32_t line, Trace::Text file,
                               Trace::Text function) {
  internal::ThrowWithCause<Code>(internal::ApiFailCause(error_number), line, std::move(file),
                                 std::move(function), internal::ApiFailMessage());
}
template <unsigned Code>
[[noreturn]] void ThrowApiFail(uint32_t line, Trace::Text file, Trace::Text function) {
  const int error_number = errno;
  ThrowApiFail<Code>(error_number, line, std::move(file), std::move(function));
}

}  // namespace Vardent

// The literals of one raising or logging site, each kept once in a
// function-local record. File texts and lines are the site's fixed values.
#define VARDENT_STATIC_TEXT(literal)                           \
  ([]() -> ::Vardent::Trace::StaticText& {                     \
    static ::Vardent::Trace::StaticText static_text_(literal); \
    return static_text_;                                       \
  }())

// Builds Error(code, ...) with the site's literals; use as a value.
#define VARDENT_ERROR(code, file, line, function, message, ...)                               \
  ::Vardent::ErrorT<code>(line, ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(file)),            \
                          ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(function)),              \
                          ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(message)) __VA_OPT__(, ) \
                              __VA_ARGS__)

// Throws ErrorT<code> with the site's literals and values.
#define VARDENT_THROW(code, file, line, function, message, ...) \
  throw VARDENT_ERROR(code, file, line, function, message __VA_OPT__(, ) __VA_ARGS__)

// The PosixError of `number`, an error number saved right after a system call
// or returned by it, naming the site's literals.
#define VARDENT_POSIX_ERROR(number, file, line, function)                                    \
  ::Vardent::PosixError((number), (line), ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(file)), \
                        ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(function)))

// ThrowApiFail<code> with the site's literals, for a call that returns its
// error number instead of setting errno.
#define VARDENT_THROW_API_FAIL_NUMBER(code, number, file, line, function)          \
  ::Vardent::ThrowApiFail<code>((number), (line),                                  \
                                ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(file)), \
                                ::Vardent::Trace::Text(VARDENT_STATIC_TEXT(function)))

// ThrowApiFail<code> with the site's literals. errno is read before anything
// else runs, as the argument of the lambda.
#define VARDENT_THROW_API_FAIL(code, file, line, function)                    \
  ([](int error_number_) {                                                    \
    VARDENT_THROW_API_FAIL_NUMBER(code, error_number_, file, line, function); \
  }(errno))
