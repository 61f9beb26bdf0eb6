/*
 * Covers the ways a FutureResult can end: an outcome sent before or during the wait, a sender
 * dropped unsent, and a failure known from the start. Zero timeouts turn wait_for into a poll, so
 * the state can be checked without blocking.
 */
#include "text_engine/core/core/future_result.h"

#include <thread>

#include <gtest/gtest.h>

namespace brennox::core {
namespace {

using error::BrennoxError;

TEST(FutureResultTest, OutcomeSentBeforeOrAfterTheWaitArrivesUnchanged) {
  auto [early, early_sender] = FutureResult<int>::create("never");
  std::move(early_sender).send(7);
  EXPECT_EQ(std::move(early).wait().value(), 7);

  auto [late, late_sender] = FutureResult<int>::create("never");
  std::thread producer([sender = std::move(late_sender)]() mutable {
    // The delay makes it likely that wait() is already blocking when the outcome is sent; the
    // expected result is the same in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::move(sender).send(kovadb::unexpected(BrennoxError::invalid_argument("bad")));
  });
  auto outcome = std::move(late).wait();
  producer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), error::ErrorKind::kInvalidArgument);
}

TEST(FutureResultTest, DroppedSenderGivesSystemErrorWithTheFailureMessage) {
  auto [result, sender] = FutureResult<void>::create("One of the callback panicked.");
  EXPECT_FALSE(result.wait_for(std::chrono::milliseconds(0)));
  {
    // The sender dies at the closing brace, and its destructor marks the channel as finished with
    // no outcome in it.
    auto dropped = std::move(sender);
  }
  EXPECT_TRUE(result.wait_for(std::chrono::milliseconds(0)));
  auto outcome = std::move(result).wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "System error.'One of the callback panicked.'");
}

TEST(FutureResultTest, FailedBeforeStartReturnsItsErrorWithoutBlocking) {
  auto result = FutureResult<void>::failed(BrennoxError::system_error("no thread"));
  EXPECT_TRUE(result.wait_for(std::chrono::milliseconds(0)));
  auto outcome = std::move(result).wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "System error.'no thread'");
}

}  // namespace
}  // namespace brennox::core
