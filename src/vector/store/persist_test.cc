#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/bytes.h"
#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

using testutil::contents;
using testutil::dims_options;
using testutil::item;
using testutil::ok;
using Vec = std::vector<float>;

const std::string kPath = "/db";
const std::string kData = "/db.kova";
const std::string kLog = "/db.wal";

// Ends the process's hold on the store without writing anything more: the log's buffered
// entries are lost, as they are when the process dies; with power_loss so is every unsynced
// byte.
void crash(kova::MemoryFileSystem& fs, std::optional<VectorStore>& store, bool power_loss) {
  fs.crash_after(0);
  store.reset();
  fs.clear_failures();
  if (power_loss) fs.drop_unsynced();
}

TEST(PersistTest, FlushCloseOpenReproducesTheStore) {
  kova::MemoryFileSystem fs;
  VectorStoreOptions options = dims_options(4);
  options.metric = distance::DistanceMetric::kCosine;
  options.ef_search = 70000;
  options.ef_construction = 70000;
  std::map<std::string, std::pair<Vec, nlohmann::json>> before;
  std::vector<std::string> hits_before;
  const Vec query = {0.1f, 0.2f, 0.3f, 0.4f};
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
    ASSERT_TRUE(s.set("a", {1, 0, 0, 0}, {{"tag", "x"}, {"n", 1}}).has_value());
    ASSERT_TRUE(s.set("b", {0, 1, 0, 0}, nullptr).has_value());
    std::vector<Record> batch;
    for (int i = 0; i < 20; ++i)
      batch.push_back(item("r" + std::to_string(i), {float(i), 1, 2, 3}, {{"i", i}}));
    ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
    ASSERT_TRUE(s.set("a", {0, 0, 1, 0}, {{"tag", "y"}}).has_value());  // replaced
    const std::vector<std::string> gone = {"b", "r3"};
    ASSERT_TRUE(s.delete_batch(gone).has_value());
    ASSERT_TRUE(s.flush().has_value());
    before = contents(s);
    hits_before = testutil::result_ids(
        s.search_with_options_readonly(query, 5, nullptr, std::nullopt, std::nullopt).value());
  }
  // The data file alone holds everything: drop the log too.
  fs.set_contents(kLog, {});
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(contents(s), before);
  EXPECT_EQ(s.len(), 20u);
  EXPECT_EQ(s.dimensions(), 4u);
  EXPECT_EQ(s.metric(), distance::DistanceMetric::kCosine);
  EXPECT_EQ(s.ef_search(), 70000u);
  EXPECT_EQ(s.ef_construction(), 70000u);
  EXPECT_EQ(s.m(), 16u);
  EXPECT_EQ(s.oversample(), 3.0f);
  EXPECT_EQ(
      testutil::result_ids(
          s.search_with_options_readonly(query, 5, nullptr, std::nullopt, std::nullopt).value()),
      hits_before);
  // The stored metadata index answers for the stored records.
  const kova::FieldIndex* tag = s.metadata_index().get("tag");
  ASSERT_NE(tag, nullptr);
}

TEST(PersistTest, LayoutOfAFirstFlush) {
  kova::MemoryFileSystem fs;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(4), &fs));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.set(std::to_string(i), {1, 2, 3, 4}, nullptr));
    ASSERT_TRUE(s.flush().has_value());
    std::vector<uint64_t> offsets;
    for (const auto& loc : s.storage()->manifest().node_locations)
      if (loc.kind == kova::NodeKind::kVector) offsets.push_back(loc.offset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{8192, 16384, 24576}));
    EXPECT_EQ(fs.contents(kLog)->size(), 20u);
    EXPECT_EQ((*fs.contents(kLog))[0], 100);
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(s.len(), 3u);
}

TEST(PersistTest, FlushWithoutChangesWritesNoCheckpoint) {
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
  ASSERT_TRUE(s->set("a", {1, 2}, nullptr).has_value());
  ASSERT_TRUE(s->flush().has_value());
  const uint64_t size = fs.contents(kData)->size();
  const uint64_t writes = fs.calls(kova::FsOp::kWrite);
  ASSERT_TRUE(s->flush().has_value());
  EXPECT_EQ(fs.contents(kData)->size(), size);
  EXPECT_EQ(fs.calls(kova::FsOp::kWrite), writes);

  // Whether a flush wrote a checkpoint (the data file grows by each one).
  auto flush_writes = [&] {
    const uint64_t end = fs.contents(kData)->size();
    EXPECT_TRUE(s->flush().has_value());
    return fs.contents(kData)->size() > end;
  };
  auto reopen = [&] {
    s.reset();
    s.emplace(ok(VectorStore::open(kPath, &fs)));
  };

  // Each kind of change makes the next flush write again, and only that one.
  const std::vector<std::string> a = {"a"};
  const std::vector<std::function<void()>> changes = {
      [&] { ASSERT_TRUE(s->set("b", {3, 4}, nullptr).has_value()); },
      [&] { ASSERT_TRUE(s->delete_batch(a).has_value()); },
      [&] { s->set_ef_search(500); },
      [&] { ASSERT_TRUE(s->set("b", {5, 6}, nullptr).has_value()); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_TRUE(flush_writes()) << "change " << i;
    EXPECT_FALSE(flush_writes()) << "change " << i;
  }
  // Deleting an id that is not there changes nothing.
  ASSERT_TRUE(s->delete_batch(a).has_value());
  EXPECT_FALSE(flush_writes());

  // A reopened store, with deleted and replaced slots stored, holds what its data file holds,
  // the graph made of its segments included.
  reopen();
  ASSERT_TRUE(s->storage()->stored_graph().has_value());
  EXPECT_FALSE(flush_writes());
  reopen();
  EXPECT_FALSE(flush_writes());
  ASSERT_TRUE(s->set("c", {7, 8}, nullptr).has_value());
  EXPECT_TRUE(flush_writes());
  EXPECT_FALSE(flush_writes());
  // Entries replayed from the log at opening are written by the first flush after it.
  ASSERT_TRUE(s->set("d", {9, 10}, nullptr).has_value());
  reopen();
  EXPECT_EQ(s->len(), 3u);
  EXPECT_TRUE(flush_writes());
  EXPECT_FALSE(flush_writes());
  reopen();
  EXPECT_FALSE(flush_writes());
}

TEST(PersistTest, LogReplayRestoresAcknowledgedWrites) {
  for (bool power_loss : {false, true}) {
    SCOPED_TRACE(power_loss ? "power loss" : "process killed");
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
    ASSERT_TRUE(s->set("kept", {1, 1}, {{"f", "old"}}).has_value());
    ASSERT_TRUE(s->set("gone", {2, 2}, nullptr).has_value());
    ASSERT_TRUE(s->flush().has_value());
    // After the checkpoint: a batch (synced), a replacement inside it, a delete (synced),
    // then a single insert, handed to the operating system but not synced.
    std::vector<Record> batch = {item("n1", {3, 3}, nlohmann::json{{"f", "new"}}),
                                 item("kept", {4, 4}, nlohmann::json{{"f", "replaced"}})};
    ASSERT_TRUE(s->set_batch(std::move(batch)).has_value());
    const std::vector<std::string> gone = {"gone"};
    ASSERT_TRUE(s->delete_batch(gone).has_value());
    ASSERT_TRUE(s->set("buffered", {5, 5}, nullptr).has_value());
    auto expected = contents(*s);
    if (power_loss) expected.erase("buffered");
    crash(fs, s, power_loss);

    VectorStore r = ok(VectorStore::open(kPath, &fs));
    EXPECT_EQ(contents(r), expected);
    // The replayed insert is indexed like the stored ones; the old slot of "kept" is not.
    const kova::FieldIndex* f = r.metadata_index().get("f");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->keyword(), nullptr);
    const TableMetadata records{r.record_store()};
    std::optional<SlotSet> old_slots = f->keyword()->find("old", records);
    EXPECT_TRUE(!old_slots.has_value() || old_slots->empty());
    std::optional<SlotSet> replaced = f->keyword()->find("replaced", records);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(replaced->contains(*r.record_store().slot_of("kept")));
  }
}

// Appends raw entries to a store's log, synced.
void log_insert(VectorStore& s, const std::string& id, const Vec& v, const std::string& meta) {
  ASSERT_TRUE(s.mutable_storage()
                  ->wal_append_insert(
                      id, v, ByteSpan(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()))
                  .has_value());
  ASSERT_TRUE(s.mutable_storage()->commit_log(kova::LoggedChange::kBatch).has_value());
}

TEST(PersistTest, ReplayEdgeCases) {
  {  // Metadata that is not JSON gives a record without metadata.
    kova::MemoryFileSystem fs;
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(2), &fs));
      log_insert(s, "x", {1, 2}, "{not json");
    }
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    ASSERT_TRUE(s.get("x").has_value());
    EXPECT_EQ(*s.get("x")->metadata, nlohmann::json::object());
  }
  {  // A store of dimension 0 takes the dimension of the first logged vector.
    kova::MemoryFileSystem fs;
    {
      VectorStore s = ok(VectorStore::open(kPath, &fs));
      EXPECT_EQ(s.dimensions(), 0u);
      log_insert(s, "x", {1, 2, 3, 4, 5}, "");
    }
    EXPECT_EQ(ok(VectorStore::open(kPath, &fs)).dimensions(), 5u);
  }
  {  // A logged vector of the wrong dimension fails the opening.
    kova::MemoryFileSystem fs;
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(3), &fs));
      ASSERT_TRUE(s.set("a", {1, 2, 3}, nullptr).has_value());
      ASSERT_TRUE(s.flush().has_value());
      log_insert(s, "b", {1, 2, 3, 4}, "");
    }
    auto r = VectorStore::open(kPath, &fs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Vector dimension mismatch: expected 3, got 4");
    // The failed opening released the lock.
    auto kf = kova::KovaFile::open(kPath, fs);
    EXPECT_TRUE(kf.has_value());
  }
  {  // A damaged metadata index is rebuilt from the records.
    kova::MemoryFileSystem fs;
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(1), &fs));
      ASSERT_TRUE(s.set("a", {1}, {{"k", 1}}).has_value());
      ASSERT_TRUE(s.flush().has_value());
    }
    // Rewrite the file with a manifest whose index bytes do not decode.
    {
      auto kf = kova::KovaFile::open(kPath, fs).value();
      auto snap = kf.load_persisted_snapshot().value();
      snap.metadata_index_bytes = std::vector<uint8_t>{0xff, 0xff, 0xff};
      kf.reset_vector_locations();
      ASSERT_TRUE(kf.checkpoint_from_snapshot(snap).has_value());
    }
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    ASSERT_NE(s.metadata_index().get("k"), nullptr);
  }
}

TEST(PersistTest, OpeningVariants) {
  kova::MemoryFileSystem fs;
  {
    VectorStore s = ok(VectorStore::open_with_dimensions(kPath, 128, &fs));
    EXPECT_EQ(s.dimensions(), 128u);
    EXPECT_EQ(s.storage()->config().at("dimensions"), 128u);
    // A second handle on the same files is refused.
    auto second = VectorStore::open(kPath, &fs);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "Database is locked by another process");
    ASSERT_TRUE(s.flush().has_value());
  }
  EXPECT_EQ(ok(VectorStore::open_with_dimensions(kPath, 256, &fs)).dimensions(), 128u);

  // An existing store keeps its metric and quantisation; ef_search is applied unchanged.
  VectorStoreOptions other = dims_options(64);
  other.metric = distance::DistanceMetric::kNegDot;
  other.quantization = true;
  other.ef_search = 40;
  VectorStore s = ok(VectorStore::open_with_options(kPath, other, &fs));
  EXPECT_EQ(s.dimensions(), 128u);
  EXPECT_EQ(s.metric(), distance::DistanceMetric::kL2);
  EXPECT_FALSE(s.quantization());
  EXPECT_EQ(s.ef_search(), 40u);
}

TEST(PersistTest, NewStoreSettingsSurviveACrashBeforeTheFirstFlush) {
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    kova::MemoryFileSystem fs;
    VectorStoreOptions options = dims_options(2);
    // Quantised graphs measure L2 only.
    options.metric = quantized ? distance::DistanceMetric::kL2 : distance::DistanceMetric::kCosine;
    options.quantization = quantized;
    options.m = 24;
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, options, &fs)));
    EXPECT_EQ(s->quantization(), quantized);
    std::vector<Record> batch;
    for (int i = 0; i < 300; ++i) batch.push_back(item("r" + std::to_string(i), {float(i), 1}));
    ASSERT_TRUE(s->set_batch(std::move(batch)).has_value());
    crash(fs, s, true);
    std::optional<VectorStore> r(ok(VectorStore::open(kPath, &fs)));
    EXPECT_EQ(r->metric(), *options.metric);
    EXPECT_EQ(r->m(), 24u);
    EXPECT_EQ(r->quantization(), quantized);
    EXPECT_EQ(r->len(), 300u);
    // The first checkpoint keeps the mode for later openings.
    ASSERT_TRUE(r->flush().has_value());
    r.reset();
    EXPECT_EQ(ok(VectorStore::open(kPath, &fs)).quantization(), quantized);
  }
}

// The image of a store as a copy of its whole table, the way a checkpoint used to be fed.
kova::KovaSnapshot copied_image(const VectorStore& s) {
  kova::KovaSnapshot snap;
  const RecordStore& table = s.record_store();
  snap.vectors.resize(table.slot_count());
  for (uint32_t slot = 0; slot < table.slot_count(); ++slot) {
    RecordRef record = table.record_at(slot);
    if (record == nullptr || table.is_deleted(slot)) continue;
    snap.vectors[slot] = record->vector;
    if (record->metadata) snap.metadata.emplace(slot, *record->metadata);
  }
  for (RecordStore::LiveEntry e : table.iter_live()) snap.id_to_slot.emplace(e.record.id, e.slot);
  snap.deleted = table.deleted().to_vector();
  snap.metadata_index_bytes = s.metadata_index().to_bytes(TableMetadata{table}).value();
  return snap;
}

// Flushes `s` and checks that the file and log are what a checkpoint from a copied image, with
// the same values in effect, makes of the same file and log.
void expect_flush_writes_the_copied_image(kova::MemoryFileSystem& fs, VectorStore& s) {
  kova::MemoryFileSystem copy;
  copy.set_contents(kData, *fs.contents(kData));
  copy.set_contents(kLog, *fs.contents(kLog));
  kova::KovaSnapshot image = copied_image(s);
  ASSERT_TRUE(s.flush().has_value());
  // The graph the flush made of the segments goes into the copied image too.
  ASSERT_NE(s.hnsw_index(), nullptr);
  image.hnsw_bytes = s.hnsw_index()->to_bytes().value();
  auto kf = kova::KovaFile::open(kPath, copy);
  ASSERT_TRUE(kf.has_value());
  kf->set_hnsw_params(uint32_t(s.m()), uint32_t(s.ef_construction()), uint32_t(s.ef_search()));
  kf->set_metric(static_cast<uint8_t>(s.metric()));
  ASSERT_TRUE(kf->checkpoint_from_snapshot(image).has_value());
  EXPECT_EQ(*fs.contents(kData), *copy.contents(kData));
  EXPECT_EQ(*fs.contents(kLog), *copy.contents(kLog));
}

TEST(PersistTest, AFlushWritesTheBytesOfTheCopiedImage) {
  // The checkpoint reads the table in place; the file must be what a copy of it would give.
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(3), &fs)));
  for (int i = 0; i < 40; ++i) {
    nlohmann::json meta = nullptr;
    if (i % 3 != 0) meta = {{"n", i}, {"t", std::string(size_t(i), 'x')}};
    ASSERT_TRUE(s->set("r" + std::to_string(i % 25), {float(i), 1, -float(i)}, meta));
  }
  const std::vector<std::string> gone = {"r3", "r4", "r20"};
  ASSERT_TRUE(s->delete_batch(gone).has_value());
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->set("late", {9, 9, 9}, {{"k", "v"}}));
  ASSERT_TRUE(s->delete_batch(std::vector<std::string>{"r5"}).has_value());

  expect_flush_writes_the_copied_image(fs, *s);
}

TEST(PersistTest, AManifestAndIndexLargerThanTheirWriteBuffersAreWrittenWhole) {
  // Over 1 MiB of manifest and several pieces of metadata index, streamed to the file.
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
  std::vector<Record> batch;
  for (int i = 0; i < 40000; ++i) {
    const nlohmann::json meta = {{"n", i}, {"k", "v" + std::to_string(i % 97)}, {"b", i % 2 == 0}};
    batch.push_back(item("record-" + std::to_string(i), {float(i), 1}, meta));
  }
  ASSERT_TRUE(s->set_batch(std::move(batch)).has_value());
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->delete_batch(std::vector<std::string>{"record-7", "record-39999"}).has_value());
  ASSERT_GT(s->metadata_index().to_bytes(TableMetadata{s->record_store()}).value().size(),
            4 * kova::MetadataIndex::kPieceBytes);
  expect_flush_writes_the_copied_image(fs, *s);
  const std::vector<uint8_t> file = *fs.contents(kData);
  const kova::KovaFooter footer = kova::KovaFooter::from_bytes(
      std::span<const uint8_t>(file).last(kova::kFooterBytes).first<kova::kFooterBytes>());
  EXPECT_GT(footer.manifest_end - footer.manifest_offset, uint64_t{1} << 20);
}

TEST(PersistTest, MetadataTextsMadeInParallelBatchesAreWrittenInSlotOrder) {
  // Over 4 MiB of metadata texts, made on the pool in several batches, between deleted and
  // replaced slots: the flush writes the bytes the one-thread path writes.
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
  std::vector<Record> batch;
  for (int i = 0; i < 3000; ++i) {
    const nlohmann::json meta = {{"n", i},
                                 {"pad", std::string(1500 + i % 700, 'a' + i % 26)},
                                 {"q", "\"quoted\"\n" + std::to_string(i)}};
    batch.push_back(item("record-" + std::to_string(i), {float(i), 1}, meta));
  }
  ASSERT_TRUE(s->set_batch(std::move(batch)).has_value());
  ASSERT_TRUE(s->set("record-5", {5, 5}, {{"n", -5}}).has_value());
  std::vector<std::string> gone;
  for (int i = 0; i < 3000; i += 7) gone.push_back("record-" + std::to_string(i));
  ASSERT_TRUE(s->delete_batch(gone).has_value());
  expect_flush_writes_the_copied_image(fs, *s);
  const auto before = contents(*s);
  s.reset();
  VectorStore reopened = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(contents(reopened), before);
}

TEST(PersistTest, CompactWritesAFreshFileAndSurvivesACrashAtEveryStep) {
  auto prepare = [](kova::MemoryFileSystem& fs) {
    std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
    for (int round = 0; round < 4; ++round) {
      std::vector<Record> batch;
      for (int i = 0; i < 30; ++i)
        batch.push_back(item("b" + std::to_string(i), {float(i), float(round)}, {{"r", round}}));
      EXPECT_TRUE(s->set_batch(std::move(batch)).has_value());
      EXPECT_TRUE(s->flush().has_value());
    }
    // Acknowledged but only in the log when compact() starts.
    EXPECT_TRUE(s->set("single", {7, 7}, {{"s", 1}}));
    EXPECT_TRUE(s->delete_batch(std::vector<std::string>{"b1", "b2"}).has_value());
    return s;
  };
  uint64_t mutations = 0;
  {
    kova::MemoryFileSystem fs;
    std::optional<VectorStore> s = prepare(fs);
    const auto expected = contents(*s);
    const uint64_t size = fs.contents(kData)->size();
    auto count = [&] {
      return fs.calls(kova::FsOp::kWrite) + fs.calls(kova::FsOp::kSync) +
             fs.calls(kova::FsOp::kTruncate) + fs.calls(kova::FsOp::kRename);
    };
    const uint64_t before = count();
    EXPECT_EQ(s->compact().value(), 92u);  // three replaced rounds and two deletions
    mutations = count() - before;
    // 29 live records: their vectors from 8192 on, one per 8192 bytes, then graph and manifest.
    EXPECT_LT(fs.contents(kData)->size(), size / 3);
    EXPECT_EQ(s->storage()->manifest().node_locations.front().offset, 8192u);
    EXPECT_FALSE(s->storage()->has_changes_since_checkpoint());
    s.reset();
    EXPECT_EQ(contents(ok(VectorStore::open(kPath, &fs))), expected);
  }
  ASSERT_GE(mutations, 6u);
  for (uint64_t n = 0; n <= mutations; ++n) {
    for (bool power_loss : {false, true}) {
      kova::MemoryFileSystem fs;
      std::optional<VectorStore> s = prepare(fs);
      const auto expected = contents(*s);
      fs.crash_after(n);
      (void)s->compact();
      crash(fs, s, power_loss);
      VectorStore r = ok(VectorStore::open(kPath, &fs));
      EXPECT_EQ(contents(r), expected) << "crash after " << n << (power_loss ? " + power" : "");
    }
  }
}

TEST(PersistTest, FailedFlushesLoseNothing) {
  // Every write and sync of a flush, failed in turn: the next opening finds every record. The
  // last two (the log's marker: its write and sync) come after the checkpoint is durable: the
  // flush has succeeded then.
  uint64_t calls = 0;
  auto fill = [](VectorStore& s) {
    std::vector<Record> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(item("b" + std::to_string(i), {float(i), 0}));
    ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
  };
  {
    kova::MemoryFileSystem fs;
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(2), &fs));
    fill(s);
    const uint64_t before = fs.calls(kova::FsOp::kWrite) + fs.calls(kova::FsOp::kSync);
    ASSERT_TRUE(s.flush().has_value());
    calls = fs.calls(kova::FsOp::kWrite) + fs.calls(kova::FsOp::kSync) - before;
  }
  for (uint64_t n = 0; n < calls; ++n) {
    for (bool power_loss : {false, true}) {
      kova::MemoryFileSystem fs;
      std::optional<VectorStore> s(ok(VectorStore::open_with_options(kPath, dims_options(2), &fs)));
      fill(*s);
      const auto expected = contents(*s);
      fs.crash_after(n);
      EXPECT_EQ(s->flush().has_value(), n + 2 >= calls) << n;
      crash(fs, s, power_loss);
      VectorStore r = ok(VectorStore::open(kPath, &fs));
      EXPECT_EQ(contents(r), expected) << "crash after " << n << (power_loss ? " + power" : "");
    }
  }
}

}  // namespace
}  // namespace kovadb::store

namespace kovadb::store {
namespace {

std::vector<std::string> top_ids(const VectorStore& s, const Vec& q, uint64_t k) {
  return testutil::result_ids(
      s.search_with_options_readonly(q, k, nullptr, std::nullopt, std::nullopt).value());
}

// Every node's level-0 list, in node order: a graph built again links differently.
std::vector<std::vector<uint32_t>> level0_links(const hnsw::HNSWIndex& graph) {
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t node = 0; node < graph.len(); ++node) {
    const auto list = graph.storage().level0_neighbors(node);
    out.emplace_back(list.begin(), list.end());
  }
  return out;
}

TEST(PersistGraphTest, StoredGraphIsLoadedNotRebuilt) {
  kova::MemoryFileSystem fs;
  VectorStoreOptions options = dims_options(4);
  options.m = 16;  // a graph from the start
  std::vector<uint8_t> stored;
  const Vec q = {0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<std::string> hits;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
    ASSERT_NE(s.hnsw_index(), nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.set(std::to_string(i), {float(i), 1, 2, 3}, {}));
    ASSERT_TRUE(s.flush().has_value());
    const auto& locs = s.storage()->manifest().node_locations;
    ASSERT_EQ(locs.size(), 4u);
    EXPECT_EQ(locs[3].kind, kova::NodeKind::kGraph);
    EXPECT_EQ(locs[3].offset, 32768u);
    stored = s.hnsw_index()->to_bytes().value();
    hits = top_ids(s, q, 3);
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  ASSERT_NE(s.hnsw_index(), nullptr);
  // The very graph that was written (a rebuild would draw other levels and links).
  EXPECT_EQ(s.hnsw_index()->to_bytes().value(), stored);
  EXPECT_EQ(s.hnsw_index()->ef_search(), s.ef_search());
  EXPECT_EQ(top_ids(s, q, 3), hits);
}

// One batch of records "v0", "v1", ... with the given vectors.
void set_batch_of(VectorStore& s, const std::vector<Vec>& vectors) {
  std::vector<Record> batch;
  for (size_t i = 0; i < vectors.size(); ++i)
    batch.push_back(item("v" + std::to_string(i), vectors[i]));
  ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
}

TEST(PersistGraphTest, QuantisedStoreThroughSegmentsAndAnUntrainedGraph) {
  kova::MemoryFileSystem fs;
  VectorStoreOptions options = dims_options(4);
  options.quantization = true;
  const auto vectors = kovadb::testing::random_vectors(50, 4, 3);
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
    set_batch_of(s, vectors);
    ASSERT_NE(s.segments(), nullptr);
    ASSERT_TRUE(s.flush().has_value());
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after segments" : "after a stored untrained graph");
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    EXPECT_TRUE(s.quantization());
    // The untrained graph that was stored cannot be searched: the opening builds one.
    ASSERT_NE(s.hnsw_index(), nullptr);
    EXPECT_EQ(s.hnsw_index()->len(), 50u);
    for (size_t i = 0; i < vectors.size(); i += 7) {
      const Vec& q = vectors[i];
      EXPECT_EQ(top_ids(s, q, 1), (std::vector<std::string>{"v" + std::to_string(i)}));
    }
    // The graph built here is stored by the next flush, though no record changed.
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_TRUE(s.storage()->stored_graph().has_value());
  }
}

// A batch into an empty store makes one segment over every slot in slot order; its graph is
// stored and loaded as the store's graph, also once a slot is dead (its node stays linked, as
// a replaced record's node does in any graph).
TEST(PersistGraphTest, OneSegmentStoreReopensWithItsOwnGraph) {
  const auto vectors = kovadb::testing::random_vectors(700, 8, 11);
  for (const bool with_delete : {false, true}) {
    SCOPED_TRACE(with_delete ? "a slot deleted after the batch" : "one batch");
    kova::MemoryFileSystem fs;
    VectorStoreOptions options = dims_options(8);
    options.metric = distance::DistanceMetric::kCosine;
    std::vector<uint8_t> segment_graph;
    std::vector<std::vector<uint32_t>> segment_links;
    std::vector<std::pair<std::string, float>> before;
    auto hits = [&](const VectorStore& s) {
      std::vector<std::pair<std::string, float>> out;
      for (size_t i = 0; i < vectors.size(); i += 97) {
        const SearchResults found =
            s.search_with_options_readonly(vectors[i], 10, nullptr, std::nullopt, std::nullopt)
                .value();
        for (const SearchResult& r : found) out.emplace_back(r.id, r.distance);
      }
      return out;
    };
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
      set_batch_of(s, vectors);
      ASSERT_NE(s.segments(), nullptr);
      ASSERT_TRUE(s.segments()->frozen().empty());
      if (with_delete) {
        const std::vector<std::string> gone = {"v0"};
        ASSERT_EQ(s.delete_batch(gone).value(), 1u);
      }
      const hnsw::HNSWIndex& graph = s.segments()->mutable_segment().index();
      segment_graph = graph.to_bytes().value();
      segment_links = level0_links(graph);
      before = hits(s);
      ASSERT_TRUE(s.flush().has_value());
      EXPECT_TRUE(s.storage()->stored_graph().has_value());
      EXPECT_EQ(hits(s), before);
    }
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    ASSERT_NE(s.hnsw_index(), nullptr);
    EXPECT_EQ(s.hnsw_index()->len(), vectors.size());
    // The segment's very graph, not a rebuild, and so the very same answers.
    EXPECT_EQ(level0_links(s.hnsw_index()->index()), segment_links);
    if (!with_delete) {
      EXPECT_EQ(s.hnsw_index()->to_bytes().value(), segment_graph);
    }
    EXPECT_EQ(hits(s), before);
  }
}

// A store that grew past full segments (in chunks, after a first single write) searches its
// frozen segments with the graph search, keeps its recall, and is stored as one graph that
// the opening loads as it is.
TEST(PersistGraphTest, AStoreGrownPastFullSegmentsKeepsRecallAndReopensWithoutARebuild) {
  const size_t dims = 16;
  const auto vectors = kovadb::testing::clustered(1000, dims, 16, 0.4f, 13, 14);
  const auto queries = kovadb::testing::clustered(30, dims, 16, 0.4f, 13, 15);
  kova::MemoryFileSystem fs;
  auto recall = [&](const VectorStore& s) {
    double total = 0;
    for (const Vec& q : queries) {
      const std::vector<std::string> truth = testutil::exact_l2_ids(s, q, 10);
      const std::vector<std::string> found = top_ids(s, q, 10);
      total += static_cast<double>(std::count_if(found.begin(), found.end(),
                                                 [&](const auto& id) {
                                                   return std::find(truth.begin(), truth.end(),
                                                                    id) != truth.end();
                                                 })) /
               10.0;
    }
    return total / static_cast<double>(queries.size());
  };
  std::vector<std::vector<uint32_t>> links;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(dims), &fs));
    VectorStoreTestPeer::set_segment_capacity(s, 300);
    ASSERT_TRUE(s.set("v0", vectors[0], nullptr).has_value());
    for (size_t first = 1; first < vectors.size(); first += 333) {
      std::vector<Record> chunk;
      for (size_t i = first; i < std::min(first + 333, vectors.size()); ++i)
        chunk.push_back(item("v" + std::to_string(i), vectors[i], nullptr));
      ASSERT_TRUE(s.set_batch(std::move(chunk)).has_value());
    }
    ASSERT_TRUE(s.delete_batch(std::vector<std::string>{"v5", "v700"}).has_value());
    ASSERT_NE(s.segments(), nullptr);
    ASSERT_GE(s.segments()->frozen().size(), 2u);
    for (const auto& frozen : s.segments()->frozen()) {
      // The frozen segment answers as its graph's layered search does.
      for (const Vec& q : queries) {
        std::vector<hnsw::SegmentSearchResult> hits;
        ASSERT_TRUE(frozen->search(q, 10, 64, hits).has_value());
        const auto graph_hits = frozen->graph().search(q, 10, 64).value();
        ASSERT_EQ(hits.size(), graph_hits.size());
        for (size_t i = 0; i < hits.size(); ++i) {
          EXPECT_EQ(hits[i].slot, frozen->slot_of(graph_hits[i].id));
          EXPECT_EQ(hits[i].distance, graph_hits[i].distance);
        }
      }
    }
    EXPECT_GE(recall(s), 0.95);
    ASSERT_TRUE(s.flush().has_value());
    EXPECT_EQ(s.segments(), nullptr);
    ASSERT_NE(s.hnsw_index(), nullptr);
    EXPECT_EQ(s.hnsw_index()->len(), vectors.size());
    EXPECT_TRUE(s.storage()->stored_graph().has_value());
    links = level0_links(s.hnsw_index()->index());
    EXPECT_GE(recall(s), 0.95);
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  ASSERT_NE(s.hnsw_index(), nullptr);
  EXPECT_EQ(level0_links(s.hnsw_index()->index()), links);
  EXPECT_EQ(s.len(), vectors.size() - 2);
  EXPECT_GE(recall(s), 0.95);
}

// Opening takes the records' vectors from the stored graph's nodes where they hold them (the
// nodes found through their slots) and from the vector items elsewhere: either way the
// reopened records are the very ones written, and the loaded graph answers as before.
TEST(PersistGraphTest, ReopenedRecordsMatchWhereverTheirVectorsAreRead) {
  const auto vectors = kovadb::testing::random_vectors(300, 6, 5);
  struct Case {
    const char* name;
    bool renumber;         // the graph's nodes reordered by optimize()
    bool quantized;        // nodes hold codes: the vectors come from the items
    bool logged;           // a write after the checkpoint: the graph no longer fits
    bool damaged = false;  // the stored graph does not decode: rebuilt over the items
  };
  for (const Case& c :
       {Case{"graph in slot order", false, false, false},
        Case{"renumbered graph", true, false, false}, Case{"quantised graph", false, true, false},
        Case{"a logged write after the checkpoint", false, false, true},
        Case{"a damaged graph", false, false, false, true}}) {
    SCOPED_TRACE(c.name);
    kova::MemoryFileSystem fs;
    VectorStoreOptions options = dims_options(6);
    options.m = 16;  // a graph from the start
    options.quantization = c.quantized;
    std::map<std::string, std::pair<Vec, nlohmann::json>> before;
    std::vector<std::string> hits;
    uint64_t graph_at = 0;
    {
      VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
      for (size_t i = 0; i < vectors.size(); ++i) {
        nlohmann::json meta = i % 3 == 0 ? nlohmann::json{{"i", i}} : nlohmann::json(nullptr);
        ASSERT_TRUE(s.set("v" + std::to_string(i), vectors[i], meta).has_value());
      }
      const std::vector<std::string> gone = {"v7"};
      ASSERT_EQ(s.delete_batch(gone).value(), 1u);
      if (c.renumber) {
        ASSERT_TRUE(s.optimize().has_value());
      }
      ASSERT_TRUE(s.flush().has_value());
      ASSERT_TRUE(s.storage()->stored_graph().has_value());
      if (c.logged) {
        ASSERT_TRUE(s.set("late", vectors[0], {{"late", true}}).has_value());
      }
      before = contents(s);
      hits = top_ids(s, vectors[1], 5);
      for (const kova::NodeLocation& loc : s.storage()->manifest().node_locations)
        if (loc.kind == kova::NodeKind::kGraph) graph_at = loc.offset;
    }
    if (c.damaged) {
      std::vector<uint8_t> bytes = *fs.contents(kData);
      bytes.at(graph_at) ^= 0xFF;  // its magic
      fs.set_contents(kData, std::move(bytes));
    }
    if (c.quantized) {
      // The quantised records went into segments, stored as one graph of codes; the hits are
      // taken from that graph.
      VectorStore s = ok(VectorStore::open(kPath, &fs));
      ASSERT_TRUE(s.flush().has_value());
      ASSERT_TRUE(s.storage()->stored_graph().has_value());
      hits = top_ids(s, vectors[1], 5);
    }
    VectorStore s = ok(VectorStore::open(kPath, &fs));
    EXPECT_EQ(contents(s), before);
    ASSERT_NE(s.hnsw_index(), nullptr);
    EXPECT_EQ(s.hnsw_index()->len(), c.logged ? vectors.size() + 1 : vectors.size());
    if (!c.logged && !c.damaged) {
      EXPECT_EQ(top_ids(s, vectors[1], 5), hits);
    }
  }
}

// A stored graph edited to one node whose record size is just over half of its node bytes
// (the blob has no checksum of its own): the reader copies only whole records, into a block made
// for them, the blob is refused as damaged, and the store opens with its graph built anew.
TEST(PersistGraphTest, AGraphEditedToOneOversizedNodeIsRefused) {
  const auto vectors = kovadb::testing::random_vectors(12000, 6, 8);
  kova::MemoryFileSystem fs;
  std::map<std::string, std::pair<Vec, nlohmann::json>> before;
  uint64_t graph_at = 0;
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, dims_options(6), &fs));
    std::vector<Record> items;
    for (size_t i = 0; i < vectors.size(); ++i) {
      items.push_back(item("v" + std::to_string(i), vectors[i], nlohmann::json{{"g", i}}));
    }
    ASSERT_TRUE(s.set_batch(std::move(items)).has_value());
    ASSERT_TRUE(s.flush().has_value());
    ASSERT_TRUE(s.storage()->stored_graph().has_value());
    before = contents(s);
    for (const kova::NodeLocation& loc : s.storage()->manifest().node_locations)
      if (loc.kind == kova::NodeKind::kGraph) graph_at = loc.offset;
  }
  std::vector<uint8_t> bytes = *fs.contents(kData);
  // Past the magic and version: the entry point, the metric and parameter fields behind their
  // lengths, the generator state and the storage section's length, then the section.
  size_t at = graph_at + 12;
  ASSERT_EQ(bytes.at(at), 1);
  at += 1 + 4;
  at += 4 + load_le<uint32_t>(&bytes.at(at));
  at += 4 + load_le<uint32_t>(&bytes.at(at));
  at += 8 + 8;
  const uint64_t node_bytes = load_le<uint64_t>(&bytes.at(at + 58));
  ASSERT_EQ(load_le<uint64_t>(&bytes.at(at)) * load_le<uint64_t>(&bytes.at(at + 8)), node_bytes);
  store_le<uint64_t>(&bytes.at(at), 1);
  store_le<uint64_t>(&bytes.at(at + 8), node_bytes / 2 + 1);
  fs.set_contents(kData, std::move(bytes));

  VectorStore s = ok(VectorStore::open(kPath, &fs));
  EXPECT_EQ(contents(s), before);
  EXPECT_EQ(top_ids(s, vectors[7], 1), std::vector<std::string>{"v7"});
}

// A quantised store past its first segment: the append after a full batch freezes the batch's
// segment as the codes it holds (no full-precision copy of its vectors), every record is still
// found, and the checkpoint keeps that graph, extended to every slot.
TEST(SlowQuantizedStoreTest, AppendAfterAFullBatchKeepsCodesAndSurvivesAReopen) {
  constexpr uint32_t kDims = 16;
  const size_t n = hnsw::kDefaultSegmentCapacity;
  const auto data = testing::clustered(n + 50, kDims, 64, 0.3f, 21, 22);
  kova::MemoryFileSystem fs;
  VectorStoreOptions options = dims_options(kDims);
  options.quantization = true;
  // Nearly every sampled record is among the hits for its own vector.
  auto expect_found = [&](const VectorStore& s) {
    size_t asked = 0, found = 0;
    for (size_t i = 0; i < data.size(); i += 97) {
      const std::vector<std::string> hits = top_ids(s, data[i], 10);
      ++asked;
      found += std::find(hits.begin(), hits.end(), "r" + std::to_string(i)) != hits.end();
    }
    EXPECT_GE(static_cast<double>(found), 0.98 * static_cast<double>(asked));
  };
  {
    VectorStore s = ok(VectorStore::open_with_options(kPath, options, &fs));
    std::vector<Record> batch;
    for (size_t i = 0; i < n; ++i) batch.push_back(item("r" + std::to_string(i), data[i]));
    ASSERT_TRUE(s.set_batch(std::move(batch)).has_value());
    for (size_t i = n; i < data.size(); ++i) {
      ASSERT_TRUE(s.set("r" + std::to_string(i), data[i], nullptr).has_value());
    }
    ASSERT_NE(s.segments(), nullptr);
    ASSERT_EQ(s.segments()->frozen().size(), 1u);
    const hnsw::NodeStorage& frozen = s.segments()->frozen()[0]->storage();
    EXPECT_TRUE(frozen.sq8_enabled());
    EXPECT_EQ(frozen.len(), n);
    expect_found(s);
    ASSERT_TRUE(s.flush().has_value());
    ASSERT_NE(s.hnsw_index(), nullptr);
    EXPECT_EQ(s.hnsw_index()->len(), data.size());
    expect_found(s);
  }
  VectorStore s = ok(VectorStore::open(kPath, &fs));
  ASSERT_NE(s.hnsw_index(), nullptr);
  EXPECT_TRUE(s.hnsw_index()->index().storage().sq8_enabled());
  EXPECT_EQ(s.len(), data.size());
  expect_found(s);
}

}  // namespace
}  // namespace kovadb::store
