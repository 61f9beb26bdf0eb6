#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/bytes.h"
#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/file.h"
#include "src/kova/memory_file_system.h"

namespace kovadb::kova {
namespace {

const std::string kPath = "/db";
const std::string kData = "/db.kova";
const std::string kLog = "/db.wal";

using Vec = std::vector<float>;

// A record table in miniature: slots are only appended, a replaced or deleted id leaves its
// slot deleted. It hands its image to the checkpoint and logs its changes like the store.
struct Model {
  std::vector<std::optional<Vec>> vectors;
  std::map<uint32_t, nlohmann::json> metadata;
  std::map<std::string, uint32_t> id_to_slot;
  std::set<uint32_t> deleted;
  std::optional<std::vector<uint8_t>> graph;

  void upsert(const std::string& id, Vec v, nlohmann::json meta = nullptr) {
    if (auto it = id_to_slot.find(id); it != id_to_slot.end()) deleted.insert(it->second);
    const auto slot = static_cast<uint32_t>(vectors.size());
    vectors.push_back(std::move(v));
    if (!meta.is_null()) metadata[slot] = std::move(meta);
    id_to_slot[id] = slot;
  }
  void erase(const std::string& id) {
    auto it = id_to_slot.find(id);
    if (it == id_to_slot.end()) return;
    deleted.insert(it->second);
    id_to_slot.erase(it);
  }
  // Also writes the change to the log, synced.
  void logged_upsert(KovaFile& f, const std::string& id, Vec v, nlohmann::json meta = nullptr) {
    const std::string text = meta.is_null() ? "" : meta.dump();
    ASSERT_TRUE(f.wal_append_insert(
                     id, v, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                    .has_value());
    ASSERT_TRUE(f.commit_log(LoggedChange::kBatch).has_value());
    upsert(id, std::move(v), std::move(meta));
  }
  void logged_erase(KovaFile& f, const std::string& id) {
    ASSERT_TRUE(f.wal_delete(id).has_value());
    erase(id);
  }

  KovaSnapshot snapshot() const {
    KovaSnapshot s;
    s.vectors = vectors;
    s.deleted.assign(deleted.begin(), deleted.end());
    s.id_to_slot = id_to_slot;
    s.metadata = metadata;
    s.hnsw_bytes = graph;
    s.metadata_index_bytes = std::vector<uint8_t>{1, 2, 3};
    return s;
  }

  using State = std::map<std::string, std::pair<Vec, nlohmann::json>>;
  State live() const {
    State out;
    for (const auto& [id, slot] : id_to_slot) {
      auto m = metadata.find(slot);
      out[id] = {*vectors[slot], m == metadata.end() ? nlohmann::json() : m->second};
    }
    return out;
  }
};

// What a reopened file holds: its snapshot with the pending log entries applied.
Model::State recovered_state(KovaFile& f) {
  auto snap = f.load_persisted_snapshot();
  EXPECT_TRUE(snap.has_value());
  Model m;
  m.vectors = snap->vectors;
  m.metadata = snap->metadata;
  m.id_to_slot = snap->id_to_slot;
  m.deleted.insert(snap->deleted.begin(), snap->deleted.end());
  auto pending = f.pending_wal_entries();
  EXPECT_TRUE(pending.has_value());
  for (const WalEntry& e : *pending) {
    if (e.type == WalEntryType::kInsertNode) {
      auto ins = parse_wal_insert(e.payload);
      EXPECT_TRUE(ins.has_value());
      nlohmann::json meta;
      if (ins->metadata) meta = nlohmann::json::parse(*ins->metadata);
      m.upsert(ins->id, ins->vector, meta);
    } else if (e.type == WalEntryType::kDeleteNode) {
      m.erase(*parse_wal_delete(e.payload));
    }
  }
  return m.live();
}

KovaFile create_ok(MemoryFileSystem& fs, uint32_t d) {
  auto f = KovaFile::create(kPath, d, fs);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return std::move(f).value();
}

KovaFile open_ok(MemoryFileSystem& fs) {
  auto f = KovaFile::open(kPath, fs);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return std::move(f).value();
}

KovaFooter tail_footer(MemoryFileSystem& fs) {
  const auto bytes = *fs.contents(kData);
  std::array<uint8_t, kFooterBytes> tail;
  std::copy(bytes.end() - kFooterBytes, bytes.end(), tail.begin());
  return KovaFooter::from_bytes(tail);
}

// The manifest the file's footer names, decoded from the stored bytes.
KovaManifest stored_manifest(MemoryFileSystem& fs) {
  const auto bytes = *fs.contents(kData);
  const KovaFooter footer = tail_footer(fs);
  const size_t at = static_cast<size_t>(footer.manifest_offset) + kManifestHeaderBytes;
  auto m = KovaManifest::from_bytes(
      ByteSpan(bytes.data() + at, static_cast<size_t>(footer.manifest_end) - at));
  EXPECT_TRUE(m.has_value());
  return std::move(m).value();
}

std::vector<uint64_t> vector_offsets(const KovaManifest& m) {
  std::vector<uint64_t> out;
  for (const auto& loc : m.node_locations)
    if (loc.kind == NodeKind::kVector) out.push_back(loc.offset);
  return out;
}

std::vector<uint8_t> exact_marker() {
  std::vector<uint8_t> m(kWalHeaderBytes, 0);
  m[0] = 100;
  return m;
}

TEST(CheckpointTest, FirstCheckpointLayout) {
  struct Case {
    size_t slots;
    bool graph;
    uint64_t manifest_at;
  };
  for (const Case& c : {Case{3, true, 40960}, Case{3, false, 32768}, Case{0, false, 8192}}) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, graph " << c.graph);
    MemoryFileSystem fs;
    KovaFile f = create_ok(fs, 4);
    Model m;
    for (size_t i = 0; i < c.slots; ++i)
      m.upsert("id" + std::to_string(i), {float(i), 1, 2, 3}, {{"n", int(i)}});
    if (c.graph) m.graph = std::vector<uint8_t>(100, 0xab);
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());

    const auto& locs = f.manifest().node_locations;
    ASSERT_EQ(locs.size(), c.slots + (c.graph ? 1 : 0));
    for (size_t i = 0; i < c.slots; ++i)
      EXPECT_EQ(locs[i], (NodeLocation{8192 * (i + 1), 16, NodeKind::kVector}));
    if (c.graph) {
      EXPECT_EQ(locs.back(), (NodeLocation{32768, 100, NodeKind::kGraph}));
    }

    const KovaFooter footer = tail_footer(fs);
    EXPECT_TRUE(footer.verify());
    EXPECT_EQ(footer.manifest_offset, c.manifest_at);
    EXPECT_EQ(fs.contents(kData)->size(), footer.manifest_end + kFooterBytes);
    EXPECT_EQ(f.manifest().max_slot, c.slots == 0 ? 0u : c.slots - 1);
    EXPECT_EQ(f.manifest().config.at("count"), c.slots);
    EXPECT_EQ(f.count(), c.slots);
    EXPECT_TRUE(f.is_mapped());
    // The log holds one 20-byte marker: type 100, sequence 0, length 0, CRC 0.
    EXPECT_EQ(*fs.contents(kLog), exact_marker());
  }
}

// The vectors go out with the zeros between them, a write per MiB of the file rather than one
// per vector; the file reads byte for byte as the layout says.
TEST(CheckpointTest, VectorsGoOutWithTheirGapsInLargeWrites) {
  for (uint32_t d : {4u, 1536u}) {  // 16-byte vectors; 6144-byte ones (2 KiB gaps)
    SCOPED_TRACE(d);
    MemoryFileSystem fs;
    const size_t slots = 300;
    Model m;
    for (size_t i = 0; i < slots; ++i) {
      Vec v(d, float(i) + 0.5f);
      m.upsert("id" + std::to_string(i), std::move(v));
    }
    m.erase("id7");
    {
      KovaFile f = create_ok(fs, d);
      const uint64_t before = fs.calls(FsOp::kWrite);
      ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
      // 300 slots of 8 KiB are 2.4 MiB of vectors: three runs, then the footers, the manifest,
      // its header and the log's marker.
      EXPECT_LE(fs.calls(FsOp::kWrite) - before, 3u + 8u);
    }

    // Byte for byte: header, then per slot its vector at 8192 (s + 1) and zeros up to the
    // next boundary (a deleted slot all zeros), then the manifest block and footer.
    const std::vector<uint8_t> bytes = *fs.contents(kData);
    ASSERT_GE(bytes.size(), 8192 * (slots + 1));
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t at = 8192 * (s + 1);
      for (uint64_t i = 0; i < 8192; ++i) {
        uint8_t want = 0;
        if (s != 7 && i < uint64_t{4} * d) {
          uint8_t value[4];
          store_le<float>(value, float(s) + 0.5f);
          want = value[i % 4];
        }
        ASSERT_EQ(bytes[at + i], want) << "slot " << s << " byte " << i;
      }
    }
    auto reopened = KovaFile::open(kData, fs);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    auto snap = reopened->load_persisted_snapshot();
    ASSERT_TRUE(snap.has_value());
    ASSERT_EQ(snap->vectors.size(), slots);
    EXPECT_EQ(*snap->vectors[slots - 1], Vec(d, float(slots - 1) + 0.5f));
  }
}

TEST(CheckpointTest, ReopensToTheImage) {
  MemoryFileSystem fs;
  Model m;
  {
    KovaFile f = create_ok(fs, 3);
    m.upsert("a", {1, 2, 3}, {{"b", 1}, {"a", "x"}});
    m.upsert("b", {4, 5, 6});
    m.upsert("c", {7, 8, 9}, {{"k", true}});
    m.upsert("d", {0.5, 0.25, -1});
    m.upsert("b", {9, 9, 9}, {{"v", 2}});  // replaced: slot 1 deleted
    m.erase("c");                          // slot 2 deleted after being given metadata
    m.vectors.push_back(std::nullopt);     // a slot without a record
    m.graph = std::vector<uint8_t>{5, 6, 7};
    f.set_hnsw_params(32, 70000, 4000000000u);
    f.set_metric(kMetricCosine);
    f.put_quantization_mode();
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
    // The handle keeps the locations and the configuration; the maps are in the file.
    EXPECT_EQ(f.manifest().config, stored_manifest(fs).config);
    EXPECT_EQ(f.stored_id_count(), 3u);
    const KovaManifest man = stored_manifest(fs);
    // The manifest streamed from the image is the canonical encoding of what it holds.
    {
      const auto bytes = *fs.contents(kData);
      const KovaFooter footer = tail_footer(fs);
      const auto at = bytes.begin() + static_cast<ptrdiff_t>(footer.manifest_offset) + 8;
      EXPECT_EQ(
          man.to_bytes(),
          std::vector<uint8_t>(at, bytes.begin() + static_cast<ptrdiff_t>(footer.manifest_end)));
    }
    EXPECT_EQ(man.max_slot, 5u);
    // Slots minus deleted slots: the slot without a record counts.
    EXPECT_EQ(man.config.at("count"), 4u);
    EXPECT_EQ(man.slot_metadata.at(0), R"({"a":"x","b":1})");
    EXPECT_EQ(man.slot_metadata.count(2), 0u);  // deleted
    EXPECT_EQ(man.slot_to_id, (std::map<uint32_t, std::string>{{0, "a"}, {3, "d"}, {4, "b"}}));
  }
  KovaFile f = open_ok(fs);
  EXPECT_EQ(f.dimensions(), 3u);
  EXPECT_EQ(f.hnsw_m(), 32u);
  EXPECT_EQ(f.hnsw_ef_construction(), 70000u);
  EXPECT_EQ(f.hnsw_ef_search(), 4000000000u);
  EXPECT_EQ(f.metric(), kMetricCosine);
  EXPECT_EQ(f.config().at("quantization"), 1u);
  EXPECT_EQ(f.count(), 4u);
  auto snap = f.load_persisted_snapshot().value();
  EXPECT_EQ(snap.vectors.size(), 6u);
  // Deleted and empty slots were first written as zeros.
  EXPECT_EQ(snap.vectors[1], (Vec{0, 0, 0}));
  EXPECT_EQ(snap.vectors[5], (Vec{0, 0, 0}));
  EXPECT_EQ(snap.hnsw_bytes, m.graph);
  EXPECT_EQ(snap.metadata_index_bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(snap.deleted, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(recovered_state(f), m.live());
  EXPECT_TRUE(f.pending_wal_entries()->empty());
}

TEST(CheckpointTest, LaterCheckpointsKeepOldVectorsAndAppendAfterTheFooter) {
  MemoryFileSystem fs;
  KovaFile f = create_ok(fs, 2);
  Model m;
  m.upsert("a", {1, 1});
  m.upsert("b", {2, 2});
  m.graph = std::vector<uint8_t>(9000, 1);
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  const auto first = vector_offsets(f.manifest());
  const uint64_t first_end = fs.contents(kData)->size();

  m.upsert("c", {3, 3});
  m.upsert("d", {4, 4});
  m.erase("a");  // written before: keeps its bytes
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  const auto second = vector_offsets(f.manifest());
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[2], SegmentWriter::align(first_end));
  EXPECT_EQ(second[3], second[2] + 8192);
  EXPECT_EQ(f.manifest().node_locations.back().offset, second[3] + 8192);  // the graph

  {
    KovaFile closing = std::move(f);  // releases the lock at the end of the block
  }
  f = open_ok(fs);
  EXPECT_EQ(f.load_persisted_snapshot()->vectors[0], (Vec{1, 1}));
  EXPECT_EQ(recovered_state(f), m.live());

  // After a reset every slot is written again, after the current end.
  const uint64_t second_end = fs.contents(kData)->size();
  f.reset_vector_locations();
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  const auto third = vector_offsets(f.manifest());
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(third[0], SegmentWriter::align(second_end));
  EXPECT_EQ(f.load_persisted_snapshot()->vectors[0], (Vec{0, 0}));  // deleted when written
  // The reset is used up by a successful checkpoint.
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  EXPECT_EQ(vector_offsets(f.manifest()), third);
}

TEST(CheckpointTest, InvalidTailFooterWritesEverySlotAnew) {
  MemoryFileSystem fs;
  KovaFile f = create_ok(fs, 2);
  Model m;
  m.upsert("a", {1, 1});
  m.upsert("b", {2, 2});
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  // The tail is damaged while the handle is open (say a torn footer write).
  auto bytes = *fs.contents(kData);
  bytes[bytes.size() - 10] ^= 0xff;
  fs.set_contents(kData, bytes);
  m.upsert("c", {3, 3});
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  const auto offsets = vector_offsets(f.manifest());
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_GE(offsets[0], bytes.size());
  {
    KovaFile closing = std::move(f);
  }
  f = open_ok(fs);
  EXPECT_EQ(recovered_state(f), m.live());
}

TEST(CheckpointTest, ChangesSinceCheckpoint) {
  MemoryFileSystem fs;
  Model m;
  {
    KovaFile f = create_ok(fs, 2);
    EXPECT_TRUE(f.has_changes_since_checkpoint());  // nothing written yet
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
    EXPECT_FALSE(f.has_changes_since_checkpoint());
    f.set_hnsw_params(16, 100, 100);  // the same values
    EXPECT_FALSE(f.has_changes_since_checkpoint());
    f.set_hnsw_params(16, 100, 70000);
    EXPECT_TRUE(f.has_changes_since_checkpoint());
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
    EXPECT_FALSE(f.has_changes_since_checkpoint());
    m.logged_upsert(f, "a", {1, 2});
    EXPECT_TRUE(f.has_changes_since_checkpoint());
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
    m.logged_erase(f, "a");
    EXPECT_TRUE(f.has_changes_since_checkpoint());
  }
  KovaFile f = open_ok(fs);
  EXPECT_FALSE(f.has_changes_since_checkpoint());
  ASSERT_EQ(f.pending_wal_entries()->size(), 1u);  // the delete, to be replayed
  EXPECT_TRUE(f.has_changes_since_checkpoint());
  ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
  EXPECT_FALSE(f.has_changes_since_checkpoint());
  f.reset_vector_locations();
  EXPECT_TRUE(f.has_changes_since_checkpoint());
}

// The state before the checkpoint under test: one checkpoint, then synced log entries.
struct Scenario {
  MemoryFileSystem fs;
  std::optional<KovaFile> file;
  Model model;

  Scenario() {
    file.emplace(create_ok(fs, 3));
    model.upsert("a", {1, 2, 3}, {{"x", 1}});
    model.upsert("b", {4, 5, 6});
    model.graph = std::vector<uint8_t>(300, 7);
    EXPECT_TRUE(file->checkpoint_from_snapshot(model.snapshot()).has_value());
    model.logged_upsert(*file, "c", {7, 8, 9}, {{"y", "z"}});
    model.logged_upsert(*file, "a", {0, 0, 1});
    model.logged_erase(*file, "b");
    model.graph = std::vector<uint8_t>(9000, 8);
  }
  Result<void, IoError> checkpoint() { return file->checkpoint_from_snapshot(model.snapshot()); }
  // Drops the handle (the process ends), optionally loses unsynced bytes, and reopens.
  void reopen_and_check(bool power_loss, const std::string& context) {
    file.reset();
    fs.clear_failures();
    if (power_loss) fs.drop_unsynced();
    auto f = KovaFile::open(kPath, fs);
    ASSERT_TRUE(f.has_value()) << context << ": " << f.error().message();
    EXPECT_EQ(recovered_state(*f), model.live()) << context;
  }
};

uint64_t mutations_so_far(const MemoryFileSystem& fs) {
  return fs.calls(FsOp::kWrite) + fs.calls(FsOp::kSync) + fs.calls(FsOp::kTruncate) +
         fs.calls(FsOp::kRename);
}

TEST(CheckpointTest, CrashAtEveryStepReopensToAConsistentState) {
  // Appended to the file, and written into a fresh file renamed over it.
  for (bool fresh : {false, true}) {
    auto start = [&](Scenario& s) {
      if (fresh) s.file->request_fresh_file();
    };
    uint64_t mutations = 0;
    {
      Scenario s;
      start(s);
      const uint64_t before = mutations_so_far(s.fs);
      ASSERT_TRUE(s.checkpoint().has_value());
      mutations = mutations_so_far(s.fs) - before;
    }
    ASSERT_GE(mutations, 8u);
    // The image is durable before the log's cut (its truncation, the marker's write and its
    // sync): a checkpoint that gets that far has succeeded, whatever the cut meets.
    const uint64_t durable = mutations - 3;
    for (uint64_t n = 0; n <= mutations; ++n) {
      for (bool power_loss : {false, true}) {
        const std::string context = "crash after " + std::to_string(n) +
                                    (power_loss ? " with power loss" : " (process killed)") +
                                    (fresh ? " into a fresh file" : "");
        Scenario s;
        start(s);
        s.fs.crash_after(n);
        EXPECT_EQ(s.checkpoint().has_value(), n >= durable) << context;
        // The file ends in a valid footer at every point (nothing was rolled back here).
        EXPECT_TRUE(tail_footer(s.fs).verify()) << context;
        s.reopen_and_check(power_loss, context);
        EXPECT_FALSE(s.fs.exists(KovaFile::fresh_file_path(kData))) << context;
      }
    }
  }
}

// A checkpoint asks before anything points at its new data. Told no, it leaves the data file
// and the log as they were, appended or written into a fresh file alike; a checkpoint that
// fails before then does not ask.
TEST(CheckpointTest, ACheckpointToldNotToCommitLeavesItsFilesAsTheyWere) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh file" : "appended");
    const std::string fresh_path = KovaFile::fresh_file_path(kData);
    Scenario s;
    if (fresh) s.file->request_fresh_file();
    const std::vector<uint8_t> data = *s.fs.contents(kData);
    const std::vector<uint8_t> log = *s.fs.contents(kLog);
    int asked = 0;
    size_t written_when_asked = 0;
    auto refuse = [&] {
      ++asked;
      written_when_asked = s.fs.contents(fresh ? fresh_path : kData)->size();
      return false;
    };
    auto given_up = s.file->checkpoint_from_snapshot(s.model.snapshot(), refuse);
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error().message(), msg::kCheckpointGivenUp);
    EXPECT_EQ(asked, 1);
    EXPECT_GT(written_when_asked, fresh ? 0 : data.size());
    EXPECT_EQ(*s.fs.contents(kData), data);
    EXPECT_EQ(*s.fs.contents(kLog), log);
    EXPECT_FALSE(s.fs.exists(fresh_path));
    // Told yes, the same checkpoint goes through.
    ASSERT_TRUE(s.file->checkpoint_from_snapshot(s.model.snapshot(), [] { return true; }));
    EXPECT_NE(*s.fs.contents(kData), data);
    s.reopen_and_check(/*power_loss=*/true, "after the second checkpoint");
  }
  Scenario s;
  s.fs.fail_after(FsOp::kWrite, 0);
  int asked = 0;
  EXPECT_FALSE(s.file->checkpoint_from_snapshot(s.model.snapshot(), [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 0);
  s.reopen_and_check(/*power_loss=*/true, "after a failed write");
}

TEST(CheckpointTest, InjectedFailuresAtEveryStep) {
  // Each kind of call, with the number of its last calls that come after the image is
  // durable: the log's cut (its truncation, the marker's write and its sync) and the map.
  struct Op {
    FsOp op;
    const char* name;
    uint64_t after_durable;
  };
  const std::vector<Op> ops = {{FsOp::kWrite, "write", 1},
                               {FsOp::kSync, "sync", 1},
                               {FsOp::kTruncate, "truncate", 1},
                               {FsOp::kRead, "read", 0},
                               {FsOp::kMap, "map", 1}};
  for (const auto& [op, name, after_durable] : ops) {
    uint64_t calls = 0;
    {
      Scenario s;
      const uint64_t before = s.fs.calls(op);
      ASSERT_TRUE(s.checkpoint().has_value());
      calls = s.fs.calls(op) - before;
    }
    ASSERT_GE(calls, after_durable);
    for (uint64_t k = 0; k < calls; ++k) {
      const bool durable = k >= calls - after_durable;
      for (bool power_loss : {false, true}) {
        const std::string context =
            std::string(name) + " #" + std::to_string(k) + (power_loss ? " with power loss" : "");
        Scenario s;
        s.fs.fail_after(op, k);
        EXPECT_EQ(s.checkpoint().has_value(), durable) << context;
        // A failed map is kept for the snapshot that needs it.
        EXPECT_EQ(s.file->is_mapped(), durable && op != FsOp::kMap) << context;
        if (op == FsOp::kMap) {
          EXPECT_FALSE(s.file->load_persisted_snapshot().has_value());
        }
        s.reopen_and_check(power_loss, context);
      }
      // The same handle checkpoints fine once the fault is gone.
      Scenario s;
      s.fs.fail_after(op, k);
      EXPECT_EQ(s.checkpoint().has_value(), durable);
      s.fs.clear_failures();
      ASSERT_TRUE(s.checkpoint().has_value()) << name << " #" << k;
      EXPECT_EQ(*s.fs.contents(kLog), exact_marker());
      s.fs.drop_unsynced();
      s.reopen_and_check(true, std::string(name) + " retried");
    }
  }
}

TEST(CheckpointTest, AFailedAppendedCheckpointCutsTheFileBack) {
  // Each step between the first footer written past the end and the durable new footer.
  const std::vector<std::pair<FsOp, uint64_t>> failures = {
      {FsOp::kSync, 0}, {FsOp::kSync, 1}, {FsOp::kWrite, 1}};
  for (const auto& [op, k] : failures) {
    Scenario s;
    const size_t before = s.fs.contents(kData)->size();
    s.fs.fail_after(op, k);
    ASSERT_FALSE(s.checkpoint().has_value()) << k;
    EXPECT_EQ(s.fs.contents(kData)->size(), before) << k;
    EXPECT_TRUE(tail_footer(s.fs).verify()) << k;
  }
}

TEST(CheckpointTest, AFreshFileHasTheLayoutOfANewFilesFirstCheckpoint) {
  Scenario s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.checkpoint().has_value());  // leftovers pile up
  s.file->request_fresh_file();
  EXPECT_TRUE(s.file->has_changes_since_checkpoint());
  ASSERT_TRUE(s.checkpoint().has_value());
  EXPECT_FALSE(s.fs.exists(KovaFile::fresh_file_path(kData)));
  EXPECT_EQ(*s.fs.contents(kLog), exact_marker());

  MemoryFileSystem other;
  KovaFile f = create_ok(other, 3);
  ASSERT_TRUE(f.checkpoint_from_snapshot(s.model.snapshot()).has_value());
  EXPECT_EQ(*s.fs.contents(kData), *other.contents(kData));
  // The handle works on the new file: the next checkpoint appends to it and keeps its vectors.
  s.model.logged_upsert(*s.file, "e", {3, 3, 3});
  ASSERT_TRUE(s.checkpoint().has_value());
  const auto offsets = vector_offsets(s.file->manifest());
  ASSERT_EQ(offsets.size(), 5u);
  EXPECT_EQ(offsets[0], 8192u);
  s.reopen_and_check(true, "after the fresh file");
}

TEST(CheckpointTest, AFileThatWouldDoubleIsWrittenFresh) {
  MemoryFileSystem fs;
  KovaFile f = create_ok(fs, 2);
  Model m;
  m.upsert("a", {1, 1});
  m.graph = std::vector<uint8_t>(700000, 3);
  uint64_t largest = 0;
  uint64_t fresh_size = 0;
  int shrunk = 0;
  for (int i = 0; i < 10; ++i) {
    const uint64_t before = fs.contents(kData)->size();
    ASSERT_TRUE(f.checkpoint_from_snapshot(m.snapshot()).has_value());
    const uint64_t size = fs.contents(kData)->size();
    if (i == 0) fresh_size = size;
    if (size < before) ++shrunk;
    largest = std::max(largest, size);
  }
  // Each checkpoint appends a graph; the file is written fresh before it passes twice the size
  // of what it holds.
  EXPECT_LE(largest, 2 * fresh_size);
  EXPECT_GE(shrunk, 3);
  {
    KovaFile closing = std::move(f);
  }
  f = open_ok(fs);
  EXPECT_EQ(recovered_state(f), m.live());
  EXPECT_EQ(f.load_persisted_snapshot()->hnsw_bytes, m.graph);
}

TEST(CheckpointTest, FailedStepsOfAFreshFileLeaveAFileToCheckpointAgain) {
  // Failed steps leave the handle on a whole file it can checkpoint again.
  for (FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kOpen, FsOp::kLock}) {
    Scenario s;
    s.file->request_fresh_file();
    s.fs.fail_after(op, op == FsOp::kWrite ? 3 : 0);
    EXPECT_FALSE(s.checkpoint().has_value());
    s.fs.clear_failures();
    ASSERT_TRUE(s.checkpoint().has_value());
    s.reopen_and_check(true, "retried");
  }
}

// A fresh file whose name the directory's sync could not make durable may still give way to
// the file it replaced at a power loss, which needs the whole log: the log is emptied only by
// a checkpoint that has synced the directory since, an appended one included.
TEST(CheckpointTest, TheLogWaitsUntilAFreshFilesNameIsDurable) {
  Scenario s;
  s.file->request_fresh_file();
  s.fs.fail_after(FsOp::kSync, 1);  // the fresh file's sync passes, the directory's fails
  ASSERT_FALSE(s.checkpoint().has_value());
  EXPECT_FALSE(s.fs.exists(KovaFile::fresh_file_path(kData)));  // it has the data file's name
  s.model.logged_upsert(*s.file, "late", {4, 4, 4});
  const std::vector<uint8_t> log = *s.fs.contents(kLog);
  // Appended: the data file's two syncs pass, the directory's fails again.
  s.fs.fail_after(FsOp::kSync, 2);
  EXPECT_FALSE(s.checkpoint().has_value());
  EXPECT_EQ(*s.fs.contents(kLog), log);
  s.fs.clear_failures();
  ASSERT_TRUE(s.checkpoint().has_value());
  EXPECT_EQ(*s.fs.contents(kLog), exact_marker());
  s.reopen_and_check(/*power_loss=*/true, "after the directory's sync");
}

TEST(CheckpointTest, HelperFunctions) {
  EXPECT_EQ(KovaFile::data_end({}), std::nullopt);
  EXPECT_EQ(KovaFile::data_end({{8192, 16, NodeKind::kVector},
                                {40960, 100, NodeKind::kGraph},
                                {90000, 5, NodeKind::kReserved2},
                                {16384, 16, NodeKind::kVector}}),
            41060u);
  EXPECT_EQ(KovaFile::slot_to_id_map({{"a", 3}, {"b", 0}}),
            (std::map<uint32_t, std::string>{{0, "b"}, {3, "a"}}));
}

}  // namespace
}  // namespace kovadb::kova
