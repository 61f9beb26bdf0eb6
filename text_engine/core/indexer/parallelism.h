// The number of threads the process can run in parallel, from which the index writer sizes its
// worker count. Tests replace the source to act out machines of other sizes.
#pragma once

#include <cstddef>
#include <functional>

#include "text_engine/core/error/error.h"

namespace brennox::indexer {

// The CPUs of the calling thread's affinity mask, else the hardware thread count; IoError when
// neither is known.
error::Result<size_t> available_parallelism();

// Replaces what available_parallelism returns until the returned guard is destroyed. For tests;
// not thread-safe against concurrent writer creation.
class ScopedParallelismOverride {
 public:
  explicit ScopedParallelismOverride(std::function<error::Result<size_t>()> source);
  ScopedParallelismOverride(const ScopedParallelismOverride&) = delete;
  ScopedParallelismOverride& operator=(const ScopedParallelismOverride&) = delete;
  ~ScopedParallelismOverride();

 private:
  std::function<error::Result<size_t>()> previous_;
};

}  // namespace brennox::indexer
