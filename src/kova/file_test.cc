/*
 * Checks how a KovaFile is created, locked, opened, logged to and read back, comparing bytes,
 * error kinds and messages. The tests of creation and locking use real files in a temporary
 * directory; the fixture tests run on a MemoryFileSystem, which can set raw contents, inject
 * failures and drop unsynced data. Unusual files come either from editing a freshly created empty
 * file or from write_db, which lays out header, blobs and manifest block by hand. A live handle
 * holds the file's lock, so inner scopes and temporaries close one handle before the next is
 * opened.
 */
#include "src/kova/file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"

namespace kovadb::kova {
namespace {

// Turns pairs of hex digits into bytes, so "1100" gives 0x11, 0x00. The bound is written as i + 1
// < size so that an empty string cannot underflow; an odd last digit is dropped.
std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// vector, so callers compare contents or size to notice it.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Requires a failed open or create with exactly this kind and message. The ASSERT comes first
// because error() has a meaning only without a value; it leaves this helper alone, and the calling
// test goes on.
void expect_io_error(const Result<KovaFile, IoError>& r, IoErrorKind kind, const std::string& msg,
                     const std::string& context = "") {
  ASSERT_FALSE(r.has_value()) << context;
  EXPECT_EQ(r.error().kind(), kind) << context;
  EXPECT_EQ(r.error().message(), msg) << context;
}

// Lays out a data file by hand: a header, blobs at given offsets, and a manifest block and
// footer at `manifest_at`.
struct Blob {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// Encodes floats as the little-endian bytes a vector blob holds, four per value: three floats give
// the 12-byte length used in the node locations below.
std::vector<uint8_t> vector_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) append_le<float>(out, v);
  return out;
}

// Blobs go to their offsets unchecked against the manifest, so a test can describe ranges that do
// not match them. The caller must pick a manifest_at beyond the last blob, or the manifest block
// overwrites it.
void write_db(MemoryFileSystem& fs, const std::string& kova_path, const KovaHeader& header,
              const std::vector<Blob>& blobs, const KovaManifest& manifest, uint64_t manifest_at) {
  auto file = fs.open(kova_path, OpenMode::kCreateTruncate).value();
  ASSERT_TRUE(file->write_at(0, header.to_bytes()).has_value());
  for (const Blob& b : blobs) ASSERT_TRUE(file->write_at(b.offset, b.bytes).has_value());
  auto end = write_manifest_block(*file, manifest_at, manifest);
  ASSERT_TRUE(end.has_value());
  // The footer is looked for at the end of the file, so whatever a longer earlier file left behind
  // it must be cut off. This matters where one test writes several files to the same path.
  ASSERT_TRUE(file->truncate(*end).has_value());
  ASSERT_TRUE(file->sync().has_value());
}

// Only an exact, lower-case ".kova" at the very end counts as the suffix. It is then kept for the
// data path and replaced for the log path; other names get the suffix appended, even when a
// directory or the middle of the name contains ".kova".
TEST(KovaFilePathTest, DataAndLogPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db", "db.kova"},
      {"db.kova", "db.kova"},
      {"db.txt", "db.txt.kova"},
      {"db.KOVA", "db.KOVA.kova"},
      {"db.kovax", "db.kovax.kova"},
      {"dir.kova/db", "dir.kova/db.kova"},
      {"/a/b.kova", "/a/b.kova"},
      {"a.kova.bak", "a.kova.bak.kova"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(KovaFile::compute_kova_path(in), out) << in;
  EXPECT_EQ(KovaFile::compute_wal_path("db"), "db.wal");
  EXPECT_EQ(KovaFile::compute_wal_path("db.kova"), "db.wal");
  EXPECT_EQ(KovaFile::compute_wal_path("dir.kova/db"), "dir.kova/db.wal");
  EXPECT_EQ(KovaFile::compute_wal_path("db.KOVA"), "db.KOVA.wal");
  EXPECT_EQ(KovaFile::compute_wal_path("db.txt"), "db.txt.wal");
}

TEST(KovaFileTest, CreateWritesTheExactEmptyFile) {
  testing::TempDir dir;
  const std::string base = dir.file("db").string();
  {
    // The new handle's config lists the dimensions, but the manifest on disk is the empty one.
    // After reopening, config() is therefore empty and 128 comes from the header instead.
    auto kf = KovaFile::create(base, 128);
    ASSERT_TRUE(kf.has_value()) << kf.error().message();
    EXPECT_FALSE(kf->is_mapped());
    EXPECT_EQ(kf->dimensions(), 128u);
    EXPECT_EQ(kf->config(), (std::map<std::string, uint64_t>{{"dimensions", 128}}));
  }
  // These 48 bytes are the header's used part: the magic, version 1, dimensions 0x80 = 128, then
  // 16, 100 and 100 for the three hnsw settings. The rest of the 4096-byte block is zero.
  std::vector<uint8_t> expected =
      hex("4b4f56410100000080000000000000000000000000000000"
          "100000006400000064000000000000000000000000000000");
  expected.resize(4096, 0);
  // The block starts at 4096: 8 bytes of length and CRC, 17 of manifest up to 4121, 64 of footer
  // up to 4185. The manifest's 08 announces an 8-byte empty slot set. The footer holds 0x1000 =
  // 4096, where the block starts, and 0x1019 = 4121, where the manifest ends.
  const auto tail =
      hex("11000000"
          "8652b9d3"                            // manifest header: 17 bytes, CRC
          "000000083a300000000000000000000000"  // the empty manifest
          "02b0ed0d01000000001000000000000019100000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000005d0274f3");
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(expected.size(), 4185u);
  EXPECT_EQ(read_file(base + ".kova"), expected);
  EXPECT_TRUE(std::filesystem::exists(base + ".wal"));
  EXPECT_EQ(std::filesystem::file_size(base + ".wal"), 0u);

  // Opening works only because the block above has closed the creating handle and so released the
  // lock.
  auto kf = KovaFile::open(base);
  ASSERT_TRUE(kf.has_value()) << kf.error().message();
  EXPECT_TRUE(kf->is_mapped());
  EXPECT_EQ(kf->dimensions(), 128u);
  EXPECT_EQ(kf->count(), 0u);
  EXPECT_EQ(kf->hnsw_m(), 16u);
  EXPECT_EQ(kf->hnsw_ef_construction(), 100u);
  EXPECT_EQ(kf->hnsw_ef_search(), 100u);
  EXPECT_EQ(kf->metric(), kMetricL2);
  EXPECT_EQ(kf->quantization_mode(), kQuantizationNone);
  EXPECT_EQ(kf->version(), 1u);
  EXPECT_TRUE(kf->config().empty());
  EXPECT_TRUE(kf->manifest().node_locations.empty());
  EXPECT_FALSE(kf->stored_graph().has_value());
}

// A process killed while creating a data file can leave a prefix of the creation write (cut
// at a page boundary). Such a file is created anew; a short file that is not ours is kept.
TEST(KovaFileTest, CreationCutShortIsCreatedAnewAndOtherShortFilesAreKept) {
  testing::TempDir dir;
  // Holds the bytes of a complete file with 8 dimensions, from which the header-only case is cut.
  // The retry below asks for 3, so finding 3 proves that the old header page was replaced.
  std::vector<uint8_t> image;
  {
    const std::string base = dir.file("whole").string();
    ASSERT_TRUE(KovaFile::create(base, 8).has_value());
    image = read_file(base + ".kova");
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"the header page", {image.begin(), image.begin() + kHeaderBytes}, true},
      {"two bytes of the magic", {'K', 'O'}, true},
      {"a short file of another program", {'h', 'e', 'l', 'l', 'o'}, false},
  };
  for (const Case& c : cases) {
    const std::string base = dir.file(c.name).string();
    {
      // The stream's own scope flushes and closes the file before KovaFile looks at it.
      std::ofstream out(base + ".kova", std::ios::binary);
      out.write(reinterpret_cast<const char*>(c.bytes.data()),
                static_cast<std::streamsize>(c.bytes.size()));
    }
    // A leftover of a cut creation counts as no data file, which is what lets create go ahead on
    // it. Five bytes that do not match the magic count as a file already there.
    EXPECT_EQ(KovaFile::data_file_exists(base, posix_file_system()), !c.ours) << c.name;
    if (c.ours) {
      ASSERT_TRUE(KovaFile::create(base, 3).has_value()) << c.name;
      auto kf = KovaFile::open(base);
      ASSERT_TRUE(kf.has_value()) << c.name << ": " << kf.error().message();
      EXPECT_EQ(kf->dimensions(), 3u) << c.name;
    } else {
      EXPECT_EQ(read_file(base + ".kova"), c.bytes) << c.name;
      expect_io_error(KovaFile::open(base), IoErrorKind::kInvalidData, std::string(msg::kBadFooter),
                      c.name);
    }
  }
}

TEST(KovaFileTest, LockKeepsOutASecondHandleInThisAndAnotherProcess) {
  testing::TempDir dir;
  const std::string base = dir.file("db").string();
  // An optional, so that the test can destroy the handle, and with it the lock, at a chosen point.
  std::optional<KovaFile> first(KovaFile::create(base, 4).value());
  const std::string locked = "Database is locked by another process";
  expect_io_error(KovaFile::open(base), IoErrorKind::kWouldBlock, locked);
  expect_io_error(KovaFile::create(base, 4), IoErrorKind::kWouldBlock, locked);
  // The refused create must take the lock before it truncates; otherwise the open database would
  // be emptied by a call that reports failure.
  EXPECT_EQ(read_file(base + ".kova").size(), 4185u);  // the refused create wiped nothing

  // Opens the database in a forked child and reports through the exit code: 0 opened, 1 refused
  // with the lock message, 2 failed otherwise, -1 when the child did not exit normally.
  auto child_opens = [&]() -> int {
    pid_t pid = fork();
    if (pid == 0) {
      auto kf = KovaFile::open(base);
      // _exit skips the destructors and exit handlers copied from the parent, so the child neither
      // cleans up the parent's objects nor runs on through the rest of the test. A lock it took
      // ends with the process.
      if (kf.has_value()) _exit(0);
      _exit(kf.error().message() == locked ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_opens(), 1);

  first.reset();  // closing releases the lock
  EXPECT_EQ(child_opens(), 0);
  auto again = KovaFile::open(base);
  EXPECT_TRUE(again.has_value());
}

// align rounds up and leaves exact multiples alone, so 8192 stays 8192 while 8193 becomes 16384.
TEST(SegmentWriterTest, BlobsStartOnTheNext8192Boundary) {
  EXPECT_EQ(SegmentWriter::align(0), 0u);
  EXPECT_EQ(SegmentWriter::align(1), 8192u);
  EXPECT_EQ(SegmentWriter::align(8192), 8192u);
  EXPECT_EQ(SegmentWriter::align(8193), 16384u);

  MemoryFileSystem fs;
  auto file = fs.open("/f", OpenMode::kCreate).value();
  ASSERT_TRUE(file->write_at(0, std::vector<uint8_t>(4185, 1)).has_value());
  // The writer starts from the given position, 4096, and not from the end of the file at 4185.
  // Rounded up, the first blob lands at 8192 and ends at 8195, which pushes the next one to 16384.
  SegmentWriter writer(*file, 4096);
  auto loc = writer.write_aligned(std::vector<uint8_t>{7, 7, 7});
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(*loc, (NodeLocation{8192, 3, NodeKind::kGraph}));
  EXPECT_EQ(writer.position(), 8195u);
  auto next = writer.write_aligned(std::vector<uint8_t>{8});
  EXPECT_EQ(next->offset, 16384u);
  const auto bytes = *fs.contents("/f");
  ASSERT_EQ(bytes.size(), 16385u);
  EXPECT_EQ(bytes[4184], 1);  // older bytes before the boundary stay
  EXPECT_EQ(bytes[4185], 0);  // the gap beyond the old end reads as zeros
  EXPECT_EQ(bytes[8192], 7);
}

// --- opening damaged files ---

class KovaFileMemTest : public ::testing::Test {
 protected:
  const std::string base_ = "/db";
  const std::string kova_ = "/db.kova";
  MemoryFileSystem fs_;

  // Returns the bytes of a new, empty three-dimensional database. The inner scope closes the
  // handle first, so that later opens find the lock free. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::vector<uint8_t> created_bytes() {
    {
      auto kf = KovaFile::create(base_, 3, fs_);
      EXPECT_TRUE(kf.has_value());
    }
    return *fs_.contents(kova_);
  }
  // Replaces only the data file and leaves the log as it is. The returned handle must be gone
  // before the next open of the same path.
  Result<KovaFile, IoError> open_bytes(const std::vector<uint8_t>& bytes) {
    fs_.set_contents(kova_, bytes);
    return KovaFile::open(base_, fs_);
  }
};

// Rewrites the footer at the end of `bytes` with another manifest offset and a valid CRC.
std::vector<uint8_t> with_manifest_offset(std::vector<uint8_t> bytes, uint64_t offset) {
  // The footer is the last 64 bytes, so the input must be at least that long. Its recorded
  // manifest end stays correct and its CRC matches, which lets a wrong offset get past the footer
  // check and reach the offset checks.
  const uint64_t footer_at = bytes.size() - kFooterBytes;
  const auto footer = KovaFooter::make(offset, footer_at).to_bytes();
  std::copy(footer.begin(), footer.end(), bytes.begin() + footer_at);
  return bytes;
}

// Each case breaks one thing in a 4185-byte file with the manifest header at 4096, the manifest at
// 4104 and the footer at 4121. The expected messages show which check stops the open, so they also
// pin the order of the checks.
TEST_F(KovaFileMemTest, CorruptionTable) {
  const std::vector<uint8_t> good = created_bytes();
  ASSERT_EQ(good.size(), 4185u);
  // Works on a copy of the good file, so the cases do not build on one another.
  auto edit = [&](auto f) {
    auto b = good;
    f(b);
    return b;
  };
  // A manifest that decodes wrongly but carries a matching CRC.
  auto undecodable = edit([](std::vector<uint8_t>& b) {
    // Byte 0 of the manifest is the location count and byte 1 the tag, which may be 0 or 1. The
    // CRC has to be recomputed after this edit, or the open would stop at the mismatch and never
    // reach the decoder.
    b[4104 + 1] = 2;  // the reserved field's tag
    store_le<uint32_t>(b.data() + 4100, crc32(b.data() + 4104, 17));
  });
  const std::string footer =
      "Invalid or missing KovaFooter. Legacy V1 files are no longer supported.";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // 4160 is 4096 + 64, the size of a header and a footer alone. Offset UINT64_MAX - 7 plus the
  // 8-byte manifest header wraps to 0, and 4178 + 8 = 4186 is one byte past the end. Length 1000
  // reaches beyond the file, whereas 18 still fits by taking in the footer's first byte, so only
  // the CRC can catch it.
  const std::vector<Case> cases = {
      {"4159 bytes", edit([](auto& b) { b.resize(4159); }), footer},
      {"4160 bytes", edit([](auto& b) { b.resize(4160); }), footer},
      {"altered CRC", edit([](auto& b) { b.back() ^= 1; }), footer},
      {"altered magic", edit([](auto& b) { b[4121] ^= 0x80; }), footer},
      {"altered offset", edit([](auto& b) { b[4121 + 9] ^= 1; }), footer},
      {"extra byte after footer", edit([](auto& b) { b.push_back(0); }), footer},
      {"bad header magic", edit([](auto& b) { b[0] = 'X'; }), "Invalid magic bytes"},
      {"offset overflow", with_manifest_offset(good, UINT64_MAX - 7), "Manifest offset overflow"},
      {"offset past the end", with_manifest_offset(good, 4185), "Manifest header out of bounds"},
      {"header cut by the end", with_manifest_offset(good, 4178), "Manifest header out of bounds"},
      {"length past the end", edit([](auto& b) { store_le<uint32_t>(b.data() + 4096, 1000); }),
       "Manifest data out of bounds"},
      {"length disagrees", edit([](auto& b) { store_le<uint32_t>(b.data() + 4096, 18); }),
       "Manifest CRC mismatch - data may be corrupted"},
      {"manifest byte changed", edit([](auto& b) { b[4104 + 2] = 7; }),
       "Manifest CRC mismatch - data may be corrupted"},
      {"undecodable manifest", undecodable, "Failed to decode manifest: invalid option tag 2"},
  };
  for (const auto& c : cases)
    expect_io_error(open_bytes(c.bytes), IoErrorKind::kInvalidData, c.error, c.name);
  // The handle of every failed open was released: the good file opens again.
  EXPECT_TRUE(open_bytes(good).has_value());
}

// Configuration values are 64 bits wide and are cut to the field they fill: metric 258 keeps its
// low byte 2, 0x100 keeps 0, and dimensions 2^32 + 5 becomes 5. The count keeps its full width.
// config() still returns the values uncut.
TEST_F(KovaFileMemTest, ManifestConfigOverridesTheHeader) {
  struct Case {
    uint64_t metric;
    uint8_t expected;
  };
  for (Case c : {Case{258, kMetricNegativeInnerProduct}, Case{7, kMetricL2}, Case{1, kMetricCosine},
                 Case{0x100, kMetricL2}}) {
    KovaHeader header;
    // Header values differ from the configured ones so that each source can be told apart. With a
    // cosine header, metric 7 must still give L2: an unknown configured value does not fall back
    // to the header.
    header.dimensions = 9;
    header.metric = kMetricCosine;
    header.quantization_mode = kQuantizationScalar8;
    KovaManifest m;
    m.config = {{"metric", c.metric},
                {"count", (uint64_t{1} << 40) + 3},
                {"dimensions", (uint64_t{1} << 32) + 5},
                {"hnsw_m", 8},
                {"hnsw_ef_construction", 40},
                {"hnsw_ef_search", 50},
                {"quantization", 0}};
    write_db(fs_, kova_, header, {}, m, kHeaderBytes);
    auto kf = KovaFile::open(base_, fs_);
    ASSERT_TRUE(kf.has_value()) << kf.error().message();
    EXPECT_EQ(kf->metric(), c.expected) << c.metric;
    EXPECT_EQ(kf->count(), (uint64_t{1} << 40) + 3);
    EXPECT_EQ(kf->dimensions(), 5u);
    EXPECT_EQ(kf->hnsw_m(), 8u);
    EXPECT_EQ(kf->hnsw_ef_construction(), 40u);
    EXPECT_EQ(kf->hnsw_ef_search(), 50u);
    EXPECT_EQ(kf->quantization_mode(), kQuantizationScalar8);  // always the header's
    EXPECT_EQ(kf->config(), m.config);
  }
  // Missing keys leave the header's values.
  KovaHeader header;
  header.hnsw_m = 32;
  header.metric = kMetricCosine;
  write_db(fs_, kova_, header, {}, KovaManifest(), kHeaderBytes);
  auto kf = KovaFile::open(base_, fs_);
  ASSERT_TRUE(kf.has_value());
  EXPECT_EQ(kf->hnsw_m(), 32u);
  EXPECT_EQ(kf->metric(), kMetricCosine);
}

// The file is still 4185 bytes long, so the settings are kept in the header and add nothing to the
// manifest. 70000 does not fit 16 bits and shows that the search setting keeps its wider range.
TEST_F(KovaFileMemTest, CreateWithAHeaderKeepsItsSettings) {
  KovaHeader header;
  header.dimensions = 5;
  header.metric = kMetricCosine;
  header.hnsw_m = 32;
  header.hnsw_ef_construction = 200;
  header.hnsw_ef_search = 70000;
  {
    auto kf = KovaFile::create(base_, header, fs_);
    ASSERT_TRUE(kf.has_value());
    EXPECT_EQ(kf->metric(), kMetricCosine);
    EXPECT_EQ(kf->hnsw_ef_search(), 70000u);
  }
  EXPECT_EQ(fs_.contents(kova_)->size(), 4185u);
  auto kf = KovaFile::open(base_, fs_);
  ASSERT_TRUE(kf.has_value());
  EXPECT_EQ(kf->dimensions(), 5u);
  EXPECT_EQ(kf->metric(), kMetricCosine);
  EXPECT_EQ(kf->hnsw_m(), 32u);
  EXPECT_EQ(kf->hnsw_ef_construction(), 200u);
  EXPECT_EQ(kf->hnsw_ef_search(), 70000u);
}

// Creation with 0 dimensions leaves the number to be set later by put_config. Each setter updates
// both the value the handle reports and the configuration map, where scalar quantization is stored
// as 1.
TEST_F(KovaFileMemTest, ConfigSetters) {
  auto kf = KovaFile::create(base_, 0, fs_).value();
  kf.put_config(64);
  kf.put_quantization_mode();
  EXPECT_EQ(kf.dimensions(), 64u);
  EXPECT_EQ(kf.quantization_mode(), kQuantizationScalar8);
  EXPECT_EQ(kf.config(),
            (std::map<std::string, uint64_t>{{"dimensions", 64}, {"quantization", 1}}));
}

// The log is still empty after the first insert. The delete then syncs, and the earlier insert
// goes to the log ahead of it, so the order of the changes survives.
TEST_F(KovaFileMemTest, DeletesSyncTheLogAndInsertsStayBuffered) {
  {
    auto kf = KovaFile::create(base_, 2, fs_).value();
    const float v[2] = {1, 2};
    const std::string meta = R"({"k":"v"})";
    ASSERT_TRUE(kf.wal_append_insert(
                      "a", v, ByteSpan(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()))
                    .has_value());
    EXPECT_EQ(fs_.contents("/db.wal")->size(), 0u);
    EXPECT_TRUE(kf.wal_delete("b").value());
    ASSERT_TRUE(kf.wal_append_insert("c", v, {}).has_value());
    // Committing a single write does not sync here: "c" is gone once unsynced data is dropped, and
    // closing the handle afterwards does not bring it back.
    ASSERT_TRUE(kf.commit_log(LoggedChange::kSingleWrite).has_value());
    fs_.drop_unsynced();  // loses "c" only
  }
  auto kf = KovaFile::open(base_, fs_).value();
  auto entries = kf.pending_wal_entries();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  auto insert = parse_wal_insert((*entries)[0].payload);
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(insert->id, "a");
  EXPECT_EQ(insert->vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(std::string(insert->metadata->begin(), insert->metadata->end()), R"({"k":"v"})");
  EXPECT_EQ((*entries)[1].type, WalEntryType::kDeleteNode);
  EXPECT_EQ(parse_wal_delete((*entries)[1].payload).value(), "b");
}

TEST_F(KovaFileMemTest, FailuresReleaseTheLock) {
  // With a count of 0 the very next sync fails, and only that one: the create that follows
  // succeeds on the same path, so the failed one kept neither the lock nor a file that blocks it.
  fs_.fail_after(FsOp::kSync, 0);
  auto failed = KovaFile::create(base_, 2, fs_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_errno(), EIO);
  ASSERT_TRUE(KovaFile::create(base_, 2, fs_).has_value());

  fs_.fail_after(FsOp::kMap, 0);
  ASSERT_FALSE(KovaFile::open(base_, fs_).has_value());
  ASSERT_TRUE(KovaFile::open(base_, fs_).has_value());

  // A log that announces an absurd payload ends there; the file opens.
  std::vector<uint8_t> bad_log(20, 0);
  bad_log[0] = 1;
  store_le<uint32_t>(bad_log.data() + 12, 104857601);
  fs_.set_contents("/db.wal", bad_log);
  ASSERT_TRUE(KovaFile::open(base_, fs_).has_value());
  EXPECT_EQ(fs_.contents("/db.wal")->size(), 0u);
}

// --- snapshot loading ---

TEST_F(KovaFileMemTest, SnapshotOfANewFileIsEmpty) {
  auto kf = KovaFile::create(base_, 7, fs_).value();
  auto snap = kf.load_persisted_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->vectors.empty());
  EXPECT_TRUE(snap->deleted.empty());
  EXPECT_FALSE(snap->hnsw_bytes.has_value());
  EXPECT_FALSE(snap->metadata_index_bytes.has_value());
  EXPECT_TRUE(snap->id_to_slot.empty());
  EXPECT_TRUE(snap->metadata.empty());
  EXPECT_EQ(snap->dimensions, 7u);
}

TEST_F(KovaFileMemTest, SnapshotReadsVectorsGraphAndMetadata) {
  KovaHeader header;
  header.dimensions = 3;
  const std::vector<uint8_t> graph = {9, 8, 7, 6, 5};
  const std::vector<Blob> blobs = {
      {8192, vector_bytes({1, 2, 3})},
      {16384, vector_bytes({4, 5})},        // shorter than the dimension
      {24576, vector_bytes({6, 7, 8, 9})},  // longer: cut to the dimension
      {32768, graph},
  };
  KovaManifest m;
  // A vector's slot is its index in this list, with other kinds counted too, so seven locations
  // give slots 0 to 6, and slots 3 to 5 hold no vector. The last range wraps, since UINT64_MAX - 2
  // + 12 is 9. The graph is taken from the first graph location that lies inside the file.
  m.node_locations = {
      {8192, 12, NodeKind::kVector},
      {16384, 8, NodeKind::kVector},
      {24576, 16, NodeKind::kVector},
      {1 << 20, 5, NodeKind::kGraph},  // outside the file: skipped
      {32768, 5, NodeKind::kGraph},
      {8192, 12, NodeKind::kReserved3},         // another kind: extends nothing
      {UINT64_MAX - 2, 12, NodeKind::kVector},  // range overflows: an absent slot 6
  };
  // Given out of order; the snapshot returns the deleted slots in ascending order.
  m.deleted = SlotSet::from_values(std::vector<uint32_t>{2, 1});
  m.id_to_slot = {{"x", 0}, {"y", 6}};
  // White space around a JSON value is accepted, but text after it, as in slot 1, is not. Slots
  // whose text does not parse are left out of the snapshot without failing it, so two of the four
  // remain.
  m.slot_metadata = {{0, "{\"a\":1}\n"}, {1, "{} x"}, {2, "not json"}, {6, " [1,2] \t\r\n"}};
  m.metadata_index = std::vector<uint8_t>{4, 2};
  write_db(fs_, kova_, header, blobs, m, 40960);

  auto kf = KovaFile::open(base_, fs_);
  ASSERT_TRUE(kf.has_value()) << kf.error().message();
  auto snap = kf->load_persisted_snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->vectors.size(), 7u);
  EXPECT_EQ(snap->vectors[0], (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(snap->vectors[1], (std::vector<float>{4, 5}));
  EXPECT_EQ(snap->vectors[2], (std::vector<float>{6, 7, 8}));
  for (size_t i = 3; i < 7; ++i) EXPECT_FALSE(snap->vectors[i].has_value()) << i;
  EXPECT_EQ(snap->hnsw_bytes, graph);
  ASSERT_TRUE(kf->stored_graph().has_value());
  EXPECT_EQ(std::vector<uint8_t>(kf->stored_graph()->begin(), kf->stored_graph()->end()), graph);
  EXPECT_EQ(snap->deleted, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(snap->id_to_slot, m.id_to_slot);
  EXPECT_EQ(snap->metadata_index_bytes, m.metadata_index);
  EXPECT_EQ(snap->dimensions, 3u);
  ASSERT_EQ(snap->metadata.size(), 2u);
  EXPECT_EQ(snap->metadata.at(0).dump(), R"({"a":1})");
  EXPECT_EQ(snap->metadata.at(6).dump(), "[1,2]");
}

// Damages a small but complete file 600 times, in turn by a flipped byte, a byte in the manifest
// block or footer, and a cut. An open may be refused, but one that succeeds must also deliver a
// snapshot.
TEST_F(KovaFileMemTest, RandomDamageNeverCrashes) {
  KovaHeader header;
  header.dimensions = 2;
  KovaManifest m;
  m.node_locations = {
      {8192, 8, NodeKind::kVector}, {16384, 8, NodeKind::kVector}, {24576, 4, NodeKind::kGraph}};
  m.deleted = SlotSet::from_values(std::vector<uint32_t>{1});
  m.id_to_slot = {{"a", 0}};
  m.slot_to_id = {{0, "a"}};
  m.slot_metadata = {{0, R"({"n":[1,{"m":null}]})"}};
  m.metadata_index = std::vector<uint8_t>(30, 1);
  m.config = {{"dimensions", 2}, {"count", 1}};
  write_db(fs_, kova_, header,
           {{8192, vector_bytes({1, 2})}, {16384, vector_bytes({3, 4})}, {24576, {1, 2, 3, 4}}}, m,
           32768);
  const std::vector<uint8_t> good = *fs_.contents(kova_);
  const size_t manifest_at = 32768;
  // The fixed seed repeats the same damage in each run, so a failing round can be reproduced.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 600; ++round) {
    std::vector<uint8_t> b = good;
    switch (round % 3) {
      case 0:  // anywhere
        // XOR with 1 to 255 always changes the byte; XOR with 0 would leave the file whole.
        b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // in the manifest block or footer
        b[manifest_at + rng() % (b.size() - manifest_at)] = static_cast<uint8_t>(rng());
        break;
      default:
        // The new length runs from 0 to one less than the old, so the file always loses at least
        // its last byte.
        b.resize(rng() % b.size());
    }
    auto kf = open_bytes(b);
    // Damage in a blob lies outside the manifest and footer CRCs, so such a file can open and goes
    // on to the snapshot.
    if (!kf.has_value()) continue;
    auto snap = kf->load_persisted_snapshot();
    EXPECT_TRUE(snap.has_value());
  }
}

}  // namespace
}  // namespace kovadb::kova
