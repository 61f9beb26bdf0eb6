// Reading the JSON text of stored metadata (log entries and the data file's manifest) with a
// bound on its nesting, so that no stored value is deeper than copying it can afford.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/kova/errors.h"

namespace kovadb::kova {

// The most arrays and objects open at once in JSON text (brackets inside strings do not
// count). Linear, without recursion; for text that is not JSON it is only an estimate.
size_t json_text_depth(std::string_view text);

// One JSON value, then nothing but JSON whitespace; nothing when the text is not JSON or is
// nested deeper than kMaxMetadataDepth (errors.h).
std::optional<nlohmann::json> parse_stored_json(std::string_view text);

}  // namespace kovadb::kova
