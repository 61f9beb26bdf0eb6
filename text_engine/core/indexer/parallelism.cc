/*
 * Resolves the thread count anew on each call: an installed override answers alone, its errors
 * included, and only without one is the system asked.
 */
#include "text_engine/core/indexer/parallelism.h"

#include <sched.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace brennox::indexer {

namespace {

std::function<error::Result<size_t>()>& override_slot() {
  static std::function<error::Result<size_t>()> slot;
  return slot;
}

error::Result<size_t> system_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails on machines whose kernel mask is wider than cpu_set_t; the hardware count below
  // then answers.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) return static_cast<size_t>(hardware);
  return kovadb::unexpected(
      error::BrennoxError(common::other_error("The number of available processors is unknown")));
}

}  // namespace

error::Result<size_t> available_parallelism() {
  if (const auto& source = override_slot()) return source();
  return system_parallelism();
}

ScopedParallelismOverride::ScopedParallelismOverride(std::function<error::Result<size_t>()> source)
    : previous_(std::exchange(override_slot(), std::move(source))) {}

// Nested guards must go in reverse order of creation, since each puts back the source it
// displaced.
ScopedParallelismOverride::~ScopedParallelismOverride() { override_slot() = std::move(previous_); }

}  // namespace brennox::indexer
