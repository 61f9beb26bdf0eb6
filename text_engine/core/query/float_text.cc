#include "text_engine/core/query/float_text.h"

#include <charconv>

namespace brennox::query {

std::string float_text(float value) {
  // The fixed form of the largest f32 has 39 digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

}  // namespace brennox::query
