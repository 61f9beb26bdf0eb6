// UTF-8 validation for strings read from stored bytes.
#pragma once

#include <optional>
#include <string>

#include "src/common/bytes.h"

namespace kovadb::kova {

// Nothing when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF); otherwise a description of the first fault, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(ByteSpan bytes);

}  // namespace kovadb::kova
