// keep_or_roll_back: runs a step that a recording can take back, and ends the recording either
// way.
#pragma once

#include <utility>

namespace kovadb {

// Runs `step` (which returns a Result); then keep() when it returned a value, roll_back() when
// it returned an error or threw (the exception then goes on).
template <typename Step, typename Keep, typename RollBack>
auto keep_or_roll_back(Step&& step, Keep&& keep, RollBack&& roll_back) -> decltype(step()) {
  try {
    auto outcome = std::forward<Step>(step)();
    if (outcome.has_value()) {
      keep();
    } else {
      roll_back();
    }
    return outcome;
  } catch (...) {
    roll_back();
    throw;
  }
}

}  // namespace kovadb
