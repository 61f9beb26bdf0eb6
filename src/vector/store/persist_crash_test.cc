// Crash tests: a child process writes to a persistent store and is killed at a random moment;
// the parent reopens the store and must find every write the child had seen acknowledged.
//
// The child is this test binary run again (fork, then exec), so it starts with no threads
// and pool state inherited from the parent. It is told what to do through the environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/testing/temp_dir.h"
#include "src/vector/store/test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

constexpr uint32_t kDims = 8;
constexpr int kOps = 300;
constexpr const char* kChildEnv = "KOVA_CRASH_CHILD";  // "<path> <seed> <ack fd>"

enum class OpKind { kBatch, kSingle, kDelete, kFlush };

struct Op {
  OpKind kind;
  std::vector<std::string> ids;  // written (batch, single) or deleted
};

std::vector<float> vector_of(const std::string& id) {
  std::vector<float> v(kDims);
  const size_t h = std::hash<std::string>()(id);
  for (uint32_t i = 0; i < kDims; ++i) v[i] = float((h >> (i * 3)) % 97) / 7.0f;
  return v;
}

// The same sequence of operations for a seed, in the child and the parent. Ids are never
// reused, so each id is written once and deleted at most once. `written` holds the live ids.
std::vector<Op> plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Op> ops;
  std::vector<std::string> written;
  int next = 0;
  for (int i = 0; i < kOps; ++i) {
    const int roll = int(rng() % 100);
    Op op;
    if (roll < 45) {
      op.kind = OpKind::kBatch;
      for (int j = 0, n = 1 + int(rng() % 30); j < n; ++j)
        op.ids.push_back("r" + std::to_string(next++));
    } else if (roll < 65) {
      op.kind = OpKind::kSingle;
      op.ids.push_back("r" + std::to_string(next++));
    } else if (roll < 85 && !written.empty()) {
      // Live ids only, so that every delete writes (and syncs) the log.
      op.kind = OpKind::kDelete;
      for (int j = 0, n = 1 + int(rng() % 5); j < n && !written.empty(); ++j) {
        const size_t at = rng() % written.size();
        op.ids.push_back(written[at]);
        written.erase(written.begin() + at);
      }
    } else {
      op.kind = OpKind::kFlush;
    }
    if (op.kind == OpKind::kBatch || op.kind == OpKind::kSingle)
      written.insert(written.end(), op.ids.begin(), op.ids.end());
    ops.push_back(std::move(op));
  }
  return ops;
}

VectorStoreOptions options() {
  VectorStoreOptions o;
  o.dimensions = kDims;
  return o;
}

// The child: runs the plan, writing the index of each finished operation to the ack pipe.
TEST(PersistCrashChild, Run) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  std::string path;
  uint64_t seed = 0;
  int fd = -1;
  {
    std::istringstream in(env);
    in >> path >> seed >> fd;
  }
  auto store = VectorStore::open_with_options(path, options());
  if (!store.has_value()) _exit(3);
  for (uint32_t i = 0; const Op& op : plan(seed)) {
    bool ok = true;
    switch (op.kind) {
      case OpKind::kBatch: {
        std::vector<Record> batch;
        for (const auto& id : op.ids)
          batch.push_back(testutil::item(id, vector_of(id), nlohmann::json{{"id", id}}));
        ok = store->set_batch(std::move(batch)).has_value();
        break;
      }
      case OpKind::kSingle:
        ok = store->set(op.ids[0], vector_of(op.ids[0]), {{"id", op.ids[0]}}).has_value();
        break;
      case OpKind::kDelete:
        ok = store->delete_batch(op.ids).has_value();
        break;
      case OpKind::kFlush:
        ok = store->flush().has_value();
        break;
    }
    if (!ok) _exit(4);
    if (::write(fd, &i, sizeof i) != sizeof i) _exit(5);
    ++i;
  }
  _exit(0);
}

// Runs the child for `seed` and kills it after `delay`; returns the number of operations it
// acknowledged.
uint32_t run_child(const std::string& path, uint64_t seed, std::chrono::microseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    const std::string env = path + " " + std::to_string(seed) + " " + std::to_string(fds[1]);
    ::setenv(kChildEnv, env.c_str(), 1);
    ::execl("/proc/self/exe", "crash-child", "--gtest_filter=PersistCrashChild.Run", nullptr);
    _exit(6);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "child failed with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  uint32_t acked = 0;
  uint32_t i;
  while (::read(fds[0], &i, sizeof i) == sizeof i) acked = i + 1;
  ::close(fds[0]);
  return acked;
}

int seeds() {
  const char* n = std::getenv("KOVA_CRASH_SEEDS");
  return n != nullptr ? std::atoi(n) : 6;
}

TEST(PersistCrashTest, KilledWriterLosesNoAcknowledgedWrite) {
  for (int seed = 0; seed < seeds(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    kovadb::testing::TempDir dir;
    const std::string path = dir.file("db").string();
    std::mt19937_64 rng(seed * 7919 + 1);
    const auto delay = std::chrono::microseconds(2000 + rng() % 60000);
    const uint32_t acked = run_child(path, seed, delay);
    const std::vector<Op> ops = plan(seed);

    // Durable after op k: batches (synced at their end), deletes (synced per id) and every
    // single write before a later batch, delete or flush. The op in flight may or may not
    // have happened; single writes after the last sync may be lost.
    std::set<std::string> must_live, must_gone, maybe;
    uint32_t last_sync = 0;  // ops before this index are covered by a sync
    for (uint32_t k = 0; k < acked; ++k)
      if (ops[k].kind != OpKind::kSingle) last_sync = k + 1;
    for (uint32_t k = 0; k < ops.size() && k <= acked; ++k) {
      const Op& op = ops[k];
      const bool durable = k < last_sync;
      const bool done = k < acked;
      for (const auto& id : op.ids) {
        if (op.kind == OpKind::kDelete) {
          if (done) {
            must_live.erase(id);
            maybe.erase(id);
            must_gone.insert(id);
          } else if (must_live.erase(id) != 0) {
            maybe.insert(id);
          }
        } else if (op.kind != OpKind::kFlush) {
          (durable ? must_live : maybe).insert(id);
        }
      }
    }

    auto reopened = VectorStore::open(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    const VectorStore& s = *reopened;
    for (const auto& id : must_live) {
      auto r = s.get(id);
      ASSERT_TRUE(r.has_value()) << id << " lost (" << acked << " ops acknowledged)";
      EXPECT_EQ(r->vector, vector_of(id));
      EXPECT_EQ(*r->metadata, (nlohmann::json{{"id", id}}));
    }
    for (const auto& id : must_gone) EXPECT_FALSE(s.get(id).has_value()) << id << " is back";
    for (const std::string& id : s.ids()) {
      EXPECT_TRUE(must_live.count(id) != 0 || maybe.count(id) != 0) << id << " was never live";
      EXPECT_EQ(s.get(id)->vector, vector_of(id));
    }
  }
}

}  // namespace
}  // namespace kovadb::store
