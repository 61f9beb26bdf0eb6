// IoError and CoreError: the error values shared by every subsystem.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovadb {

// What went wrong in an I/O operation, independent of the platform's errno.
enum class IoErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kInterrupted,
  kUnsupported,
  kOutOfMemory,
  kOther,
};

// An I/O failure: a kind, the exact message callers show, and the errno when one caused it.
class IoError {
 public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string message, std::optional<int> os_errno = std::nullopt)
      : kind_(kind), message_(std::move(message)), errno_(os_errno) {}

  // An error from a failed system call: kind from errno, message "{context}: {strerror}"
  // when context is non-empty, else the strerror text alone.
  static IoError from_errno(int err, std::string_view context = {});

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<int> os_errno() const { return errno_; }

 private:
  IoErrorKind kind_ = IoErrorKind::kOther;
  std::string message_;
  std::optional<int> errno_;
};

IoErrorKind io_error_kind_from_errno(int err);

// The generic error value of the graph wrapper, the store and the text adapter. It carries a
// message and, when it wraps an error of a lower layer, that error (retrievable by type with
// source<E>()). Shown as text it is its message.
class CoreError {
 public:
  CoreError() = default;
  explicit CoreError(std::string message) : message_(std::move(message)) {}
  // Wraps an I/O error whole; the message is the I/O error's message.
  CoreError(IoError error)  // NOLINT: implicit so that KOVA_TRY converts storage errors.
      : message_(error.message()), source_(std::move(error)) {}

  // Wraps any lower-layer error with the given message (usually that error's own text).
  template <typename E>
  static CoreError wrapping(E inner, std::string message) {
    CoreError e(std::move(message));
    e.source_ = std::move(inner);
    return e;
  }

  const std::string& message() const { return message_; }

  // The wrapped error of type E, or nullptr.
  template <typename E>
  const E* source() const {
    return std::any_cast<E>(&source_);
  }
  bool has_source() const { return source_.has_value(); }

 private:
  std::string message_;
  std::any source_;
};

}  // namespace kovadb
