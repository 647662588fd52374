#pragma once
// Errors that become answers travel as values: an operation gives either its
// result or an error, and the caller decides. The error is a text (Error)
// unless the operation names a richer one, such as a kind beside the text.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace proxy {

struct Error {
  std::string message;
};

template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The text of a plain Error; any other error as it is.
  const auto& error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return std::get<1>(v_).message;
    } else {
      return std::get<1>(v_);
    }
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const auto& error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return error_.message;
    } else {
      return error_;
    }
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace proxy
