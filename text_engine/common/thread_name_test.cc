/*
 * Checks that a spawned thread sees its full logical name in its body while the OS copy is cut at
 * 15 bytes.
 */
#include "text_engine/common/thread_name.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace brennox::common {
namespace {

TEST(ThreadNameTest, LongNameKeepsLogicalNameAndCutsOsName) {
  std::string logical;
  char os_name[64] = {};
  std::thread t = spawn_named_thread("thread-brennox-meta-file-watcher", [&] {
    logical = current_thread_name();
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
  });
  // The body writes the captured locals by reference, so they may be read only after the join.
  t.join();
  EXPECT_EQ(logical, "thread-brennox-meta-file-watcher");
  EXPECT_STREQ(os_name, "thread-brennox-");
}

TEST(ThreadNameTest, ShortNameIsKeptWhole) {
  char os_name[64] = {};
  std::thread t = spawn_named_thread(
      "watch-callbacks", [&] { pthread_getname_np(pthread_self(), os_name, sizeof(os_name)); });
  t.join();
  EXPECT_STREQ(os_name, "watch-callbacks");
}

}  // namespace
}  // namespace brennox::common
