/*
 * Exercises change notification at three levels: the callback list alone, the poller over a real
 * temporary file, and the two directory classes that offer watch(). Where a test starts the
 * broadcast itself it waits on the result; where a poller or a directory starts it, the test polls
 * with eventually(). Reaching a count does not show that it stops there, so a short sleep follows
 * where an extra run would be wrong. Thread lifetimes are checked by counting threads by name, so
 * a thread left behind by one test would upset the counts of a later one.
 */
#include "text_engine/core/directory/watch.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"

namespace brennox::directory {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::bytes_of;
using testing::count_threads_named;
using testing::eventually;

// The poller's full name is thread-brennox-meta-file-watcher. Its first 15 characters are exactly
// this text, so the count has to look for the cut form.
constexpr std::string_view kPollerName = "thread-brennox-";  // the OS keeps 15 bytes

// Replaces the file whole, as the engine does, so that a poll never sees it half written.
void put_file(const fs::path& path, std::string_view text) {
  // The temporary file is a sibling of the target (m becomes m.new), so the rename stays on one
  // file system and replaces the old file in one step.
  fs::path temp = path;
  temp += ".new";
  {
    // The block closes the stream, and so flushes it, before the rename; otherwise the final name
    // could show a file whose text is still in the buffer. Binary mode keeps \n and \r\n as given,
    // which the checksum tests depend on.
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  fs::rename(temp, path);
}

TEST(WatchCallbackListTest, BroadcastWithoutLiveCallbacksResolvesAtOnce) {
  WatchCallbackList list;
  {
    // The registration dies at the end of this block, but its entry stays in the list until
    // broadcast() prunes it, so the count of 0 is checked only after the broadcast.
    WatchSubscription gone = list.subscribe(WatchCallback([] { FAIL() << "dropped"; }));
  }
  auto result = list.broadcast();
  EXPECT_TRUE(result.wait_for(milliseconds(0)));  // sent before broadcast returned
  EXPECT_TRUE(std::move(result).wait());
  EXPECT_EQ(list.entry_count(), 0u);
  EXPECT_EQ(count_threads_named("watch-callbacks"), 0u);
}

TEST(WatchCallbackListTest, RunsLiveCallbacksOnAnotherThreadAndPrunesDeadOnes) {
  WatchCallbackList list;
  std::mutex mutex;
  std::vector<int> calls;
  std::set<std::thread::id> threads;
  // The callbacks fill calls and threads on the broadcast thread, under the mutex. The test reads
  // both without it, but only after wait() has returned.
  auto record = [&](int id) {
    return WatchCallback([&, id] {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(id);
      threads.insert(std::this_thread::get_id());
    });
  };
  WatchSubscription first = list.subscribe(record(1));
  WatchSubscription copy = first;
  std::optional<WatchSubscription> second = list.subscribe(record(2));
  WatchSubscription third = list.subscribe(record(3));
  second.reset();
  first = WatchSubscription();  // the copy keeps callback 1 registered

  ASSERT_TRUE(list.broadcast().wait());
  // Of registrations 1, 2 and 3 only 2 has lost every handle, so the calls are 1 and then 3, and
  // two entries are left after pruning.
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  EXPECT_EQ(list.entry_count(), 2u);
  // A single id for two calls shows that one thread runs all callbacks of a broadcast, one after
  // the other.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(WatchCallbackListTest, ThrowingCallbackFailsTheWaiterAndStopsTheBroadcast) {
  WatchCallbackList list;
  std::atomic<int> later_calls{0};
  WatchSubscription boom = list.subscribe(WatchCallback([] { throw std::runtime_error("boom"); }));
  // Registered after the throwing callback, so a count of 0 shows that the broadcast ended at the
  // throw and did not go on to the next entry.
  WatchSubscription later = list.subscribe(WatchCallback([&] { ++later_calls; }));
  auto outcome = list.broadcast().wait();
  ASSERT_FALSE(outcome);
  // The waiter gets the fixed message of the list; the text of the exception, "boom", is not
  // passed on.
  EXPECT_EQ(outcome.error().display(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(later_calls, 0);
}

// Dropping a subscription while its callback runs on the broadcast thread waits for the run,
// and the callable's captures are released on the dropping thread, not left to the broadcast.
TEST(WatchCallbackListTest, DroppingTheLastSubscriptionWaitsForTheRunInProgress) {
  WatchCallbackList list;
  // The callback sets entered once it has begun, then blocks on released until the test fulfils
  // release.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> run_finished{false};
  std::atomic<bool> drop_finished{false};
  std::thread::id capture_freed_on;
  // The deleter runs on whichever thread gives up the last reference, and records that thread's
  // id.
  std::shared_ptr<int> capture(new int(0), [&](int* p) {
    capture_freed_on = std::this_thread::get_id();
    delete p;
  });
  // The capture is moved in, so the test keeps no reference of its own and the deleter runs when
  // the callable's captures are destroyed.
  std::optional<WatchSubscription> subscription =
      list.subscribe(WatchCallback([&, capture = std::move(capture)] {
        entered.set_value();
        released.wait();
        run_finished = true;
      }));
  auto result = list.broadcast();
  // Without this wait the subscription could be dropped before the callback began, and there would
  // be no run in progress to wait for.
  entered.get_future().wait();
  std::thread::id dropper_id;
  std::thread dropper([&] {
    dropper_id = std::this_thread::get_id();
    subscription.reset();
    // The callback sets this flag as its last step, so finding it true here means that reset() did
    // not return before the body had ended.
    EXPECT_TRUE(run_finished.load());
    drop_finished = true;
  });
  // The callback is still blocked here. A reset() that did not wait would most likely return
  // within these 50 ms and set drop_finished, so the check must come before release is fulfilled.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(drop_finished.load());
  release.set_value();
  // The join has to precede the last checks: dropper_id and capture_freed_on are plain variables
  // written on another thread.
  dropper.join();
  EXPECT_TRUE(std::move(result).wait());
  EXPECT_EQ(capture_freed_on, dropper_id);
  // A dropped subscription is not run by a later broadcast.
  EXPECT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.entry_count(), 0u);
}

// A callback may drop its own last subscription without waiting for itself.
TEST(WatchCallbackListTest, CallbackDroppingItsOwnSubscriptionDoesNotWaitForItself) {
  WatchCallbackList list;
  std::optional<WatchSubscription> subscription;
  std::atomic<int> calls{0};
  subscription = list.subscribe(WatchCallback([&] {
    ++calls;
    subscription.reset();
  }));
  EXPECT_TRUE(list.broadcast().wait());
  // The first run dropped the only handle, so this broadcast finds a dead entry and calls stays at
  // 1.
  EXPECT_TRUE(list.broadcast().wait());
  EXPECT_EQ(calls, 1);
}

TEST(MetaFileChecksumTest, IgnoresLineEndingsButNotContent) {
  kovadb::testing::TempDir tmp;
  // Every call rewrites the same path, so two sums can differ only through the text.
  auto sum = [&](std::string_view text) {
    put_file(tmp.file("m"), text);
    return meta_file_checksum(tmp.file("m"));
  };
  auto base = sum("{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(sum("{\r\n  \"a\": 1\r\n}\r\n"), base);
  EXPECT_EQ(sum("{\n  \"a\": 1\n}"), base);
  // Line contents are summed with nothing between them, so the three lines of the base text and
  // this single line feed the same bytes to the checksum.
  EXPECT_EQ(sum("{  \"a\": 1}"), base);  // lines joined
  EXPECT_NE(sum("{\n  \"a\": 2\n}\n"), base);
  EXPECT_EQ(sum("{\n\xff\n}\n"), std::nullopt);  // not UTF-8
  EXPECT_EQ(meta_file_checksum(tmp.file("absent")), std::nullopt);
}

// Counts broadcasts of a watcher polling every 10 ms.
class FileWatcherTest : public ::testing::Test {
 protected:
  // The caller must keep the returned handle, as dropping it ends the counting. The callback
  // reaches the fixture's counter through this, so the handle must also go before the fixture
  // does; the tests hold it in a local.
  WatchSubscription watch(FileWatcher& watcher) {
    return watcher.watch(WatchCallback([this] { ++broadcasts_; }));
  }
  // Several polls pass without a broadcast.
  void expect_quiet(int expected) {
    // Spans about six poll intervals of 10 ms.
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(broadcasts_, expected);
  }

  kovadb::testing::TempDir tmp_;
  std::atomic<int> broadcasts_{0};
};

TEST_F(FileWatcherTest, BroadcastsOnceAtStartAndThenOnlyOnRealChanges) {
  put_file(tmp_.file("meta.json"), "{\n}\n");
  FileWatcher watcher(tmp_.file("meta.json"), milliseconds(10));
  WatchSubscription sub = watch(watcher);
  ASSERT_TRUE(eventually([&] { return broadcasts_ == 1; }));
  // Both rewrites put a new file in place, but its lines are still "{" and "}", so the checksum
  // equals the remembered one and no broadcast follows.
  put_file(tmp_.file("meta.json"), "{\n}\n");
  put_file(tmp_.file("meta.json"), "{\r\n}\r\n");
  expect_quiet(1);
  put_file(tmp_.file("meta.json"), "{\"opstamp\": 3}\n");
  ASSERT_TRUE(eventually([&] { return broadcasts_ == 2; }));
  expect_quiet(2);
}

TEST_F(FileWatcherTest, FileAppearingBroadcastsOnce) {
  FileWatcher watcher(tmp_.file("meta.json"), milliseconds(10));
  WatchSubscription sub = watch(watcher);
  // As long as the file is absent there is no checksum, and polls without one do not broadcast.
  expect_quiet(0);
  put_file(tmp_.file("meta.json"), "{}");
  ASSERT_TRUE(eventually([&] { return broadcasts_ == 1; }));
  expect_quiet(1);
}

TEST_F(FileWatcherTest, TwoWatchesStartOnePollerAndDestructionEndsIt) {
  {
    FileWatcher watcher(tmp_.file("meta.json"), milliseconds(10));
    // Constructing the watcher starts no thread; the first watch() does, even though the file does
    // not exist in this test.
    EXPECT_EQ(count_threads_named(kPollerName), 0u);
    WatchSubscription a = watch(watcher);
    WatchSubscription b = watch(watcher);
    EXPECT_EQ(count_threads_named(kPollerName), 1u);
  }
  // Checked at once, without eventually(), because the destructor has already joined the thread.
  EXPECT_EQ(count_threads_named(kPollerName), 0u);
}

TEST(RamDirectoryWatchTest, AtomicWriteOfMetaJsonRunsEachCallbackOnceElsewhere) {
  RamDirectory dir;
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  auto sub_a = dir.watch(WatchCallback([&] {
    ++a;
    if (std::this_thread::get_id() == caller) on_caller = true;
  }));
  auto sub_b = dir.watch(WatchCallback([&] { ++b; }));
  ASSERT_TRUE(sub_a && sub_b);
  // None of these paths may count as meta.json, not even "./meta.json", which a file system would
  // resolve to the same file. They are written first, so a broadcast from one of them would push a
  // and b above 1.
  for (const char* other : {"other.json", "./meta.json", "a/meta.json"}) {
    ASSERT_TRUE(dir.atomic_write(other, bytes_of("{}")));
  }
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  ASSERT_TRUE(eventually([&] { return a == 1 && b == 1; }));
  // Leaves time for a stray second run to show up before the exact counts are checked.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(on_caller);
}

TEST(MmapDirectoryWatchTest, FirstWatchBroadcastsAndDestructionEndsThePoller) {
  kovadb::testing::TempDir tmp;
  put_file(tmp.file("meta.json"), "{}\n");
  std::atomic<int> calls{0};
  {
    auto dir = MmapDirectory::open(tmp.path());
    ASSERT_TRUE(dir);
    auto start = std::chrono::steady_clock::now();
    auto sub = dir->watch(WatchCallback([&] { ++calls; }));
    ASSERT_TRUE(sub);
    // A watch through a clone must join the poller already running, hence the single thread
    // expected below. The clone itself is a temporary that is gone after this statement.
    auto sub2 = dir->box_clone()->watch(WatchCallback([] {}));
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    // The bound is one 500 ms poll interval plus 100 ms of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(600));
    EXPECT_EQ(count_threads_named(kPollerName), 1u);
  }  // destroying the directory cuts the 500 ms sleep short and joins
  EXPECT_EQ(count_threads_named(kPollerName), 0u);
  EXPECT_EQ(calls, 1);
}

// The last handle of a watched directory goes on the callback thread, while the poller waits
// for that very broadcast: during the callback, or when the callback's captures are dropped.
TEST(MmapDirectoryWatchTest, LastHandleDroppedOnTheCallbackThreadEndsThePoller) {
  for (bool during_call : {true, false}) {
    SCOPED_TRACE(during_call ? "during the call" : "with the callback's captures");
    kovadb::testing::TempDir tmp;
    put_file(tmp.file("meta.json"), "{}\n");
    struct Shared {
      std::mutex mutex;
      std::unique_ptr<Directory> dir;
      std::atomic<bool> started{false};
      std::atomic<bool> go{false};
    };
    auto shared = std::make_shared<Shared>();
    std::optional<WatchSubscription> sub;
    {
      auto dir = MmapDirectory::open(tmp.path());
      ASSERT_TRUE(dir);
      if (during_call) {
        // Stored before watch() is called, because the poller may run the callback as soon as it
        // is registered.
        shared->dir = dir->box_clone();
        sub = *dir->watch(WatchCallback([shared] {
          std::lock_guard<std::mutex> lock(shared->mutex);
          shared->dir.reset();
        }));
      } else {
        // This local and dir both go at the end of their blocks, which leaves the copy inside the
        // callable as the last handle.
        std::shared_ptr<Directory> captured = dir->box_clone();
        sub = *dir->watch(WatchCallback([shared, captured] {
          shared->started = true;
          while (!shared->go) std::this_thread::sleep_for(milliseconds(1));
        }));
      }
    }
    if (!during_call) {
      // The run must have begun before the subscription is dropped, or the drop would have nothing
      // to wait for.
      ASSERT_TRUE(eventually([&] { return shared->started.load(); }));
      // Dropping the subscription waits for the running callback, then releases its captures
      // (the last handle of the directory) on this thread.
      std::thread releaser([&] {
        // A second thread has to set go, since sub.reset() blocks this one until the callback
        // ends. The delay makes it likely that reset() is already waiting by then.
        std::this_thread::sleep_for(milliseconds(20));
        shared->go = true;
      });
      sub.reset();
      releaser.join();
    }
    // Polled, because the last handle may have gone on another thread, so this one cannot count on
    // having joined the poller.
    EXPECT_TRUE(eventually([&] { return count_threads_named(kPollerName) == 0; }));
    EXPECT_TRUE(eventually([&] { return count_threads_named("watch-callbacks") == 0; }));
  }
}

}  // namespace
}  // namespace brennox::directory
