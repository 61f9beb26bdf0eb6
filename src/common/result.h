// Result<T, E>: a value or an error, with std::expected's member names.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/common/check.h"

namespace kovadb {

// Marks its content as an error, so that a Result can tell it from a value even when T and E are
// the same type.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decays the argument type, so a string literal becomes an Unexpected<const char*>; an lvalue is
// copied in and an rvalue moved.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Accepts whatever T can be constructed from, such as a literal for a Result<std::string, E>.
  // The exclusions leave Result, T and Unexpected<E> to their own constructors: for a non-const
  // lvalue this forwarding template would be the better match and would win.
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  // G may differ from E, as long as E can be constructed from it: an Unexpected<const char*>
  // converts to a Result whose error is a std::string.
  template <typename G>
  Result(const Unexpected<G>& e) : v_(std::in_place_index<1>, E(e.error())) {}  // NOLINT
  template <typename G>
  Result(Unexpected<G>&& e) : v_(std::in_place_index<1>, E(std::move(e).error())) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    KOVA_CHECK(has_value(), "Result::value() called on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    KOVA_CHECK(has_value(), "Result::value() called on an error");
    return std::get<0>(v_);
  }
  // The returned reference points into the expiring Result, so move it into an object; a reference
  // bound to it dangles once the temporary is gone.
  T&& value() && {
    KOVA_CHECK(has_value(), "Result::value() called on an error");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return std::get<1>(v_);
  }
  const E& error() const& {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return std::get<1>(v_);
  }
  E&& error() && {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return std::get<1>(std::move(v_));
  }

  // Returns a T by value, so a held value is copied even when the Result is a temporary. The
  // fallback is converted only when there is an error.
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is the value and index 1 the error. Access goes by index because access by type does
  // not compile when T and E are the same.
  std::variant<T, E> v_;
};

// Result<void, E>: success or an error. E need not be default-constructible.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state, since error_ starts out empty.
  Result() = default;
  template <typename G>
  Result(const Unexpected<G>& e) : error_(E(e.error())) {}  // NOLINT
  template <typename G>
  Result(Unexpected<G>&& e) : error_(E(std::move(e).error())) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { KOVA_CHECK(has_value(), "Result::value() called on an error"); }

  E& error() & {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return *error_;
  }
  const E& error() const& {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return *error_;
  }
  E&& error() && {
    KOVA_CHECK(!has_value(), "Result::error() called on a value");
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace kovadb

// The extra level lets __LINE__ expand before it is pasted. Pasting directly would give every use
// the name kova_result___LINE__, and two uses in one scope would clash.
#define KOVA_CONCAT_INNER_(a, b) a##b
#define KOVA_CONCAT_(a, b) KOVA_CONCAT_INNER_(a, b)

// KOVA_TRY(expr): returns the error of a failed Result from the enclosing function.
#define KOVA_TRY(expr)                                                  \
  do {                                                                  \
    auto&& kova_try_result_ = (expr);                                   \
    if (!kova_try_result_.has_value())                                  \
      return ::kovadb::unexpected(std::move(kova_try_result_).error()); \
  } while (0)

// KOVA_ASSIGN_OR_RETURN(lhs, expr): binds the value of expr to lhs, or returns its error.
#define KOVA_ASSIGN_OR_RETURN(lhs, expr) \
  KOVA_ASSIGN_OR_RETURN_IMPL_(KOVA_CONCAT_(kova_result_, __LINE__), lhs, expr)
// Expands to several statements without a block, because lhs may declare a variable that has to
// stay in scope. It therefore cannot be the body of an unbraced if, and two uses in one scope need
// separate source lines to get different names for tmp. expr is evaluated once.
#define KOVA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                         \
  if (!tmp.has_value()) return ::kovadb::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
