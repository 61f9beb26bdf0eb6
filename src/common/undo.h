// keep_or_roll_back: runs a step that a recording can take back, and ends the recording either
// way.
#pragma once

#include <utility>

namespace kovadb {

// Runs `step` (which returns a Result); then keep() when it returned a value, roll_back() when
// it returned an error or threw (the exception then goes on). keep() runs after the step's
// recording is over and is never followed by roll_back(): what was kept stays. It must not
// fail; an exception it lets through reaches the caller with the step's changes in place.
template <typename Step, typename Keep, typename RollBack>
auto keep_or_roll_back(Step&& step, Keep&& keep, RollBack&& roll_back) -> decltype(step()) {
  auto outcome = [&] {
    try {
      return std::forward<Step>(step)();
    } catch (...) {
      roll_back();
      throw;
    }
  }();
  if (outcome.has_value()) {
    keep();
  } else {
    roll_back();
  }
  return outcome;
}

}  // namespace kovadb
