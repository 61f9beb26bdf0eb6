#include "text_engine/core/indexer/delete_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/indexer/fake_weight_test_util.h"
#include "text_engine/core/indexer/stamper.h"

namespace brennox::indexer {
namespace {

using testing::delete_op;
using testing::drain;
using Stamps = std::vector<Opstamp>;

TEST(StamperTest, HandsOutConsecutiveStampsSharedByClones) {
  Stamper stamper(7);
  Stamper clone = stamper;
  EXPECT_EQ(stamper.next_opstamp(), 7u);
  EXPECT_EQ(clone.next_opstamp(), 8u);
  EXPECT_EQ(stamper.next_opstamp(), 9u);
}

TEST(DeleteQueueTest, CursorOnEmptyQueueSeesLaterAppend) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(cursor.current(), nullptr);
  EXPECT_FALSE(cursor.load_block_if_required());
  EXPECT_FALSE(cursor.advance());
  queue.append(delete_op(1));
  ASSERT_TRUE(cursor.load_block_if_required());
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 1u);
  EXPECT_TRUE(cursor.advance());
  EXPECT_FALSE(cursor.advance());  // at the end again, nothing pending
  queue.append(delete_op(2));
  EXPECT_EQ(drain(cursor), Stamps{2});
}

TEST(DeleteQueueTest, CursorsTakenEarlierShareOnePublishedBlock) {
  DeleteQueue queue;
  DeleteCursor a = queue.cursor();
  DeleteCursor b = queue.cursor();
  for (Opstamp s : {1, 2, 3}) queue.append(delete_op(s));
  const DeleteOperation* first_a = a.current();
  const DeleteOperation* first_b = b.current();
  ASSERT_NE(first_a, nullptr);
  EXPECT_EQ(first_a, first_b);  // the same block, not a copy
  EXPECT_EQ(drain(a), (Stamps{1, 2, 3}));
  EXPECT_EQ(drain(b), (Stamps{1, 2, 3}));
  // A clone moves on its own.
  queue.append(delete_op(4));
  DeleteCursor c = a;
  EXPECT_EQ(drain(c), Stamps{4});
  EXPECT_EQ(drain(a), Stamps{4});
}

TEST(DeleteQueueTest, CursorTakenAfterPublicationSeesOnlyLaterOperations) {
  DeleteQueue queue;
  DeleteCursor early = queue.cursor();
  queue.append(delete_op(1));
  queue.append(delete_op(2));
  ASSERT_NE(early.current(), nullptr);  // publishes {1, 2}
  queue.append(delete_op(3));           // pending
  DeleteCursor late = queue.cursor();
  queue.append(delete_op(4));
  EXPECT_EQ(drain(late), (Stamps{3, 4}));
  EXPECT_EQ(drain(early), (Stamps{1, 2, 3, 4}));
}

TEST(DeleteQueueTest, DeadLastBlockIsReplacedAndPendingStaysVisible) {
  testing::live_fake_weights = 0;
  DeleteQueue queue;
  {
    DeleteCursor gone = queue.cursor();
    queue.append(delete_op(1));
    ASSERT_NE(gone.current(), nullptr);
  }
  // No cursor holds the published block: it went with its operation, the queue lives on.
  EXPECT_EQ(testing::live_fake_weights, 0);
  queue.append(delete_op(2));
  DeleteCursor fresh = queue.cursor();
  queue.append(delete_op(3));
  EXPECT_EQ(drain(fresh), (Stamps{2, 3}));
}

TEST(DeleteQueueTest, SkipBeforeStopsOnFirstStampAtOrAboveTarget) {
  struct Case {
    Opstamp target;
    std::vector<Opstamp> rest;
  };
  for (const Case& c :
       {Case{0, {2, 5, 9}}, Case{3, {5, 9}}, Case{5, {5, 9}}, Case{9, {9}}, Case{10, {}}}) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    for (Opstamp s : {2, 5, 9}) queue.append(delete_op(s));
    cursor.skip_before(c.target);
    EXPECT_EQ(drain(cursor), c.rest) << "target " << c.target;
  }
}

TEST(DeleteQueueTest, BlocksAreFreedWhenTheLastCursorGoes) {
  testing::live_fake_weights = 0;
  auto queue = std::make_unique<DeleteQueue>();
  std::optional<DeleteCursor> behind = queue->cursor();
  std::optional<DeleteCursor> ahead = queue->cursor();
  for (Opstamp s : {1, 2}) queue->append(delete_op(s));
  drain(*ahead);
  queue->append(delete_op(3));
  drain(*ahead);  // two blocks now, both ahead of `behind`
  EXPECT_EQ(testing::live_fake_weights, 3);
  behind = ahead;  // nobody stands before the second block any more
  EXPECT_EQ(testing::live_fake_weights, 1);
  queue.reset();  // the last block's link keeps the queue itself alive
  EXPECT_EQ(testing::live_fake_weights, 1);
  behind.reset();
  ahead.reset();
  EXPECT_EQ(testing::live_fake_weights, 0);
}

TEST(DeleteQueueTest, LongChainIsReleasedWithoutDeepRecursion) {
  testing::live_fake_weights = 0;
  DeleteQueue queue;
  {
    DeleteCursor start = queue.cursor();
    DeleteCursor walker = queue.cursor();
    for (Opstamp s = 0; s < 200'000; ++s) {
      queue.append(delete_op(s));
      ASSERT_TRUE(walker.advance());  // one block per operation
    }
    walker = queue.cursor();
  }
  EXPECT_EQ(testing::live_fake_weights, 0);
}

TEST(DeleteQueueTest, RacingCursorsPublishOneBlock) {
  DeleteQueue queue;
  constexpr int kThreads = 8;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < kThreads; ++i) cursors.push_back(queue.cursor());
  for (Opstamp s : {1, 2, 3}) queue.append(delete_op(s));
  std::vector<const DeleteOperation*> firsts(kThreads);
  std::vector<Stamps> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      firsts[i] = cursors[i].current();
      seen[i] = drain(cursors[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(firsts[i], firsts[0]);
    EXPECT_EQ(seen[i], (Stamps{1, 2, 3}));
  }
}

// Sets the block release seam for one test and clears it after.
class ReleaseSeam {
 public:
  explicit ReleaseSeam(void (*hook)()) { delete_queue::testing_after_sole_owner_check = hook; }
  ~ReleaseSeam() { delete_queue::testing_after_sole_owner_check = nullptr; }
  ReleaseSeam(const ReleaseSeam&) = delete;
  ReleaseSeam& operator=(const ReleaseSeam&) = delete;
};

// A block that only its predecessor's link holds is still the queue's last block, so a cursor
// can reach it and publish behind it while the predecessor is being freed. The seam runs that
// cursor right after the release found it owned the block alone: the cursor must still find
// what it published.
TEST(DeleteQueueTest, CursorReachingABlockBeingFreedKeepsItsSuccessor) {
  static DeleteQueue* queue;
  static std::optional<DeleteCursor> late;
  static std::thread racer;
  static std::atomic<bool> fired;
  DeleteQueue q;
  queue = &q;
  late.reset();
  fired = false;
  std::optional<DeleteCursor> first = q.cursor();  // on an empty block
  {
    DeleteCursor walker = *first;
    q.append(delete_op(1));
    ASSERT_NE(walker.current(), nullptr);  // publishes {1}
  }  // now only the empty block's link holds the block of {1}
  ReleaseSeam seam([] {
    if (fired.exchange(true)) return;
    std::promise<void> published;
    std::future<void> done = published.get_future();
    racer = std::thread([p = std::move(published)]() mutable {
      late = queue->cursor();  // past {1}
      DeleteCursor mover = *late;
      queue->append(delete_op(2));
      (void)mover.current();  // publishes {2} behind {1}
      p.set_value();
    });
    // Gives the cursor the time to publish unless the release keeps it out meanwhile.
    done.wait_for(std::chrono::milliseconds(200));
  });
  first.reset();
  racer.join();
  ASSERT_TRUE(fired);
  EXPECT_EQ(drain(*late), Stamps{2});
  late.reset();
}

// Threads keep a cursor behind for one round and then let go of it, which frees the chain the
// others left behind it, block by block, while the others take cursors on the last block and
// publish behind it. Each thread must read back the delete it appended through both copies of
// its cursor: the one that published and the one that follows the link it closed a little
// later.
TEST(DeleteQueueTest, CursorsAndReleasesRacingKeepEveryChainWhole) {
  DeleteQueue queue;
  std::atomic<Opstamp> next{0};
  std::atomic<int> missed{0};
  auto reads_back = [&](DeleteCursor& cursor, Opstamp mine) {
    Stamps seen = drain(cursor);
    if (std::find(seen.begin(), seen.end(), mine) == seen.end()) ++missed;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::optional<DeleteCursor> laggard;
      while (std::chrono::steady_clock::now() < deadline) {
        laggard.reset();  // frees the blocks the others left behind
        DeleteCursor taken = queue.cursor();
        laggard = taken;
        const Opstamp mine = next.fetch_add(1);
        queue.append(delete_op(mine));
        {
          DeleteCursor publisher = taken;
          reads_back(publisher, mine);
        }  // leaves the last block to the others
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        reads_back(taken, mine);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace brennox::indexer
