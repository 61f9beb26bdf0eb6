// Text of an f32 in debug texts: the shortest decimal that reads back as the same value,
// without exponent, and without a fractional part when whole (2.0 -> "2", 0.5 -> "0.5").
#pragma once

#include <string>

namespace brennox::query {

std::string float_text(float value);

}  // namespace brennox::query
