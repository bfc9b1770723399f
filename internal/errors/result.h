// Error values for the whole agent: an operation that can fail returns Result<T>, which holds
// either its value or an Error. Errors carry a message only; each layer that passes one up puts a
// short lowercase prefix in front ("failed to connect to controller: ..."). Nothing here throws,
// and the type builds with both g++ 12 and clang 14 (which cannot use libstdc++'s std::expected).
#pragma once

#include <fmt/format.h>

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

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace mesh

// Returns the error of a Result-valued expression to the caller, wrapped with a prefix.
#define MESH_TRY_WRAP(expr, prefix)                 \
  do {                                              \
    auto mesh_try_result_ = (expr);                 \
    if (!mesh_try_result_.ok()) {                   \
      return mesh_try_result_.error().wrap(prefix); \
    }                                               \
  } while (false)
