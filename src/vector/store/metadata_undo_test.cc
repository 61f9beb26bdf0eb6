// Calls that change the store after their log entries are written: a merge and an in-place
// metadata update that fail there (an exhausted heap) leave the records and the metadata index
// as they were, live and after reopening; a call that returns leaves both changed.
#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/testing/vectors.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using testutil::contents;
using testutil::item;
using testutil::kill_process;
using testutil::ok;
using Vec = std::vector<float>;

constexpr uint64_t kDims = 8;
const std::string kLong(40, 'L');  // a value the metadata index keeps as a long term

Vec vec(uint64_t seed) { return testing::random_vectors(1, kDims, seed)[0]; }

// The records, and per filter the count and the hits of a filtered search, both answered by
// the metadata index.
struct Seen {
  std::map<std::string, std::pair<Vec, json>> records;
  std::vector<uint64_t> counts;
  std::vector<std::vector<std::string>> hits;
  bool operator==(const Seen&) const = default;
};

Seen seen(const VectorStore& s) {
  const MetadataFilter filters[] = {
      MetadataFilter::gte("n", 5), MetadataFilter::eq("k", "x"), MetadataFilter::eq("fresh", true),
      MetadataFilter::eq("long", kLong), MetadataFilter::eq("long", kLong + "2")};
  Seen out{contents(s), {}, {}};
  for (const MetadataFilter& f : filters) {
    out.counts.push_back(s.count_matching(f));
    auto found = s.search_with_options_readonly(vec(4242), 50, &f, std::nullopt, std::nullopt);
    EXPECT_TRUE(found.has_value());
    out.hits.push_back(found.has_value() ? testutil::result_ids(*found)
                                         : std::vector<std::string>{});
  }
  return out;
}

json meta(int i) {
  json m{{"n", i % 7}, {"k", i % 2 == 0 ? "x" : "y"}};
  if (i % 3 == 0) m["long"] = kLong;
  return m;
}

// A persistent store in memory with "r0".."r29", checkpointed, and one write in the log.
struct World {
  testing::TempDir dir;
  kova::MemoryFileSystem fs;
  const std::string path = dir.file("db").string();
  std::optional<VectorStore> store;

  World() {
    store.emplace(ok(VectorStore::open_with_options(path, testutil::dims_options(kDims), &fs)));
    std::vector<Record> items;
    for (int i = 0; i < 30; ++i) items.push_back(item("r" + std::to_string(i), vec(i), meta(i)));
    EXPECT_TRUE(store->set_batch(std::move(items)).has_value());
    EXPECT_TRUE(store->flush().has_value());
    EXPECT_TRUE(store->set("one", vec(99), meta(3)).has_value());
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(path, &fs)));
  }
};

// What a call that met a failure leaves, live and after reopening: the store as a call that
// returned leaves it when this one returned; else as before, or (a failure after the call kept
// its change, such as the merge's index rebuild) as after. Never anything between.
template <typename W, typename S, typename See>
void expect_before_or_after(W& w, bool returned, const S& before, const S& after, See see) {
  const S live = see(*w.store);
  if (returned) {
    EXPECT_TRUE(live == after) << "live";
  } else {
    EXPECT_TRUE(live == before || live == after) << "live";
  }
  w.reopen();
  EXPECT_TRUE(see(*w.store) == live) << "after reopening";
}

struct Call {
  const char* name;
  std::function<bool(VectorStore&)> run;  // false when the call reported a failure
};

std::vector<Call> calls() {
  static VectorStore* source = [] {
    auto* s = new VectorStore(testutil::build(testutil::dims_options(kDims)));
    for (int i = 0; i < 12; ++i) {
      json m = meta(i + 1);
      m["fresh"] = true;
      if (i % 4 == 0) m["long"] = kLong + "2";
      EXPECT_TRUE(s->set("m" + std::to_string(i), vec(500 + i), m).has_value());
    }
    EXPECT_TRUE(s->set("r1", vec(600), json{{"n", 6}}).has_value());  // held by the target
    return s;
  }();
  return {
      {"metadata update with new fields",
       [](VectorStore& s) {
         return s.update("r3", std::nullopt, json{{"n", 6}, {"fresh", true}, {"long", kLong + "2"}})
             .has_value();
       }},
      {"metadata update to an empty object",
       [](VectorStore& s) { return s.update("r0", std::nullopt, json::object()).has_value(); }},
      {"merge", [](VectorStore& s) { return s.merge_from(*source).has_value(); }},
  };
}

// Every fault point of the call fails in turn: a call that fails leaves the store as before,
// one that returns leaves it as a call without faults does, live and after reopening.
TEST(LoggedApplyTest, AFailureAfterTheLogLeavesRecordsAndMetadataIndexInStep) {
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.name);
    uint64_t points = 0;
    Seen after;
    {
      World w;
      FaultPoints::count();
      ASSERT_TRUE(call.run(*w.store));
      points = FaultPoints::hits();
      FaultPoints::disarm();
      after = seen(*w.store);
      w.reopen();
      ASSERT_TRUE(seen(*w.store) == after);
    }
    ASSERT_GT(points, 0u);
    for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion}) {
      for (uint64_t k = 0; k < points; ++k) {
        SCOPED_TRACE("point " + std::to_string(k) + " of " + std::to_string(points) +
                     (kind == FaultKind::kAssertion ? ", assertion" : ", allocation"));
        World w;
        const Seen before = seen(*w.store);
        ASSERT_FALSE(before == after);
        bool returned = false;
        FaultPoints::fail_after(k, kind);
        try {
          returned = call.run(*w.store);
        } catch (const std::bad_alloc&) {
        } catch (const AssertionFailure&) {
        }
        FaultPoints::disarm();
        expect_before_or_after(w, returned, before, after, seen);
      }
    }
  }
}

// A merge with texts into a store with a text index, failed at every step of its own: each
// fault point (an exhausted heap) and each log write and sync. A merge that fails leaves the
// store as it was, or (a failure after the copies were kept) as a merge that returned does,
// never between; the same after reopening. The comparison holds records, filtered counts and
// searches, and text hits.
struct TextWorld {
  testing::TempDir dir;
  kova::MemoryFileSystem fs;
  const std::string path = dir.file("db").string();
  std::optional<VectorStore> store;

  TextWorld() {
    VectorStoreOptions o = testutil::dims_options(kDims);
    o.text_search = 20;
    store.emplace(ok(VectorStore::open_with_options(path, o, &fs)));
    for (int i = 0; i < 6; ++i) {
      const std::string text = "own words " + std::to_string(i);
      json m = meta(i);
      m["text"] = text;
      EXPECT_TRUE(store->set_with_text("r" + std::to_string(i), vec(i), text, m).has_value());
    }
    EXPECT_TRUE(store->flush().has_value());
    EXPECT_TRUE(store->set_with_text("one", vec(99), "single own", meta(3)).has_value());
  }
  void reopen() {
    kill_process(fs, store);
    store.emplace(ok(VectorStore::open(path, &fs)));
  }
};

struct TextSeen {
  Seen seen;
  std::vector<std::vector<std::string>> text_hits;
  bool operator==(const TextSeen&) const = default;
};

TextSeen text_seen(VectorStore& s) {
  TextSeen out{seen(s), {}};
  s.commit_text_index_for_search();
  for (const char* query : {"own", "words", "merged", "\xC4\xB0stanbul", "\"visit merged\""}) {
    auto hits = s.search_text(query, 100);
    EXPECT_TRUE(hits.has_value());
    std::vector<std::string> ids;
    if (hits.has_value()) {
      for (const HybridHit& h : *hits) ids.push_back(h.id);
    }
    std::sort(ids.begin(), ids.end());
    out.text_hits.push_back(std::move(ids));
  }
  return out;
}

TEST(SlowMergeFaultLoop, EveryFailingStepOfAMergeWithTextsLeavesNoHalfMerge) {
  VectorStoreOptions o = testutil::dims_options(kDims);
  o.text_search = 20;
  VectorStore source = testutil::build(o);
  for (int i = 0; i < 12; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string text = i % 3 == 0   ? "visit merged \xC4\xB0stanbul " + id
                             : i % 3 == 1 ? "merged words " + id
                                          : "merged " + std::string(45, 'q') + " " + id;
    json m = meta(i + 1);
    m["fresh"] = true;
    if (i % 2 == 0) m["text"] = text;  // a copy beside half of the texts
    ASSERT_TRUE(source.set_with_text(id, vec(500 + i), text, m).has_value());
  }
  ASSERT_TRUE(source.set_with_text("r1", vec(600), "held by the target", json::object()));
  ASSERT_TRUE(source.commit_text_index().has_value());

  uint64_t points = 0;
  uint64_t writes = 0;
  uint64_t syncs = 0;
  TextSeen after;
  {
    TextWorld w;
    const uint64_t writes_before = w.fs.calls(kova::FsOp::kWrite);
    const uint64_t syncs_before = w.fs.calls(kova::FsOp::kSync);
    FaultPoints::count();
    ASSERT_EQ(w.store->merge_from(source).value(), 12u);
    points = FaultPoints::hits();
    FaultPoints::disarm();
    writes = w.fs.calls(kova::FsOp::kWrite) - writes_before;
    syncs = w.fs.calls(kova::FsOp::kSync) - syncs_before;
    after = text_seen(*w.store);
    w.reopen();
    ASSERT_TRUE(text_seen(*w.store) == after);
  }
  struct Fault {
    std::string name;
    std::function<void(TextWorld&)> arm;
  };
  std::vector<Fault> faults;
  // Every point of the copying; some 40 spread over the rest, the last included; each as an
  // exhausted heap and as a broken invariant.
  for (FaultKind kind : {FaultKind::kAllocation, FaultKind::kAssertion}) {
    const std::string suffix = kind == FaultKind::kAssertion ? ", assertion" : "";
    for (uint64_t k = 0; k < points; k += k < 40 ? 1 : std::max<uint64_t>(1, points / 40)) {
      faults.push_back({"point " + std::to_string(k) + suffix,
                        [k, kind](TextWorld&) { FaultPoints::fail_after(k, kind); }});
    }
    faults.push_back({"last point" + suffix,
                      [points, kind](TextWorld&) { FaultPoints::fail_after(points - 1, kind); }});
  }
  for (uint64_t k = 0; k < writes; ++k) {
    faults.push_back({"write " + std::to_string(k),
                      [k](TextWorld& w) { w.fs.fail_after(kova::FsOp::kWrite, k); }});
  }
  for (uint64_t k = 0; k < syncs; ++k) {
    faults.push_back({"sync " + std::to_string(k),
                      [k](TextWorld& w) { w.fs.fail_after(kova::FsOp::kSync, k); }});
  }
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name + " (" + std::to_string(points) + " points)");
    TextWorld w;
    const TextSeen before = text_seen(*w.store);
    bool returned = false;
    fault.arm(w);
    try {
      returned = w.store->merge_from(source).has_value();
    } catch (const std::bad_alloc&) {
    } catch (const AssertionFailure&) {
    }
    FaultPoints::disarm();
    w.fs.clear_failures();
    expect_before_or_after(w, returned, before, after, text_seen);
  }
}

}  // namespace
}  // namespace kovadb::store
