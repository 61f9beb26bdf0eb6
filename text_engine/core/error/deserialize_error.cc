/*
 * Renders a deserialization error as a message or as a structural debug text, by visiting the
 * alternative it holds with one lambda per alternative. Both visits have to be extended together
 * when the class gains an alternative. Value types are printed by name, from a table indexed by
 * the enum's value.
 */
#include "text_engine/core/error/deserialize_error.h"

#include <array>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::error {

using common::DebugTuple;
using common::Overloaded;

std::string_view debug_name(ValueType type) {
  // The names must stay in the declaration order of ValueType, from kNull at 0 to kJSONObject at
  // 13; a changed order would still compile and print wrong names.
  static constexpr std::array<std::string_view, 14> kNames = {
      "Null",  "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
      "Bytes", "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  const auto index = static_cast<size_t>(type);
  // Stops a value cast from an unknown number, such as 14, before it reads past the table.
  KOVA_CHECK(index < kNames.size(), "ValueType out of range");
  return kNames[index];
}

std::string DeserializeError::display() const {
  // A custom message is returned as it is, without prefix or quotes; the debug form below quotes
  // it.
  return visit(Overloaded{
      [](const UnsupportedType& e) {
        return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                           debug_name(e.type));
      },
      [](const TypeMismatch& e) {
        return fmt::format("Type Mismatch: Expected {} but found {}", debug_name(e.expected),
                           debug_name(e.actual));
      },
      [](const CorruptedValue& e) {
        return "The value could not be read: " + e.io_error->message();
      },
      [](const Custom& e) { return e.message; },
      [](const UnsupportedVersion& e) {
        return fmt::format("Version {}, Max version supported: {}", e.found, e.max_supported);
      },
  });
}

std::string DeserializeError::debug_string() const {
  return visit(Overloaded{
      [](const UnsupportedType& e) {
        return DebugTuple("UnsupportedType").field(debug_name(e.type)).finish();
      },
      [](const TypeMismatch& e) {
        return common::DebugStruct("TypeMismatch")
            .field("expected", debug_name(e.expected))
            .field("actual", debug_name(e.actual))
            .finish();
      },
      [](const CorruptedValue& e) {
        return DebugTuple("CorruptedValue").field(common::debug_io_error(*e.io_error)).finish();
      },
      [](const Custom& e) {
        return DebugTuple("Custom").field(common::debug_str(e.message)).finish();
      },
      [](const UnsupportedVersion& e) {
        // The fields have no names in this form, so their order carries the meaning: the version
        // found, then the highest supported.
        return DebugTuple("UnsupportedVersion")
            .field(std::to_string(e.found))
            .field(std::to_string(e.max_supported))
            .finish();
      },
  });
}

}  // namespace brennox::error
