// Helpers for paths inside JSON fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brennox::core::json_utils {

// Splits a dotted path ("a.b") into its segments. A backslash makes the next character part
// of the segment (so "a\.b" is the one segment "a.b"); a lone backslash at the end is dropped.
// The result always has at least one segment; empty segments are kept.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace brennox::core::json_utils
