#include "src/common/check.h"

namespace kovadb {

void throw_assertion_failure(const char* message, const char* /*file*/, int /*line*/) {
  // The message is the whole text of the failure; callers and tests match it exactly.
  throw AssertionFailure(message);
}

void throw_assertion_failure(const std::string& message) { throw AssertionFailure(message); }

}  // namespace kovadb
