/*
 * Renders the engine's error value as text and exposes the error it wraps. Both text forms visit
 * the payload variant, and where two alternatives have the same type they fall back on the variant
 * index to tell the kinds apart. Nested directory and lock errors are embedded through their debug
 * forms, so a change to those forms also changes the texts built here. The cause is handed out as
 * a pointer into the error itself, not as a copy.
 */
#include "text_engine/core/error/error.h"

#include <array>

#include <fmt/format.h>

#include "text_engine/common/debug.h"

namespace brennox::error {

using common::debug_str;
using common::Overloaded;

namespace {

// Looked up by variant index, so the names must keep the order of the ErrorKind values and of the
// variant's alternatives: index 5 has to be LockFailure.
constexpr std::array<std::string_view, 18> kKindNames = {
    "AggregationError",
    "OpenDirectoryError",
    "OpenReadError",
    "OpenWriteError",
    "IndexAlreadyExists",
    "LockFailure",
    "IoError",
    "DataCorruption",
    "Poisoned",
    "FieldNotFound",
    "InvalidArgument",
    "ErrorInThread",
    "IndexBuilderMissingArgument",
    "SchemaError",
    "SystemError",
    "IncompatibleIndex",
    "InternalError",
    "DeserializeError",
};

// The display templates of the kinds whose payload is one string shown as plain text.
constexpr std::string_view text_template(size_t index) {
  // Seven kinds carry a std::string, so only the index identifies them. Index 15 is left out
  // because its payload is an Incompatibility, which renders itself.
  switch (index) {
    case 9:
      return "The field does not exist: '{}'";
    case 10:
      return "An invalid argument was passed: '{}'";
    case 11:
      return "An error occurred in a thread: '{}'";
    case 12:
      return "Missing required index builder argument when open/create index: '{}'";
    case 13:
      return "Schema error: '{}'";
    case 14:
      return "System error.'{}'";
    case 16:
      return "Internal error: '{}'";
    default:
      return "{}";
  }
}

}  // namespace

std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  if (filepath.has_value()) out += " (in file `" + common::debug_path(*filepath) + "`)";
  out += ": " + description + ".";
  return out;
}

// ref_ is dereferenced without a null check, so an ErrorSource must be built from a non-null
// pointer.
std::string ErrorSource::display() const {
  return std::visit([](const auto* e) { return e->display(); }, ref_);
}

std::string ErrorSource::debug_string() const {
  return std::visit([](const auto* e) { return e->debug_string(); }, ref_);
}

std::string BrennoxError::display() const {
  const size_t index = v_.index();
  return std::visit(
      Overloaded{
          [](const AggregationError& e) { return e.display(); },
          [](const OpenDirectoryError& e) {
            return fmt::format("Failed to open the directory: '{}'", e.debug_string());
          },
          [](const OpenReadError& e) {
            return fmt::format("Failed to open file for read: '{}'", e.debug_string());
          },
          [](const OpenWriteError& e) {
            return fmt::format("Failed to open file for write: '{}'", e.debug_string());
          },
          [index](std::monostate) -> std::string {
            // Two kinds hold std::monostate, at indexes 4 and 8, so whatever is not 4 here is the
            // poisoned lock.
            if (index == 4) return "Index already exists";
            return "A thread holding the locked panicked and poisoned the lock";
          },
          [](const LockFailure& e) {
            return fmt::format("Failed to acquire Lockfile: {}. {}", e.error.debug_string(),
                               common::debug_option(e.message));
          },
          [](const SharedIoError& e) {
            return fmt::format("An IO error occurred: '{}'", e->message());
          },
          [](const DataCorruption& e) {
            return fmt::format("Data corrupted: '{}'", e.debug_string());
          },
          [index](const std::string& text) {
            // The template is picked at run time, hence fmt::runtime. The text is passed as an
            // argument, so braces inside it are not parsed as placeholders.
            return fmt::format(fmt::runtime(text_template(index)), text);
          },
          [](const Incompatibility& e) { return e.debug_string(); },
          [](const DeserializeError& e) { return "Deserialize error: " + e.display(); },
      },
      v_);
}

std::string BrennoxError::debug_string() const {
  const std::string_view name = kKindNames[v_.index()];
  std::string payload =
      std::visit(Overloaded{
                     [](std::monostate) { return std::string(); },
                     [](const LockFailure& e) {
                       return e.error.debug_string() + ", " + common::debug_option(e.message);
                     },
                     [](const SharedIoError& e) { return common::debug_io_error(*e); },
                     [](const std::string& text) { return debug_str(text); },
                     [](const auto& e) { return e.debug_string(); },
                 },
                 v_);
  // A string payload is quoted first, so an empty text arrives here as two quote characters and
  // still gets its parentheses. The std::monostate kinds yield an empty payload and print as the
  // bare name.
  if (payload.empty()) return std::string(name);
  return fmt::format("{}({})", name, payload);
}

std::optional<ErrorSource> BrennoxError::source() const {
  switch (kind()) {
    case ErrorKind::kOpenDirectoryError:
      return ErrorSource(get_if<ErrorKind::kOpenDirectoryError>());
    case ErrorKind::kOpenReadError:
      return ErrorSource(get_if<ErrorKind::kOpenReadError>());
    case ErrorKind::kOpenWriteError:
      return ErrorSource(get_if<ErrorKind::kOpenWriteError>());
    case ErrorKind::kAggregationError:
      // The inner source is null when the aggregation error wraps no date-histogram error, and a
      // null pointer must not reach ErrorSource.
      if (const auto* inner = get_if<ErrorKind::kAggregationError>()->source()) {
        return ErrorSource(inner);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace brennox::error
