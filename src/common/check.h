// AssertionFailure and KOVA_CHECK: broken internal invariants stop the operation with a
// message; nothing reachable from input aborts the process.
#pragma once

#include <stdexcept>
#include <string>

namespace kovadb {

// Thrown when an internal invariant is broken. The Python boundary reports it as the
// module's panic exception.
class AssertionFailure : public std::logic_error {
 public:
  explicit AssertionFailure(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void throw_assertion_failure(const char* message, const char* file, int line);
[[noreturn]] void throw_assertion_failure(const std::string& message);

}  // namespace kovadb

// KOVA_CHECK(cond, message): throws AssertionFailure(message) when cond is false.
#define KOVA_CHECK(cond, message)                                                  \
  do {                                                                             \
    if (!(cond)) ::kovadb::throw_assertion_failure((message), __FILE__, __LINE__); \
  } while (0)
