// The one error type of the tool: a value carrying a message, joined with
// context as "context: cause" the way every layer reports failures.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <fmt/printf.h>

namespace kv {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// An error value for returning: `return fail("docker version is required");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// printf-style, matching the message formats the tool documents.
template <class... Args>
inline std::unexpected<Error> failf(std::string_view format, const Args&... args) {
  return std::unexpected(Error(fmt::sprintf(format, args...)));
}

// "context: cause"
inline Error wrap(std::string_view context, const Error& cause) {
  return Error(std::string(context) + ": " + cause.message());
}

inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected(wrap(context, cause));
}

// The failure as the operator reads it: `lead` ("Failed to build
// application: ") and the cause, where a cause that already opens with the
// same words in lower case ("failed to build application: exit status 1")
// does not say them twice.
std::string FailureSentence(std::string_view lead, const std::string& cause);

// The operating system's text for an errno value ("No such file or directory").
std::string errnoText(int err);

// "context: <strerror(errno)>" for the errno current at the call.
Error errnoError(std::string_view context);

namespace detail {
inline Error takeError(const Status& s) { return s.error(); }
template <class T>
inline Error takeError(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

}  // namespace kv

// Early return of a failed Result/Status, unchanged.
#define KV_TRY(expr)                                                     \
  do {                                                                   \
    auto&& kv_try_result_ = (expr);                                      \
    if (!kv_try_result_) return std::unexpected(kv_try_result_.error()); \
  } while (0)

// Early return of a failed Result/Status, wrapped as "context: cause".
#define KV_TRY_WRAP(expr, context)                                                              \
  do {                                                                                          \
    auto&& kv_try_result_ = (expr);                                                             \
    if (!kv_try_result_) return std::unexpected(::kv::wrap((context), kv_try_result_.error())); \
  } while (0)

// Binds the value of a Result to `lhs`, or returns its error (optionally wrapped).
#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)
#define KV_ASSIGN_OR_RETURN(lhs, expr) KV_ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_r_, __LINE__), lhs, expr)
#define KV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) return std::unexpected(tmp.error());  \
  lhs = std::move(*tmp)
