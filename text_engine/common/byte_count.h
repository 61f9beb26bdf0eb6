// A count of bytes that prints itself in decimal units.
#pragma once

#include <cstdint>
#include <string>

namespace brennox::common {

// A number of bytes with a human-readable text in decimal units ("1.50 KB").
struct ByteCount {
  uint64_t bytes = 0;
  std::string debug_string() const;
  bool operator==(const ByteCount&) const = default;
};

}  // namespace brennox::common
