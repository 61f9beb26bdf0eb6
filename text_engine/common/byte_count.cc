/*
 * Formats a byte count with two decimals in the largest decimal unit that fits, or as plain bytes
 * below 1000.
 */
#include "text_engine/common/byte_count.h"

#include <fmt/format.h>

namespace brennox::common {

std::string ByteCount::debug_string() const {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000'000'000ULL, "PB"},
                                    {1'000'000'000'000ULL, "TB"},
                                    {1'000'000'000ULL, "GB"},
                                    {1'000'000ULL, "MB"},
                                    {1'000ULL, "KB"}};
  // The units must run from largest to smallest, since the first match wins: 1'234'567 passes PB,
  // TB and GB and prints as 1.23 MB.
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(u.size),
                         u.name);
    }
  }
  return fmt::format("{} B", bytes);
}

}  // namespace brennox::common
