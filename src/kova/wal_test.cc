/*
 * Checks a write-ahead log against its stored bytes, and the parsers that turn its payloads back
 * into records. Most log tests prepare file contents in an in-memory file system, either through
 * the log itself or with raw_entry, then open the log and compare the pending entries as short
 * tags such as "I:1". Many then append, close and open again, because a wrong cut at opening shows
 * only when a later entry fails to replay. A log is closed by leaving its scope, which writes out
 * its buffer, so the order of scopes, syncs and injected failures matters. The parser tests work
 * on payload bytes alone, without a log.
 */
#include "src/kova/wal.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"

namespace kovadb::kova {
namespace {

const std::string kLog = "/db.wal";

// One stored entry, laid out by hand.
std::vector<uint8_t> raw_entry(uint8_t type, uint64_t seq, const std::vector<uint8_t>& payload,
                               std::optional<uint32_t> crc = std::nullopt,
                               std::optional<uint32_t> length = std::nullopt) {
  // The 20-byte header is the type byte, three zero bytes, then sequence, length and CRC in
  // little-endian order. The CRC covers the payload only, so a changed type, sequence or length
  // does not show up as a CRC mismatch. The two overrides change what the header claims and leave
  // the payload bytes as given.
  std::vector<uint8_t> out = {type, 0, 0, 0};
  append_le<uint64_t>(out, seq);
  append_le<uint32_t>(out, length.value_or(static_cast<uint32_t>(payload.size())));
  append_le<uint32_t>(out, crc.value_or(crc32(payload)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives id length, id, text byte, dimension, two floats and a zero metadata length. For a
// one-letter id that is 4 + 1 + 1 + 4 + 8 + 4 = 22 bytes.
std::vector<uint8_t> insert_payload(const std::string& id) {
  const float v[2] = {1.0f, 2.0f};
  return WalEntry::insert_node(id, v, {}).payload;
}

std::vector<uint8_t> delete_payload(const std::string& id) {
  return WalEntry::delete_node(id).payload;
}

// Opening also repairs the end of the file, so a test that looks at the contents after this call
// sees the log already cut. The caller owns the returned log and must let it go out of scope
// before it relies on buffered entries being in the file.
Wal open_ok(MemoryFileSystem& fs) {
  auto wal = Wal::open(fs, kLog);
  EXPECT_TRUE(wal.has_value()) << wal.error().message();
  return std::move(wal).value();
}

// Reduces pending entries to a type letter and an id, in log order, so that one comparison covers
// type, order and content. An entry that is neither an insert nor a delete gets "?:", and an id
// that does not parse becomes "<bad>" instead of stopping the test.
std::vector<std::string> pending_ids(Wal& wal) {
  auto entries = wal.read_pending_entries();
  EXPECT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    std::string tag = e.type == WalEntryType::kInsertNode   ? "I:"
                      : e.type == WalEntryType::kDeleteNode ? "D:"
                                                            : "?:";
    auto id = parse_wal_delete(e.payload);  // both payloads start with the id
    ids.push_back(tag + (id ? *id : "<bad>"));
  }
  return ids;
}

// Pins the on-disk format byte by byte. A change to field order, width or byte order fails here,
// even if writer and reader were changed together and still agreed with each other.
TEST(WalTest, InsertEntryBytesAreExact) {
  MemoryFileSystem fs;
  {
    Wal wal = open_ok(fs);
    EXPECT_EQ(wal.next_sequence(), 0u);  // empty log
    const float v[2] = {1.0f, 2.0f};
    WalEntry e = WalEntry::insert_node("a", v, {});
    EXPECT_EQ(e.length, 22u);
    EXPECT_EQ(e.sequence, 0u);
    ASSERT_TRUE(wal.append(e).has_value());
    ASSERT_TRUE(wal.sync().has_value());
  }
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x00, 0x00,                          // type InsertNode, zeros
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence 0
      0x16, 0x00, 0x00, 0x00,                          // payload length 22
      0xfa, 0x1b, 0xe0, 0xf8,                          // CRC-32 0xf8e01bfa
      0x01, 0x00, 0x00, 0x00, 'a',                     // id
      0x01,                                            // text byte: text kept
      0x02, 0x00, 0x00, 0x00,                          // dimension
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40,  // 1.0f, 2.0f
      0x00, 0x00, 0x00, 0x00,                          // no metadata
  };
  EXPECT_EQ(fs.contents(kLog), expected);
  EXPECT_EQ(expected.size(), 42u);
}

// Numbers are given out by append, not by the entry's constructor: equal delete entries get 0, 1
// and 2, and after reopening the next one gets 3.
TEST(WalTest, CheckpointMarkerAndSequenceNumbers) {
  MemoryFileSystem fs;
  {
    Wal wal = open_ok(fs);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wal.append(WalEntry::delete_node("x")).has_value());
    EXPECT_EQ(wal.next_sequence(), 3u);
    EXPECT_EQ(wal.entry_count(), 3u);
  }
  {
    Wal wal = open_ok(fs);
    EXPECT_EQ(wal.next_sequence(), 3u);
    EXPECT_EQ(wal.entry_count(), 3u);
    ASSERT_TRUE(wal.append(WalEntry::delete_node("y")).has_value());
    // The entry just appended has not been synced, yet it is returned with the three from the
    // file.
    auto entries = wal.read_pending_entries();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ((*entries)[i].sequence, i);

    // What a checkpoint does to the log.
    ASSERT_TRUE(wal.truncate().has_value());
    // Truncating restarts the numbering, so the marker that follows is stored with sequence 0.
    EXPECT_EQ(wal.next_sequence(), 0u);
    ASSERT_TRUE(wal.append(WalEntry::checkpoint()).has_value());
    ASSERT_TRUE(wal.sync().has_value());
  }
  // The whole file is now one 20-byte header: a marker has no payload, so its length is 0 and its
  // CRC is that of no bytes.
  EXPECT_EQ(fs.contents(kLog), raw_entry(100, 0, {}));
  Wal wal = open_ok(fs);
  EXPECT_EQ(wal.next_sequence(), 1u);
  EXPECT_EQ(wal.entry_count(), 1u);
  // The marker counts as an entry and uses up a sequence number, but it is never pending itself.
  EXPECT_TRUE(pending_ids(wal).empty());
}

// A payload one byte over the limit must be refused before the log changes. The sequence number
// stays 0, and the sync that follows writes nothing, which shows that no header was left in the
// buffer.
TEST(WalTest, AppendRefusesPayloadNoReaderWouldAccept) {
  MemoryFileSystem fs;
  Wal wal = open_ok(fs);
  WalEntry e;
  e.type = WalEntryType::kInsertNode;
  e.payload.resize(kMaxWalPayloadBytes + 1);
  auto r = wal.append(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(wal.next_sequence(), 0u);
  ASSERT_TRUE(wal.sync().has_value());
  EXPECT_EQ(fs.contents(kLog)->size(), 0u);
}

TEST(WalTest, DamagedHeadersEndTheLogWithoutHidingWhatCameBefore) {
  // A damaged header between two inserts: what replay returns, and whether the log ends there
  // (then opening cuts it, so that the next append follows "1" and is replayed).
  auto I = [](const std::string& id) { return raw_entry(1, 0, insert_payload(id)); };
  std::vector<uint8_t> gap_marker = raw_entry(100, 0, {});
  // Index 2 is one of the three bytes between type and sequence. With one of them set the entry no
  // longer counts as a marker, so the insert before it stays pending.
  gap_marker[2] = 0x10;
  struct Case {
    const char* name;
    std::vector<uint8_t> middle;
    std::vector<std::string> expected;
    // True when the reader cannot tell where the next entry starts, so everything from the damaged
    // header on is lost, including the insert "2".
    bool ends;
  };
  // The length decides between skipping and ending. An entry of unknown type with length 0 is
  // stepped over, since the next header starts 20 bytes later. With a payload, its length is not
  // relied on and the log ends there. The same holds for type 100 with a payload, as a marker
  // never has one. Type 129 is the insert type 1 with its top bit set, and 104857601 is 100 MiB
  // plus one byte.
  const std::vector<Case> cases = {
      {"marker", raw_entry(100, 9, {}), {"I:2"}, false},
      {"unknown type with a payload", raw_entry(5, 0, insert_payload("x")), {"I:1"}, true},
      {"insert type flipped to the marker's",
       raw_entry(100, 0, insert_payload("x")),
       {"I:1"},
       true},
      {"insert type flipped high", raw_entry(129, 0, insert_payload("x")), {"I:1"}, true},
      {"empty entry of unknown type", raw_entry(7, 1, {}), {"I:1", "I:2"}, false},
      {"marker with a flipped type bit", raw_entry(0, 1, {}), {"I:1", "I:2"}, false},
      {"marker with a byte set in its gap", gap_marker, {"I:1", "I:2"}, false},
      {"marker with a CRC", raw_entry(100, 0, {}, 1), {"I:1", "I:2"}, false},
      {"reserved type, returned as it is",
       raw_entry(3, 0, delete_payload("r")),
       {"I:1", "?:r", "I:2"},
       false},
      {"length above 100 MiB", raw_entry(1, 0, {}, 0, 104857601), {"I:1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    const auto first = I("1");
    fs.set_contents(kLog, cat({first, c.middle, I("2")}));
    {
      Wal wal = open_ok(fs);
      EXPECT_EQ(pending_ids(wal), c.expected);
      if (c.ends) {
        // The file keeps exactly the first insert. Bytes left behind it would come before the next
        // append and end the log ahead of it on the following open.
        EXPECT_EQ(fs.contents(kLog)->size(), first.size());
      }
      ASSERT_TRUE(wal.append(WalEntry::delete_node("3")).has_value());
      ASSERT_TRUE(wal.sync().has_value());
    }
    // The second open proves that the appended delete was framed where a reader finds it, which
    // the first log's own view could not show.
    Wal wal = open_ok(fs);
    std::vector<std::string> expected = c.expected;
    expected.push_back("D:3");
    EXPECT_EQ(pending_ids(wal), expected);
  }
}

// A batch's entries replay only when all of them are there and intact; opening cuts an
// unfinished batch at the end off, so that the next entry is not counted as its own.
TEST(WalTest, BatchesReplayWholeOrNotAtAll) {
  auto I = [](const std::string& id) { return raw_entry(1, 0, insert_payload(id)); };
  auto D = [](const std::string& id) { return raw_entry(2, 0, delete_payload(id)); };
  auto B = [](uint32_t n) { return WalEntry::batch_begin(n).payload; };
  auto begin = [&](uint32_t n) { return raw_entry(4, 0, B(n)); };
  std::vector<uint8_t> bad = I("x");
  // Only the payload's last byte changes. The header still gives the right length, so the reader
  // can step over this entry and read the ones after it.
  bad.back() ^= 0xFF;  // its CRC no longer matches
  struct Case {
    const char* name;
    std::vector<uint8_t> log;
    std::vector<std::string> expected;
  };
  // A beginning claims the next n inserts or deletes. In "a damaged entry" the three members are
  // "1", the bad one and "2", so all three are dropped and "3" stands alone. A second beginning or
  // a marker ends an open batch unfinished, and its members are dropped. A reserved entry does not
  // use up a place in the count: begin(2) is completed by "1" and "2" around it. A beginning with
  // a wrong CRC is ignored, so its followers replay singly.
  const std::vector<Case> cases = {
      {"whole", cat({I("0"), begin(2), I("1"), D("2"), I("3")}), {"I:0", "I:1", "D:2", "I:3"}},
      {"cut short at the end", cat({I("0"), begin(3), I("1"), D("2")}), {"I:0"}},
      {"only its beginning", cat({I("0"), begin(2)}), {"I:0"}},
      {"a damaged entry", cat({begin(3), I("1"), bad, I("2"), I("3")}), {"I:3"}},
      {"another beginning inside",
       cat({begin(3), I("1"), begin(2), I("2"), I("3")}),
       {"I:2", "I:3"}},
      {"a marker inside", cat({begin(3), I("1"), raw_entry(100, 0, {}), I("2")}), {"I:2"}},
      {"a reserved entry is no member",
       cat({begin(2), I("1"), raw_entry(3, 0, delete_payload("r")), I("2")}),
       {"I:1", "?:r", "I:2"}},
      {"a damaged beginning frames nothing",
       cat({raw_entry(4, 0, B(5), 7), I("1"), I("2")}),
       {"I:1", "I:2"}},
      {"empty", cat({begin(0), I("1")}), {"I:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.set_contents(kLog, c.log);
    {
      Wal wal = open_ok(fs);
      EXPECT_EQ(pending_ids(wal), c.expected);
      // For "cut short at the end", begin(3), "1" and "2" must be gone by now. If they were still
      // in the file, "z" would become the third member and the next open would replay all three.
      ASSERT_TRUE(wal.append(WalEntry::delete_node("z")).has_value());
      ASSERT_TRUE(wal.sync().has_value());
    }
    Wal wal = open_ok(fs);
    std::vector<std::string> expected = c.expected;
    expected.push_back("D:z");
    EXPECT_EQ(pending_ids(wal), expected);
  }
}

// Pending means after the last intact marker in file order. The hand-made entries all carry
// sequence 0, so position alone decides here, not the number.
TEST(WalTest, PendingEntriesFollowTheLastMarker) {
  struct Case {
    std::vector<std::vector<uint8_t>> entries;
    std::vector<std::string> expected;
  };
  auto I = [](const std::string& id) { return raw_entry(1, 0, insert_payload(id)); };
  auto D = [](const std::string& id) { return raw_entry(2, 0, delete_payload(id)); };
  auto C = [] { return raw_entry(100, 0, {}); };
  // In the first case the second marker wins over the first, which leaves only "3". A delete does
  // not cancel an earlier insert of the same id: both are returned, and applying them in order is
  // left to the caller.
  const std::vector<Case> cases = {
      {{I("1"), C(), I("2"), D("2"), C(), I("3")}, {"I:3"}},
      {{I("1"), D("1"), I("2")}, {"I:1", "D:1", "I:2"}},
      {{C()}, {}},
      {{}, {}},
      // A damaged payload is dropped, its neighbours survive.
      {{I("1"), raw_entry(1, 0, insert_payload("x"), 0xdeadbeef), D("1")}, {"I:1", "D:1"}},
      // A damaged marker is no marker.
      {{I("1"), raw_entry(100, 0, {}, 1), I("2")}, {"I:1", "I:2"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    MemoryFileSystem fs;
    std::vector<uint8_t> bytes;
    for (const auto& e : cases[i].entries) bytes.insert(bytes.end(), e.begin(), e.end());
    fs.set_contents(kLog, bytes);
    Wal wal = open_ok(fs);
    EXPECT_EQ(pending_ids(wal), cases[i].expected) << "case " << i;
  }
}

TEST(WalTest, TornTailIsCutAndTheNextAppendIsReplayed) {
  const auto first = raw_entry(1, 5, insert_payload("first"));
  // The stored numbers start at 5 so that numbering which follows the last entry can be told apart
  // from numbering which follows the entry count.
  const auto second = raw_entry(2, 6, delete_payload("second"));
  // Cut points inside the second entry: in its header, at the payload start, in the payload.
  for (size_t cut : {size_t{1}, size_t{19}, size_t{20}, second.size() - 1}) {
    MemoryFileSystem fs;
    auto bytes = cat({first, second});
    bytes.resize(first.size() + cut);
    fs.set_contents(kLog, bytes);
    {
      Wal wal = open_ok(fs);
      EXPECT_EQ(wal.entry_count(), 1u) << cut;
      // One whole entry with sequence 5 remains, so the next number is 5 + 1 = 6, although the
      // count is 1. The number 6 of the torn entry is used again.
      EXPECT_EQ(wal.next_sequence(), 6u) << cut;
      EXPECT_EQ(fs.contents(kLog)->size(), first.size()) << cut;
      ASSERT_TRUE(wal.append(WalEntry::delete_node("third")).has_value());
      ASSERT_TRUE(wal.sync().has_value());
    }
    Wal wal = open_ok(fs);
    EXPECT_EQ(wal.entry_count(), 2u);
    EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"I:first", "D:third"})) << cut;
  }
  // A log holding only a torn header becomes empty; its next sequence number is 1.
  MemoryFileSystem fs;
  // Seven of the 20 header bytes, which ends inside the sequence field.
  fs.set_contents(kLog, std::vector<uint8_t>(first.begin(), first.begin() + 7));
  Wal wal = open_ok(fs);
  EXPECT_EQ(wal.next_sequence(), 1u);
  EXPECT_EQ(fs.contents(kLog)->size(), 0u);
}

TEST(WalTest, ZeroFilledTailDoesNotHideSyncedEntries) {
  // What a crash can leave: the file grew, the last bytes never reached the disk. Read as
  // markers, the zeros would drop the synced entries before them.
  const auto body = cat({raw_entry(100, 0, {}), raw_entry(1, 1, insert_payload("a")),
                         raw_entry(2, 2, delete_payload("b"))});
  // An all-zero header is complete in itself: length 0, and a CRC of 0 that matches an empty
  // payload. 20 zeros make exactly one such header, 47 make two and 7 bytes over, and 4096 make
  // 204 and 16 over, so both whole and torn zero headers are covered.
  for (size_t zeros : {size_t{20}, size_t{47}, size_t{4096}}) {
    MemoryFileSystem fs;
    auto bytes = body;
    bytes.resize(bytes.size() + zeros, 0);
    fs.set_contents(kLog, bytes);
    {
      Wal wal = open_ok(fs);
      EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"I:a", "D:b"})) << zeros;
      // The last whole entry has sequence 2. The zero headers after it must not take part in the
      // numbering.
      EXPECT_EQ(wal.next_sequence(), 3u);
      // The zeros are cut, so the next entry is framed right after the last whole one.
      EXPECT_EQ(fs.contents(kLog)->size(), body.size());
      ASSERT_TRUE(wal.append(WalEntry::delete_node("c")).has_value());
      ASSERT_TRUE(wal.sync().has_value());
    }
    Wal wal = open_ok(fs);
    EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"I:a", "D:b", "D:c"})) << zeros;
  }
}

TEST(WalTest, AppendsAreBufferedUntilTheBufferFills) {
  MemoryFileSystem fs;
  Wal wal = open_ok(fs);
  const std::vector<uint8_t> meta(1000, 'm');
  const float v[1] = {0.5f};
  const WalEntry e = WalEntry::insert_node("id", v, meta);
  const size_t entry_bytes = kWalHeaderBytes + e.payload.size();
  size_t appended = 0;
  // Counts the entries that fit whole, with an exact fit still allowed. An append goes to the file
  // only when the buffer cannot take the complete entry.
  while ((appended + 1) * entry_bytes <= kWalBufferBytes) {
    ASSERT_TRUE(wal.append(e).has_value());
    ++appended;
  }
  EXPECT_EQ(fs.contents(kLog)->size(), 0u);
  ASSERT_TRUE(wal.append(e).has_value());  // does not fit: the buffer is written out first
  // The file holds the earlier entries and not the one just appended, which now waits alone in the
  // emptied buffer.
  EXPECT_EQ(fs.contents(kLog)->size(), appended * entry_bytes);

  // An entry larger than the buffer goes straight to the file.
  const std::vector<uint8_t> big(3 * kWalBufferBytes, 'b');
  // The waiting entry has to be written before the large one, or the file order would differ from
  // the append order. Afterwards nothing is buffered, so file size and logical size agree.
  ASSERT_TRUE(wal.append(WalEntry::insert_node("big", v, big)).has_value());
  EXPECT_EQ(fs.contents(kLog)->size(), wal.logical_size());
  auto entries = wal.read_pending_entries();
  ASSERT_TRUE(entries.has_value());
  // The entries that filled the buffer, plus the one that did not fit, plus the large one.
  EXPECT_EQ(entries->size(), appended + 2);
}

// Follows three entries that got different distances: forced to disk, written to the file, and
// only buffered. A normal close keeps all three, while a power loss keeps only what was synced.
TEST(WalTest, UnsyncedAppendsAreLostOnPowerLoss) {
  MemoryFileSystem fs;
  {
    Wal wal = open_ok(fs);
    ASSERT_TRUE(wal.append(WalEntry::delete_node("synced")).has_value());
    ASSERT_TRUE(wal.sync().has_value());
    ASSERT_TRUE(wal.append(WalEntry::delete_node("flushed")).has_value());
    ASSERT_TRUE(wal.flush().has_value());
    ASSERT_TRUE(wal.append(WalEntry::delete_node("buffered")).has_value());
  }  // dropping the log writes the buffer out, without forcing it to disk
  {
    // This log must be closed before the unsynced bytes are dropped. Its open and read must not
    // sync either, or the last check would find all three entries.
    Wal wal = open_ok(fs);
    EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"D:synced", "D:flushed", "D:buffered"}));
  }
  fs.drop_unsynced();
  Wal wal = open_ok(fs);
  EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"D:synced"}));
}

TEST(WalTest, FailedWritesLeaveNoPartialEntry) {
  MemoryFileSystem fs;
  Wal wal = open_ok(fs);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("a")).has_value());
  // The next write fails, and only that one: the retry below succeeds without the failure being
  // cleared.
  fs.fail_after(FsOp::kWrite, 0);
  auto r = wal.sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno(), EIO);
  ASSERT_TRUE(wal.sync().has_value());  // the buffer is kept and written on retry

  // A large entry whose payload write fails is cut off again.
  const std::vector<uint8_t> big(2 * kWalBufferBytes, 'b');
  const float v[1] = {1.0f};
  fs.fail_after(FsOp::kWrite, 1);  // the header write succeeds, the payload write fails
  ASSERT_FALSE(wal.append(WalEntry::insert_node("big", v, big)).has_value());
  // The number is taken only once the entry is completely written, so "b" gets the 1 that the
  // failed entry would have had.
  EXPECT_EQ(wal.next_sequence(), 1u);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("b")).has_value());
  ASSERT_TRUE(wal.sync().has_value());
  EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"D:a", "D:b"}));
  // Equal sizes show that the header written before the failure was removed. If it had stayed, its
  // length would make a reader take the bytes of "b" as payload.
  EXPECT_EQ(fs.contents(kLog)->size(), wal.logical_size());
}

// A rewind drops what was appended since the mark, buffered or written (then synced), and
// keeps what was buffered at the mark; no entry it dropped replays, and appends go on after
// the kept ones.
TEST(WalTest, RewindDropsTheEntriesSinceTheMark) {
  struct Case {
    const char* name;
    size_t entries_since;   // delete entries appended after the mark
    bool flush;             // the buffer written out before the rewind
    bool buffered_at_mark;  // an entry of an earlier call still buffered at the mark
  };
  // 600 entries of at least 26 bytes each overflow the buffer, so part of them reaches the file
  // without a flush. The last two cases differ in whether the entry buffered at the mark has
  // itself been written by the time of the rewind.
  const Case cases[] = {
      {"buffered", 3, false, false},
      {"written", 3, true, false},
      {"more than a buffer", 600, false, false},
      {"written after an earlier buffered entry", 3, true, true},
      {"buffered after an earlier buffered entry", 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    Wal wal = open_ok(fs);
    ASSERT_TRUE(wal.append(WalEntry::delete_node("kept")).has_value());
    ASSERT_TRUE(wal.sync().has_value());
    if (c.buffered_at_mark) {
      ASSERT_TRUE(wal.append(WalEntry::delete_node("earlier")).has_value());
    }
    // A mark holds the file's end, the number of bytes buffered, the next sequence number and the
    // entry count. The rewind must bring all four back together.
    const Wal::Mark mark = wal.mark();
    for (size_t i = 0; i < c.entries_since; ++i) {
      ASSERT_TRUE(wal.append(WalEntry::delete_node("x" + std::to_string(i))).has_value());
    }
    if (c.flush) {
      ASSERT_TRUE(wal.flush().has_value());
    }
    // The bytes buffered at the mark belong to kept entries, so only file growth beyond end plus
    // buffered means that dropped entries were written. After a flush with "earlier" in the
    // buffer, the cut falls behind that entry and not at the old file end.
    const bool written_past = fs.contents(kLog)->size() > mark.end + mark.buffered;
    const uint64_t syncs = fs.calls(FsOp::kSync);
    ASSERT_TRUE(wal.rewind(mark).has_value());
    // A cut of written bytes is made durable; a buffer drop needs no sync.
    EXPECT_EQ(fs.calls(FsOp::kSync) - syncs, written_past ? 1u : 0u);
    EXPECT_EQ(written_past, c.flush || c.entries_since > 300);
    EXPECT_EQ(wal.next_sequence(), mark.next_sequence);
    EXPECT_EQ(wal.entry_count(), mark.entry_count);
    EXPECT_EQ(wal.logical_size(), mark.end + mark.buffered);
    ASSERT_TRUE(wal.append(WalEntry::delete_node("next")).has_value());
    ASSERT_TRUE(wal.sync().has_value());
    std::vector<std::string> expected = {"D:kept"};
    if (c.buffered_at_mark) expected.push_back("D:earlier");
    expected.push_back("D:next");
    EXPECT_EQ(pending_ids(wal), expected);
    // The first log is still open here, but it has been synced, so the file alone must give the
    // same entries.
    Wal again = open_ok(fs);
    EXPECT_EQ(pending_ids(again), expected);
  }
}

// A cut that the file refuses is retried before the next write, which fails while it cannot
// be made: no later entry is ever framed after a dropped one.
TEST(WalTest, ARefusedCutIsMadeBeforeTheNextWrite) {
  MemoryFileSystem fs;
  Wal wal = open_ok(fs);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("kept")).has_value());
  ASSERT_TRUE(wal.sync().has_value());
  const Wal::Mark mark = wal.mark();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("dropped")).has_value());
  ASSERT_TRUE(wal.flush().has_value());
  // Sticky makes every truncate fail until the failures are cleared. The cut is therefore refused
  // in the rewind and again when the sync retries it.
  fs.fail_after(FsOp::kTruncate, 0, /*sticky=*/true);
  EXPECT_FALSE(wal.rewind(mark).has_value());
  // The append succeeds because it only fills the buffer. The sync is the first call that has to
  // write, so that is where the outstanding cut is tried and fails.
  ASSERT_TRUE(wal.append(WalEntry::delete_node("next")).has_value());
  EXPECT_FALSE(wal.sync().has_value());
  fs.clear_failures();
  // The cut is made first and the buffer written after it. "next" survived the failed sync and
  // needs no second append.
  ASSERT_TRUE(wal.sync().has_value());
  EXPECT_EQ(pending_ids(wal), (std::vector<std::string>{"D:kept", "D:next"}));
}

// Damages a valid log in 400 ways and runs open, read and parse on the result. Errors and lost
// entries are acceptable, so no contents are compared.
TEST(WalTest, DamagedLogsNeverCrash) {
  MemoryFileSystem fs;
  {
    Wal wal = open_ok(fs);
    const float v[3] = {1, 2, 3};
    const std::string meta = R"({"k":1})";
    for (int i = 0; i < 6; ++i) {
      ByteSpan m(reinterpret_cast<const uint8_t*>(meta.data()), meta.size());
      ASSERT_TRUE(wal.append(WalEntry::insert_node("id" + std::to_string(i), v, m)).has_value());
      ASSERT_TRUE(wal.append(WalEntry::delete_node("id" + std::to_string(i))).has_value());
    }
    ASSERT_TRUE(wal.append(WalEntry::checkpoint()).has_value());
    ASSERT_TRUE(wal.append(WalEntry::delete_node("last")).has_value());
  }
  const std::vector<uint8_t> good = *fs.contents(kLog);
  // A fixed seed gives the same damage in every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = good;
    if (round % 2 == 0) {
      // The mask runs from 1 to 255 and is never 0, so the chosen byte really changes.
      bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    } else {
      // The new size is between 0 and one byte less than the full log, so at least one byte is
      // missing and an empty file can occur.
      bytes.resize(rng() % bytes.size());
    }
    fs.set_contents(kLog, bytes);
    auto wal = Wal::open(fs, kLog);
    if (!wal.has_value()) continue;  // an absurd length: an error, not a crash
    auto entries = wal->read_pending_entries();
    if (!entries.has_value()) continue;
    for (const auto& e : *entries) {
      if (e.type == WalEntryType::kInsertNode) (void)parse_wal_insert(e.payload);
      if (e.type == WalEntryType::kDeleteNode) (void)parse_wal_delete(e.payload);
    }
  }
}

// Runs the same write, close and reopen path on the platform's own files, so that the log is not
// tested against the in-memory file system alone. The inner scope closes the first log before the
// second opens the same path.
TEST(WalTest, RealFilesRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir.file("db.wal").string();
  {
    auto wal = Wal::open(posix_file_system(), path);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    ASSERT_TRUE(wal->append(WalEntry::delete_node("x")).has_value());
    ASSERT_TRUE(wal->sync().has_value());
  }
  auto wal = Wal::open(posix_file_system(), path);
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ(wal->next_sequence(), 1u);
  auto entries = wal->read_pending_entries();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(parse_wal_delete((*entries)[0].payload).value(), "x");
}

// --- payload parsers ---

// An insert payload; a field over its limit gets no bytes (the parser must stop at its length).
std::vector<uint8_t> insert_bytes(uint32_t id_len, uint32_t dim, uint32_t meta_len) {
  std::vector<uint8_t> p;
  append_le<uint32_t>(p, id_len);
  // Leaving out the body of an oversized field keeps the payload small and also tests the order of
  // checks: a parser that read before comparing with the limit would report a short read instead.
  if (id_len <= kMaxIdBytes) p.resize(p.size() + id_len, 'x');
  p.push_back(0xEE);  // reserved byte, ignored
  append_le<uint32_t>(p, dim);
  if (dim <= kMaxDimension) p.resize(p.size() + size_t{dim} * 4, 0);
  append_le<uint32_t>(p, meta_len);
  if (meta_len <= kMaxMetadataBytes) p.resize(p.size() + meta_len, '{');
  return p;
}

TEST(WalParseTest, InsertTextByteAndCarriedText) {
  const float v[2] = {1.0f, 2.0f};
  // The carried text follows the metadata as a length and its bytes, which makes the payload 22 +
  // 4 + 2 = 28 bytes.
  const WalEntry carried =
      WalEntry::insert_node("a", v, {}, WalText{WalTextEffect::kCarried, "hi"});
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x00, 0x00, 'a',                     // id
      0x04,                                            // text byte: carried text
      0x02, 0x00, 0x00, 0x00,                          // dimension
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40,  // 1.0f, 2.0f
      0x00, 0x00, 0x00, 0x00,                          // no metadata
      0x02, 0x00, 0x00, 0x00, 'h',  'i',               // the text
  };
  EXPECT_EQ(carried.payload, expected);
  EXPECT_EQ(carried.crc, 0x30fe8c00u);
  auto parsed = parse_wal_insert(carried.payload);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->text_effect, WalTextEffect::kCarried);
  EXPECT_EQ(parsed->text, "hi");

  // Each effect reads back; a text goes with kCarried only; a byte of no known effect, as a
  // writer that never used the byte may have left, reads as unrecorded.
  struct Case {
    uint8_t byte;
    WalTextEffect read;
  };
  // Value 4, the carried text, is missing from this list because it needs a text after the
  // metadata; it is covered above.
  for (const Case c :
       {Case{0, WalTextEffect::kUnrecorded}, Case{1, WalTextEffect::kKept},
        Case{2, WalTextEffect::kDropped}, Case{3, WalTextEffect::kFromMetadata},
        Case{5, WalTextEffect::kUnrecorded}, Case{0xEE, WalTextEffect::kUnrecorded}}) {
    std::vector<uint8_t> p = WalEntry::insert_node("a", v, {}).payload;
    // The text byte follows the id: four length bytes and the one-byte id put it at index 5.
    p[5] = c.byte;
    // With these values the extra byte must not be taken as the start of a text, so the parsed
    // text stays empty.
    p.push_back('x');  // trailing bytes stay ignored
    auto r = parse_wal_insert(p);
    ASSERT_TRUE(r.has_value()) << int{c.byte};
    EXPECT_EQ(r->text_effect, c.read) << int{c.byte};
    EXPECT_TRUE(r->text.empty());
  }

  // The carried text's length is bounded before it is read, and a cut text is a short read.
  std::vector<uint8_t> over = carried.payload;
  // Offset 22 is where the text length starts, right after the four-byte metadata length at 18.
  // Only two text bytes follow it, so the expected message also shows that the limit is compared
  // before the bytes are looked for.
  store_le<uint32_t>(over.data() + 22, kMaxLoggedTextBytes + 1);
  auto refused = parse_wal_insert(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Text length 67108865 exceeds maximum 67108864");
  std::vector<uint8_t> cut(carried.payload.begin(), carried.payload.end() - 1);
  auto short_text = parse_wal_insert(cut);
  ASSERT_FALSE(short_text.has_value());
  EXPECT_EQ(short_text.error().message(), "failed to fill whole buffer");
}

TEST(WalParseTest, InsertRoundTripAndTrailingBytes) {
  const float v[3] = {1.5f, -2.0f, 3.25f};
  const std::string meta = R"({"a":[1,2]})";
  auto e = WalEntry::insert_node(
      "rec-1", v, ByteSpan(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()));
  // Added after the entry's length and CRC were set. That does no harm here, because the parser is
  // given the payload alone and compares neither.
  e.payload.push_back(0x42);
  auto r = parse_wal_insert(e.payload);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, "rec-1");
  EXPECT_EQ(r->vector, (std::vector<float>{1.5f, -2.0f, 3.25f}));
  ASSERT_TRUE(r->metadata.has_value());
  EXPECT_EQ(std::string(r->metadata->begin(), r->metadata->end()), meta);

  auto none = parse_wal_insert(WalEntry::insert_node("n", v, {}).payload);
  ASSERT_TRUE(none.has_value());
  // A stored metadata length of 0 reads back as no metadata, not as an empty value, so the two
  // cannot be told apart after a replay.
  EXPECT_FALSE(none->metadata.has_value());

  auto del = WalEntry::delete_node("gone").payload;
  del.insert(del.end(), {1, 2, 3});
  EXPECT_EQ(parse_wal_delete(del).value(), "gone");
}

TEST(WalParseTest, LimitsAtTheirBoundaries) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string error;  // empty: accepted
  };
  // The limits are inclusive: the value itself is accepted and one more is refused. In each
  // refused row the field's bytes are absent, so the parser has to name the limit and not a short
  // read.
  const std::vector<Case> cases = {
      {insert_bytes(65536, 1, 0), ""},
      {insert_bytes(65537, 1, 0), "String ID length 65537 exceeds maximum 65536"},
      {insert_bytes(1, 1048576, 0), ""},
      {insert_bytes(1, 1048577, 0), "Vector dimension 1048577 exceeds maximum 1048576"},
      {insert_bytes(1, 1, 16777216), ""},
      {insert_bytes(1, 1, 16777217), "Metadata length 16777217 exceeds maximum 16777216"},
  };
  for (const auto& c : cases) {
    auto r = parse_wal_insert(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  std::vector<uint8_t> del;
  // Only the length is present, with no id behind it, so the limit is checked first for deletes as
  // well.
  append_le<uint32_t>(del, 65537);
  EXPECT_EQ(parse_wal_delete(del).error().message(),
            "String ID length 65537 exceeds maximum 65536");
}

TEST(WalParseTest, EveryTruncationIsAnEndOfFileError) {
  const float v[2] = {1, 2};
  const std::string meta = "{}";
  const auto full =
      WalEntry::insert_node("abc", v,
                            ByteSpan(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()))
          .payload;
  // The full payload is 4 + 3 + 1 + 4 + 8 + 4 + 2 = 26 bytes, and the cuts run from 0 to 25. Even
  // a cut on a field boundary is an error, such as 24, where the metadata length is complete but
  // its two bytes are gone. No partly filled record is returned.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto r = parse_wal_insert(ByteSpan(full.data(), cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind(), IoErrorKind::kUnexpectedEof);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  }
  // Five bytes hold the id length 3 and one of the three id bytes.
  EXPECT_EQ(parse_wal_delete(ByteSpan(full.data(), 5)).error().message(),
            "failed to fill whole buffer");
}

TEST(WalParseTest, IdsMustBeUtf8) {
  std::vector<uint8_t> p;
  append_le<uint32_t>(p, 3);
  // 0xC3 starts a two-byte sequence and needs a byte from 0x80 to 0xBF next. 0x28 is not one, so
  // the error names the single byte at index 1, counted from the start of the id and not of the
  // payload.
  p.insert(p.end(), {'a', 0xC3, 0x28});
  auto r = parse_wal_delete(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(r.error().message(), "invalid utf-8 sequence of 1 bytes from index 1");

  std::vector<uint8_t> ok;
  append_le<uint32_t>(ok, 4);
  ok.insert(ok.end(), {0xF0, 0x9F, 0x98, 0x80});  // U+1F600
  EXPECT_TRUE(parse_wal_delete(ok).has_value());
}

// The count is an upper bound, not a demand. The 13 bytes hold three whole floats, so asking for 2
// gives two, asking for 9 gives three without an error, and asking for 0 gives none.
TEST(WalParseTest, VectorFromBytesTakesWhatIsThere) {
  std::vector<uint8_t> b;
  for (float f : {1.0f, 2.0f, 3.0f}) append_le<float>(b, f);
  b.push_back(0x7F);  // a stray byte is not a value
  EXPECT_EQ(read_vector_from_bytes(b, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(read_vector_from_bytes(b, 9), (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(read_vector_from_bytes(b, 0).empty());
}

}  // namespace
}  // namespace kovadb::kova
