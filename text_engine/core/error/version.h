// The version record that every file footer carries: the engine release that wrote the file
// and the index format it wrote.
#pragma once

#include <cstdint>

namespace brennox::error {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;

  bool operator==(const Version&) const = default;
};

}  // namespace brennox::error
