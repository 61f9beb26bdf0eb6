/*
 * Drives RecordStore through upserts, replacements, removals, snapshots, copies and compaction,
 * and after each reads back slots, ids, vectors, metadata and counts. A write appends a slot, the
 * id map then points at the newest slot for that id, and a deleted set marks the slots that were
 * replaced or removed. Lookups by id go through the map, while lookups by slot number still reach
 * deleted records, so the tests compare both views. Tables come from plain upserts or from
 * from_snapshot, whose slots may be empty or already deleted.
 */
#include "src/vector/store/record_store.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovadb::store {
namespace {

using nlohmann::json;

// Keeps the order in which iter_live yields the slots and does not sort, so comparing the result
// with a list checks the order as well as the members.
std::vector<uint32_t> live_slots(const RecordStore& table) {
  std::vector<uint32_t> out;
  for (auto e : table.iter_live()) out.push_back(e.slot);
  return out;
}

TEST(RecordStoreTest, FirstVectorFixesDimensionAndOthersAreRefused) {
  RecordStore table;
  // Zero stands for a dimension not known yet; the upsert below sets it to 3 from the length of
  // its vector.
  EXPECT_EQ(table.dimensions(), 0u);
  ASSERT_EQ(table.upsert("a", {1, 2, 3}).value(), 0u);
  EXPECT_EQ(table.dimensions(), 3u);

  // The refusal comes back as an error value. The call brings a new id and metadata too, so the
  // length has to be checked before either is stored.
  auto bad = table.upsert("b", {1, 2, 3, 4}, json{{"k", 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Vector dimension mismatch: expected 3, got 4");
  // Nothing changed: no slot, no id, same count.
  EXPECT_EQ(table.slot_count(), 1u);
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_EQ(table.get("b"), nullptr);

  // Replacing a live id with a wrong vector leaves the old record live.
  EXPECT_FALSE(table.upsert("a", {1}).has_value());
  ASSERT_NE(table.get("a"), nullptr);
  // Slot 0 is where "a" was stored. A replacement that marked the old slot deleted before checking
  // the new length would lose the record here.
  EXPECT_FALSE(table.is_deleted(0));

  // A dimension given to the constructor binds from the first upsert, so this still empty table
  // already refuses three values.
  RecordStore fixed(2);
  EXPECT_EQ(fixed.upsert("x", {1, 2, 3}).error().message(),
            "Vector dimension mismatch: expected 2, got 3");
}

TEST(RecordStoreTest, ReplacementAppendsAndTombstonesOldSlots) {
  RecordStore table;
  // upsert returns the slot it wrote. Three writes to one id give 0, 1 and 2, so slot_count
  // reaches 3 while live_count stays at 1.
  ASSERT_EQ(table.upsert("a", {1, 0}, json{{"v", 1}}).value(), 0u);
  ASSERT_EQ(table.upsert("a", {2, 0}, json{{"v", 2}}).value(), 1u);
  ASSERT_EQ(table.upsert("a", {3, 0}).value(), 2u);
  EXPECT_EQ(table.slot_count(), 3u);
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_EQ(table.deleted().to_vector(), (std::vector<uint32_t>{0, 1}));
  RecordRef a = table.get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->vector, (std::vector<float>{3, 0}));
  // The last upsert passed no metadata, and the new record does not inherit {"v": 2} from the slot
  // it replaced.
  EXPECT_EQ(a->metadata, nullptr);
  EXPECT_EQ(table.slot_of("a"), 2u);
  // The replaced records stay in place with what they held.
  ASSERT_NE(table.record_at(1), nullptr);
  // record_at goes by slot number and ignores deletion, so it reaches the replaced record that
  // get("a") no longer returns.
  EXPECT_EQ((*table.record_at(1)->metadata)["v"], 2);
  EXPECT_EQ(live_slots(table), (std::vector<uint32_t>{2}));
}

TEST(RecordStoreTest, RemoveFreesTheSlotOnceAndReinsertAppends) {
  RecordStore table;
  ASSERT_TRUE(table.upsert("a", {1}).has_value());
  ASSERT_TRUE(table.upsert("b", {2}).has_value());
  // remove returns the slot it freed. The second call finds no such id and returns nullopt, so the
  // live count drops by one and not by two.
  EXPECT_EQ(table.remove("a"), 0u);
  EXPECT_EQ(table.remove("a"), std::nullopt);
  EXPECT_EQ(table.remove("never"), std::nullopt);
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_EQ(table.get("a"), nullptr);
  EXPECT_EQ(table.slot_of("a"), std::nullopt);
  EXPECT_EQ(table.id_count(), 1u);

  // Slot 0 is free of a live record but is not used again: slots 0 and 1 have been given out, so
  // "a" comes back in slot 2.
  EXPECT_EQ(table.upsert("a", {5}).value(), 2u);
  EXPECT_TRUE(table.is_deleted(0));
  EXPECT_EQ(table.record_at(0)->vector, (std::vector<float>{1}));
  EXPECT_EQ(table.live_count(), 2u);
  EXPECT_EQ(table.remove("a"), 2u);
  EXPECT_EQ(table.remove("b"), 1u);
  EXPECT_EQ(table.live_count(), 0u);
  // Removing an id that is already gone must not lower the count again, which is at 0 here.
  EXPECT_EQ(table.remove("b"), std::nullopt);
  EXPECT_EQ(table.live_count(), 0u);

  RecordStore empty;
  EXPECT_EQ(empty.remove("x"), std::nullopt);
  EXPECT_EQ(empty.get("x"), nullptr);
}

TEST(RecordStoreTest, LiveIterationSkipsDeletedAndEmptySlotsInOrder) {
  // Two kinds of slot that are not live: slot 1 holds no record at all, while slot 3 holds "c" but
  // is listed as deleted.
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("a", {0}));
  slots.emplace_back(std::nullopt);
  slots.emplace_back(Record("b", {2}, std::make_unique<json>(json{{"k", "v"}})));
  slots.emplace_back(Record("c", {3}));
  slots.emplace_back(Record("d", {4}));
  SlotSet deleted = SlotSet::from_values(std::vector<uint32_t>{3});
  RecordStore table = RecordStore::from_snapshot(std::move(slots), deleted, 1);

  EXPECT_EQ(table.dimensions(), 1u);
  // Five slots less the empty one and the deleted one leave three live: 0, 2 and 4.
  EXPECT_EQ(table.live_count(), 3u);
  EXPECT_EQ(live_slots(table), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(table.collect_vectors(), (std::vector<std::vector<float>>{{0}, {2}, {4}}));
  // The id of a deleted snapshot slot is left out of the id map, which therefore holds only "a",
  // "b" and "d".
  EXPECT_EQ(table.get("c"), nullptr);
  EXPECT_EQ(table.id_count(), 3u);
  EXPECT_FALSE(table.is_live(1));
  EXPECT_FALSE(table.is_live(3));
  // A slot number past the end is a valid question: it is answered as not live, and record_at
  // gives null for it.
  EXPECT_FALSE(table.is_live(99));
  EXPECT_EQ(table.record_at(1), nullptr);
  EXPECT_EQ(table.record_at(99), nullptr);
  ASSERT_NE(table.get("b"), nullptr);
  EXPECT_EQ((*table.get("b")->metadata)["k"], "v");

  // New records go after the stored slots.
  EXPECT_EQ(table.upsert("e", {5}).value(), 5u);
  EXPECT_EQ(live_slots(table), (std::vector<uint32_t>{0, 2, 4, 5}));
}

TEST(RecordStoreTest, SnapshotWithoutDeletionsCountsEveryRecordAndLaterDuplicateWins) {
  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("x", {1, 1}));
  slots.emplace_back(Record("y", {2, 2}));
  slots.emplace_back(Record("x", {3, 3}));
  RecordStore table = RecordStore::from_snapshot(std::move(slots), SlotSet(), 2);
  // Live records are counted by slot, not by id: both "x" records count because the deleted set is
  // empty, although lookups by id reach only slot 2.
  EXPECT_EQ(table.live_count(), 3u);
  EXPECT_EQ(table.slot_of("x"), 2u);
  EXPECT_EQ(table.get("x")->vector, (std::vector<float>{3, 3}));
}

TEST(RecordStoreTest, PlaceholderIdsCanBeReadAndDeleted) {
  EXPECT_EQ(RecordStore::placeholder_id(0), "__slot_0");
  // The largest uint32_t has to print as an unsigned decimal; going through a signed type would
  // give -1.
  EXPECT_EQ(RecordStore::placeholder_id(4294967295u), "__slot_4294967295");

  std::vector<std::optional<Record>> slots;
  slots.emplace_back(Record("named", {1}));
  // Once stored, a placeholder is an id like "named": get and remove find it through the same map.
  slots.emplace_back(Record(RecordStore::placeholder_id(1), {2}));
  RecordStore table = RecordStore::from_snapshot(std::move(slots), SlotSet(), 1);
  RecordRef r = table.get("__slot_1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vector, (std::vector<float>{2}));
  EXPECT_EQ(table.remove("__slot_1"), 1u);
  EXPECT_EQ(table.live_count(), 1u);
  EXPECT_EQ(table.get("__slot_1"), nullptr);
}

TEST(RecordStoreTest, RecordCopiesAreDeep) {
  // The metadata is owned through a unique_ptr, so copying a record has to clone the JSON object.
  // The change made through b below would otherwise show in a.
  Record a("a", {1}, std::make_unique<json>(json{{"k", 1}}));
  Record b = a;
  (*b.metadata)["k"] = 2;
  EXPECT_EQ((*a.metadata)["k"], 1);
  // The target starts with another id, no values and no metadata, so assignment has to replace
  // what it holds and not only fill in a fresh record.
  Record c("c", {});
  c = a;
  EXPECT_EQ(c.id, "a");
  EXPECT_EQ((*c.metadata)["k"], 1);
  RecordStore t1;
  ASSERT_TRUE(t1.upsert("a", {1}, json::object()).has_value());
  RecordStore t2 = t1;
  // This marks slot 0 deleted and appends slot 1 in t2 alone. Any state shared between the two
  // tables would show in the checks on t1.
  ASSERT_TRUE(t2.upsert("a", {2}).has_value());
  EXPECT_EQ(t1.live_count(), 1u);
  EXPECT_EQ(t1.get("a")->vector, (std::vector<float>{1}));
  EXPECT_NE(t1.get("a")->metadata, nullptr);
}

TEST(RecordStoreTest, VectorsLieInOneArrayAndEmptyMetadataTakesNoObject) {
  RecordStore table;
  table.reserve(4, 2);
  ASSERT_TRUE(table.upsert("none", {1, 2}).has_value());
  ASSERT_TRUE(table.upsert("empty", {3, 4}, json::object()).has_value());
  ASSERT_TRUE(table.upsert("meta", {5, 6}, json{{"k", 1}}).has_value());
  // json() is a JSON null, which is a value: it reads back through a non-null pointer, unlike the
  // record stored with no metadata argument.
  ASSERT_TRUE(table.upsert("null", {7, 8}, json()).has_value());
  // Slot s starts 2 * s floats after slot 0, so slot 3 starts 6 floats in. Both pointers are taken
  // after the last upsert, so growth of the array cannot upset the comparison.
  for (uint32_t s = 1; s < 4; ++s) {
    EXPECT_EQ(table.vector_at(s).data(), table.vector_at(0).data() + 2 * s) << s;
  }
  // Without metadata the record reads none; the empty object and JSON null read back as given.
  EXPECT_EQ(table.get("none")->metadata, nullptr);
  ASSERT_NE(table.get("empty")->metadata, nullptr);
  EXPECT_EQ(*table.get("empty")->metadata, json::object());
  EXPECT_EQ(*table.get("meta")->metadata, (json{{"k", 1}}));
  ASSERT_NE(table.get("null")->metadata, nullptr);
  EXPECT_TRUE(table.get("null")->metadata->is_null());

  // In-place replacement in every direction, handing back what the record held.
  EXPECT_EQ(table.set_metadata(0, std::make_unique<json>(json{{"n", 1}})), nullptr);
  // set_metadata hands ownership of the old object to the caller. It is kept in a local so that
  // the old value can be compared after the new one has been read back.
  const std::unique_ptr<json> was_empty = table.set_metadata(1, nullptr);
  const std::unique_ptr<json> was_meta =
      table.set_metadata(2, std::make_unique<json>(json::object()));
  const std::unique_ptr<json> was_null =
      table.set_metadata(3, std::make_unique<json>(json{{"m", 2}}));
  EXPECT_EQ(*table.get("none")->metadata, (json{{"n", 1}}));
  EXPECT_EQ(table.get("empty")->metadata, nullptr);
  EXPECT_EQ(*table.get("meta")->metadata, json::object());
  EXPECT_EQ(*table.get("null")->metadata, (json{{"m", 2}}));
  // Stops the test before the lines below dereference a null pointer.
  ASSERT_TRUE(was_empty && was_meta && was_null);
  EXPECT_EQ(*was_empty, json::object());
  EXPECT_EQ(*was_meta, (json{{"k", 1}}));
  EXPECT_TRUE(was_null->is_null());
  // Handed back, the old metadata makes the record as it was.
  EXPECT_EQ(*table.set_metadata(2, std::make_unique<json>(std::move(*was_meta))), json::object());
  EXPECT_EQ(*table.get("meta")->metadata, (json{{"k", 1}}));

  // A table of small records costs little more than its vectors.
  RecordStore big;
  constexpr size_t kRecords = 5000;
  constexpr uint32_t kDims = 16;
  big.reserve(kRecords, kDims);
  for (size_t i = 0; i < kRecords; ++i) {
    // Each record is given an empty object, so the upper bound below also limits what storing 5000
    // of them may cost.
    ASSERT_TRUE(big.upsert(std::to_string(i), std::vector<float>(kDims, float(i)), json::object())
                    .has_value());
  }
  // With 4-byte floats this is 5000 * 16 * 4 = 320000 bytes. The upper bound adds 64 bytes a
  // record, another 320000, for ids, metadata and bookkeeping.
  const size_t vector_bytes = kRecords * kDims * sizeof(float);
  EXPECT_GE(big.memory_bytes(), vector_bytes);
  EXPECT_LE(big.memory_bytes(), vector_bytes + kRecords * 64);
}

// Every slot reads back the id and vector it was given, whether the table addresses its
// vectors by the dimension alone or keeps each slot's end (after an empty snapshot slot or
// records of length 0 stored before the dimension was known), and across copies and
// compaction.
TEST(RecordStoreTest, EverySlotReadsBackItsIdAndVectorInEitherLayout) {
  using Slot = std::optional<std::pair<std::string, std::vector<float>>>;
  const std::string long_id(40, 'q');
  // Walks deleted slots too, with nullopt in want standing for an empty slot. A failed ASSERT
  // leaves only this lambda, so the test goes on to its next table.
  auto check = [](const RecordStore& table, const std::vector<Slot>& want, const char* name) {
    ASSERT_EQ(table.slot_count(), want.size()) << name;
    for (uint32_t s = 0; s < want.size(); ++s) {
      RecordRef r = table.record_at(s);
      ASSERT_EQ(r == nullptr, !want[s].has_value()) << name << " slot " << s;
      if (r == nullptr) {
        // An empty slot must yield no values, not those of a neighbouring slot.
        EXPECT_TRUE(table.vector_at(s).empty()) << name << " slot " << s;
        continue;
      }
      EXPECT_EQ(std::string(r->id), want[s]->first) << name << " slot " << s;
      EXPECT_EQ(r->vector, want[s]->second) << name << " slot " << s;
      // Only live slots are compared with the id map. In the dense table slots 0 and 3 both hold
      // "a", and slot_of gives 3, so the check would fail for slot 0.
      if (table.is_live(s)) {
        EXPECT_EQ(table.slot_of(want[s]->first), s) << name;
      }
    }
  };

  RecordStore dense;
  ASSERT_TRUE(dense.upsert("a", {1, 2}).has_value());
  ASSERT_TRUE(dense.upsert("", {3, 4}).has_value());
  ASSERT_TRUE(dense.upsert(long_id, {5, 6}, json{{"k", 1}}).has_value());
  ASSERT_TRUE(dense.upsert("a", {7, 8}).has_value());  // slot 0 keeps "a" and {1, 2}
  ASSERT_TRUE(dense.remove("").has_value());
  const std::vector<Slot> dense_slots = {Slot({"a", {1, 2}}), Slot({"", {3, 4}}),
                                         Slot({long_id, {5, 6}}), Slot({"a", {7, 8}})};
  check(dense, dense_slots, "dense");
  EXPECT_EQ(dense.get("a")->id, "a");
  EXPECT_EQ(dense.get(""), nullptr);

  RecordStore zero_first;
  // While no dimension is known an empty vector is accepted and leaves the dimension at 0, so the
  // next upsert can still fix it at 2. From then on length 0 is refused like any other wrong
  // length.
  ASSERT_TRUE(zero_first.upsert("z", {}).has_value());
  EXPECT_EQ(zero_first.dimensions(), 0u);
  ASSERT_TRUE(zero_first.upsert("a", {1, 2}).has_value());
  ASSERT_TRUE(zero_first.upsert("b", {3, 4}).has_value());
  EXPECT_EQ(zero_first.upsert("c", {}).error().message(),
            "Vector dimension mismatch: expected 2, got 0");
  // Slot 0 holds no values, so multiplying the slot number by the dimension would look for {1, 2}
  // two floats too far along.
  check(zero_first, {Slot({"z", {}}), Slot({"a", {1, 2}}), Slot({"b", {3, 4}})}, "zero first");

  std::vector<std::optional<Record>> stored;
  stored.emplace_back(std::nullopt);
  stored.emplace_back(Record(long_id, {1, 1}));
  stored.emplace_back(std::nullopt);
  stored.emplace_back(Record("d", {2, 2}));
  RecordStore gaps = RecordStore::from_snapshot(std::move(stored), SlotSet(), 2);
  // Goes to slot 4 and marks slot 3 deleted, but slot 3 is still expected to read back {2, 2}.
  ASSERT_TRUE(gaps.upsert("d", {3, 3}).has_value());
  ASSERT_TRUE(gaps.upsert("e", {4, 4}).has_value());
  const std::vector<Slot> gap_slots = {std::nullopt,        Slot({long_id, {1, 1}}),
                                       std::nullopt,        Slot({"d", {2, 2}}),
                                       Slot({"d", {3, 3}}), Slot({"e", {4, 4}})};
  check(gaps, gap_slots, "snapshot with gaps");
  check(RecordStore(gaps), gap_slots, "copy");
  // Compaction drops the empty slots 0 and 2 and the replaced slot 3, and numbers the rest anew in
  // order: 1, 4 and 5 become 0, 1 and 2.
  check(gaps.live_records(), {Slot({long_id, {1, 1}}), Slot({"d", {3, 3}}), Slot({"e", {4, 4}})},
        "compacted");

  std::vector<std::optional<Record>> from_graph;
  // These records carry no values of their own. The function passed to from_snapshot supplies them
  // by slot, so slot 1 gets the two floats starting at values + 2, which are 20 and 21.
  from_graph.emplace_back(Record("g0", {}));
  from_graph.emplace_back(Record("g1", {}));
  RecordStore read = RecordStore::from_snapshot(
      std::move(from_graph), SlotSet(), 2, [](uint32_t slot) -> std::span<const float> {
        // Static, because the returned span points into the array and is read after the function
        // has returned.
        static const float values[] = {10, 11, 20, 21};
        return std::span<const float>(values + 2 * slot, 2);
      });
  check(read, {Slot({"g0", {10, 11}}), Slot({"g1", {20, 21}})}, "vectors read elsewhere");
}

TEST(RecordStoreTest, CopiesMovesAndCompactionKeepTheIdMap) {
  RecordStore table;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(table.upsert("id" + std::to_string(i), {float(i)}).has_value());
  }
  ASSERT_TRUE(table.upsert("id3", {300}, json{{"v", 3}}).has_value());  // slot 50
  ASSERT_TRUE(table.remove("id7").has_value());

  // The copy has to be taken before the next line moves the contents out of table.
  RecordStore copy = table;
  RecordStore moved = std::move(table);
  table = RecordStore(1);  // the moved-from table is usable again once assigned
  EXPECT_FALSE(table.slot_of("id3").has_value());
  // Only the copy changes: "id4" moves to slot 51 there and stays in slot 4 of moved, which shows
  // that the two do not share an id map.
  ASSERT_TRUE(copy.upsert("id4", {400}).has_value());
  for (const RecordStore* t : {&copy, &moved}) {
    EXPECT_EQ(t->slot_of("id3"), 50u);
    EXPECT_FALSE(t->slot_of("id7").has_value());
    EXPECT_EQ(t->get("id3")->vector, (std::vector<float>{300}));
    EXPECT_EQ((*t->get("id3")->metadata)["v"], 3);
  }
  EXPECT_EQ(copy.slot_of("id4"), 51u);
  EXPECT_EQ(moved.slot_of("id4"), 4u);

  RecordStore compact = moved.live_records();
  // There were 51 slots; slot 3 was replaced and slot 7 removed, which leaves 49.
  EXPECT_EQ(compact.slot_count(), 49u);
  EXPECT_EQ(compact.live_count(), 49u);
  EXPECT_EQ(compact.id_count(), 49u);
  // Slots 3 and 7 are dropped ahead of slot 8, so "id8" moves down to 6. "id3" was in slot 50,
  // behind both, and becomes the last slot, 48.
  EXPECT_EQ(compact.slot_of("id8"), 6u);
  EXPECT_EQ(compact.slot_of("id3"), 48u);
  EXPECT_EQ(compact.get("id3")->vector, (std::vector<float>{300}));
  EXPECT_EQ((*compact.get("id3")->metadata)["v"], 3);
  EXPECT_EQ(compact.get("id0")->metadata, nullptr);
}

}  // namespace
}  // namespace kovadb::store
