// Crash tests: a child process writes to a persistent store and is killed at a random moment;
// the parent reopens the store and must find every write the child had seen acknowledged.
//
// The child is this test binary run again (fork, then exec), so it starts with no threads
// and pool state inherited from the parent. It is told what to do through the environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

constexpr uint32_t kDims = 8;
constexpr int kOps = 300;
constexpr const char* kChildEnv = "KOVA_CRASH_CHILD";  // "<path> <seed> <ack fd>"

enum class OpKind { kBatch, kSingle, kUpdate, kDelete, kFlush };

// One record written by an operation: its id and the version it gets. A record's vector and
// metadata follow from both, so the parent knows every state a record can be in.
struct Write {
  std::string id;
  int version = 0;
};

struct Op {
  OpKind kind;
  std::vector<Write> writes;  // written (batch, single), updated, or deleted (version unused)
};

std::vector<float> vector_of(const std::string& id, int version) {
  std::vector<float> v(kDims);
  const size_t h = std::hash<std::string>()(id + ":" + std::to_string(version));
  for (uint32_t i = 0; i < kDims; ++i) v[i] = float((h >> (i * 3)) % 97) / 7.0f;
  return v;
}

nlohmann::json metadata_of(const std::string& id, int version) {
  return {{"id", id}, {"v", version}};
}

// The same sequence of operations for a seed, in the child and the parent. Batches write new
// records and replace live ones, single writes do either, updates change the metadata of a
// live record in place (its vector stays), deletes remove live records.
std::vector<Op> plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Op> ops;
  std::vector<std::string> live;
  int next = 0;
  int version = 0;
  auto pick_live = [&](bool remove) {
    const size_t at = rng() % live.size();
    std::string id = live[at];
    if (remove) live.erase(live.begin() + at);
    return id;
  };
  for (int i = 0; i < kOps; ++i) {
    const int roll = int(rng() % 100);
    Op op;
    if (roll < 35) {
      op.kind = OpKind::kBatch;
      std::set<std::string> in_batch;
      for (int j = 0, n = 1 + int(rng() % 30); j < n; ++j) {
        std::string id =
            !live.empty() && rng() % 4 == 0 ? pick_live(false) : "r" + std::to_string(next++);
        if (!in_batch.insert(id).second) continue;  // one write per id and batch
        op.writes.push_back({id, ++version});
      }
    } else if (roll < 55) {
      op.kind = OpKind::kSingle;
      std::string id =
          !live.empty() && rng() % 3 == 0 ? pick_live(false) : "r" + std::to_string(next++);
      op.writes.push_back({id, ++version});
    } else if (roll < 68 && !live.empty()) {
      op.kind = OpKind::kUpdate;
      op.writes.push_back({pick_live(false), ++version});
    } else if (roll < 85 && !live.empty()) {
      op.kind = OpKind::kDelete;
      for (int j = 0, n = 1 + int(rng() % 5); j < n && !live.empty(); ++j)
        op.writes.push_back({pick_live(true), 0});
    } else {
      op.kind = OpKind::kFlush;
    }
    if (op.kind == OpKind::kBatch || op.kind == OpKind::kSingle) {
      for (const Write& w : op.writes)
        if (std::find(live.begin(), live.end(), w.id) == live.end()) live.push_back(w.id);
    }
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
  // The vector a record has now, for updates (which keep it).
  std::map<std::string, int> vector_version;
  for (uint32_t i = 0; const Op& op : plan(seed)) {
    bool ok = true;
    switch (op.kind) {
      case OpKind::kBatch: {
        std::vector<Record> batch;
        for (const Write& w : op.writes) {
          batch.push_back(
              testutil::item(w.id, vector_of(w.id, w.version), metadata_of(w.id, w.version)));
          vector_version[w.id] = w.version;
        }
        ok = store->set_batch(std::move(batch)).has_value();
        break;
      }
      case OpKind::kSingle: {
        const Write& w = op.writes[0];
        ok = store->set(w.id, vector_of(w.id, w.version), metadata_of(w.id, w.version)).has_value();
        vector_version[w.id] = w.version;
        break;
      }
      case OpKind::kUpdate: {
        const Write& w = op.writes[0];
        auto slot = store->record_store().slot_of(w.id);
        ok = slot.has_value() &&
             store->update_metadata(*slot, metadata_of(w.id, w.version)).has_value();
        break;
      }
      case OpKind::kDelete: {
        std::vector<std::string> ids;
        for (const Write& w : op.writes) ids.push_back(w.id);
        ok = store->delete_batch(ids).has_value();
        break;
      }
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

// What a record can be after the reopening: its vector and metadata, by version.
struct State {
  int vector_version;
  int metadata_version;
  bool operator==(const State&) const = default;
};
using States = std::map<std::string, State>;

// Applies an operation to the expected states.
void apply(const Op& op, States& states) {
  for (const Write& w : op.writes) {
    switch (op.kind) {
      case OpKind::kBatch:
      case OpKind::kSingle:
        states[w.id] = State{w.version, w.version};
        break;
      case OpKind::kUpdate:
        states.at(w.id).metadata_version = w.version;
        break;
      case OpKind::kDelete:
        states.erase(w.id);
        break;
      case OpKind::kFlush:
        break;
    }
  }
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

    // Every acknowledged operation has reached the operating system, so a killed process
    // loses none of them. The operation in flight may have happened in part: each record it
    // touches is in its state before or after it.
    States done;
    for (uint32_t k = 0; k < acked; ++k) apply(ops[k], done);
    States after = done;
    std::set<std::string> in_flight;
    if (acked < ops.size()) {
      apply(ops[acked], after);
      for (const Write& w : ops[acked].writes) in_flight.insert(w.id);
    }

    auto reopened = VectorStore::open(path);
    ASSERT_TRUE(reopened.has_value())
        << reopened.error().message() << " (" << acked << " ops acknowledged)";
    const VectorStore& s = *reopened;
    auto state_of = [&](const std::string& id) -> std::optional<State> {
      auto r = s.get(id);
      if (!r.has_value()) return std::nullopt;
      const nlohmann::json& meta = *r->metadata;
      if (!meta.contains("v")) return State{-1, -1};
      const int mv = meta["v"].get<int>();
      // The vector's version is the one whose vector the record holds.
      for (const auto* states : {&done, &after}) {
        auto it = states->find(id);
        if (it != states->end() && r->vector == vector_of(id, it->second.vector_version))
          return State{it->second.vector_version, mv};
      }
      return State{-2, mv};
    };
    auto expected = [](const States& states, const std::string& id) -> std::optional<State> {
      auto it = states.find(id);
      if (it == states.end()) return std::nullopt;
      return it->second;
    };
    std::set<std::string> ids(in_flight);
    for (const auto& [id, st] : done) ids.insert(id);
    for (const std::string& id : s.ids()) ids.insert(id);
    for (const std::string& id : ids) {
      const std::optional<State> got = state_of(id);
      const bool ok =
          got == expected(done, id) || (in_flight.count(id) != 0 && got == expected(after, id));
      EXPECT_TRUE(ok) << id << ": "
                      << (got ? std::to_string(got->vector_version) + "/" +
                                    std::to_string(got->metadata_version)
                              : "absent")
                      << " (" << acked << " ops acknowledged)";
    }

    // Every live record is found by a search for its own vector.
    const uint64_t live = s.len();
    size_t missed = 0;
    for (const std::string& id : s.ids()) {
      auto hits =
          s.search_with_options_readonly(s.get(id)->vector, std::min<uint64_t>(live, 10), nullptr,
                                         std::max<uint64_t>(live, 100), std::nullopt);
      ASSERT_TRUE(hits.has_value());
      bool found = false;
      for (const SearchResult& h : *hits) found = found || h.id == id;
      if (!found) ++missed;
    }
    EXPECT_EQ(missed, 0u) << "self-searches that missed their record";
  }
}

}  // namespace
}  // namespace kovadb::store
