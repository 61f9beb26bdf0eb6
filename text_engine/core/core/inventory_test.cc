#include "text_engine/core/core/inventory.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brennox::core {
namespace {

TEST(InventoryTest, ObjectsLeaveWithTheirLastHandleAcrossThreads) {
  Inventory<int> inventory;
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<Tracked<int>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Tracked<int> object = inventory.track(t * kPerThread + i);
        if (i % 2 == 0) kept[t].push_back(object);  // odd ones are dropped at once
        if (i % 100 == 0) (void)inventory.list();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inventory.num_alive(), size_t{kThreads * kPerThread / 2});

  // A derived object joins the same inventory; dropping the originals leaves only it.
  Tracked<int> derived = kept[0][0].map([](int v) { return v + 1; });
  kept.clear();
  const std::vector<Tracked<int>> alive = inventory.list();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(*alive[0], 1);
}

}  // namespace
}  // namespace brennox::core
