// Error values for the whole agent: an operation that can fail returns Result<T>, which holds
// either its value or an Error. Errors carry a message only; each layer that passes one up puts a
// short lowercase prefix in front ("failed to connect to controller: ..."). Nothing here throws
// apart from std::bad_alloc when a message cannot be allocated (callers that must survive that
// catch it where they build the message). Asking a Result for the value it does not hold (value()
// on an error, error() on a success) is a bug in the caller, and the program aborts with a message
// naming it rather than go on with undefined behaviour. The type builds with both g++ 12 and clang
// 14 (which cannot use libstdc++'s std::expected).
//
// The macros at the end keep call sites short, in the manner of "return if error":
//   MESH_TRY(expr)                              returns expr's error unchanged
//   MESH_TRY_WRAP(expr, "context")              returns it as "context: error"
//   MESH_ASSIGN_OR_RETURN(lhs, expr)            declares or assigns lhs from expr's value, or
//                                               returns expr's error unchanged
//   MESH_ASSIGN_OR_RETURN_WRAP(lhs, expr, "context")  the same, the error wrapped
// lhs is a declaration ("auto peers") or an existing variable; a type with a comma in it needs an
// alias first. The ASSIGN forms expand to several statements: write them on a line of their own,
// never as the body of an unbraced if.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mesh {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // "prefix: message", the way every layer adds its context.
  Error wrap(std::string_view prefix) const {
    return Error(fmt::format("{}: {}", prefix, message_));
  }

 private:
  std::string message_;
};

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {

// Misuse of a Result: a bug, not an error to pass up, so it ends the program where it happened.
[[noreturn]] inline void abortResultMisuse(const char* what, const std::string* message) noexcept {
  if (message != nullptr) {
    std::fprintf(stderr, "mesh::Result misuse: %s (the error: %s)\n", what, message->c_str());
  } else {
    std::fprintf(stderr, "mesh::Result misuse: %s\n", what);
  }
  std::abort();
}

}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *held(); }
  const T& value() const& { return *held(); }
  T&& value() && { return std::move(*held()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    const Error* error = std::get_if<1>(&state_);
    if (error == nullptr) detail::abortResultMisuse("error() called on a success", nullptr);
    return *error;
  }

 private:
  T* held() {
    return const_cast<T*>(static_cast<const Result&>(*this).held());  // NOLINT: one check
  }
  const T* held() const {
    const T* value = std::get_if<0>(&state_);
    if (value == nullptr) {
      detail::abortResultMisuse("value() called on an error", &std::get_if<1>(&state_)->message());
    }
    return value;
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const {
    if (!error_.has_value()) detail::abortResultMisuse("error() called on a success", nullptr);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace mesh

// Returns the error of a Result-valued expression to the caller unchanged. A named Result is
// looked at in place, not copied.
#define MESH_TRY(expr)                 \
  do {                                 \
    auto&& mesh_try_result_ = (expr);  \
    if (!mesh_try_result_.ok()) {      \
      return mesh_try_result_.error(); \
    }                                  \
  } while (false)

// Returns the error of a Result-valued expression to the caller, wrapped with a prefix.
#define MESH_TRY_WRAP(expr, prefix)                 \
  do {                                              \
    auto&& mesh_try_result_ = (expr);               \
    if (!mesh_try_result_.ok()) {                   \
      return mesh_try_result_.error().wrap(prefix); \
    }                                               \
  } while (false)

#define MESH_RESULT_CONCAT_INNER_(a, b) a##b
#define MESH_RESULT_CONCAT_(a, b) MESH_RESULT_CONCAT_INNER_(a, b)

// Declares or assigns lhs from the value of a Result-valued expression, or returns its error.
#define MESH_ASSIGN_OR_RETURN(lhs, expr) \
  MESH_ASSIGN_OR_RETURN_IMPL_(MESH_RESULT_CONCAT_(mesh_result_, __LINE__), lhs, expr, )

// The same, the error wrapped with a prefix on its way up.
#define MESH_ASSIGN_OR_RETURN_WRAP(lhs, expr, prefix) \
  MESH_ASSIGN_OR_RETURN_IMPL_(MESH_RESULT_CONCAT_(mesh_result_, __LINE__), lhs, expr, .wrap(prefix))

// The variable name, the assigned-to expression and the wrapping call are spliced in as tokens:
// parentheses around them would not compile.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MESH_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr, wrapping) \
  auto result = (expr);                                          \
  if (!result.ok()) {                                            \
    return result.error() wrapping;                              \
  }                                                              \
  lhs = std::move(result).value()
// NOLINTEND(bugprone-macro-parentheses)
