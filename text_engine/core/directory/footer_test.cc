/*
 * Tests the footer's exact bytes, the order of its read checks and the comparison of a body with
 * its footer, all in memory. Most written files come from pushing a body through a FooterProxy
 * into a MemoryWriter, whose State belongs to the test and outlives the writer. The bytes are then
 * wrapped as a FileSlice and given to Footer::read_from_end, and check_body takes the footer and
 * body it returns. Malformed files are put together by hand with file_with, so that each one
 * breaks a chosen check.
 */
#include "text_engine/core/directory/footer.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/directory/directory_test_util.h"

namespace brennox::directory {
namespace {

using common::as_bytes;
using common::FileSlice;
using common::IoErrorKind;

// An in-memory inner writer that can accept short writes or fail on chosen calls.
class MemoryWriter final : public common::TerminatingWrite {
 public:
  // Kept outside the writer because the proxy destroys its inner writer during termination, while
  // the tests read the bytes and counters afterwards.
  struct State {
    std::string data;
    size_t max_write = SIZE_MAX;  // accepts at most this many bytes per write
    int fail_write_at = -1;       // the 0-based write call that fails
    bool interrupt_once = false;  // the first write fails as interrupted
    int writes = 0;
    int terminates = 0;
  };
  explicit MemoryWriter(State& state) : s_(state) {}
  IoResult<size_t> write(Bytes bytes) override {
    // Counts interrupted and failed calls too, so `fail_write_at` picks an attempt, not a piece of
    // data. With 1, the second call fails and a retry, being call 2, succeeds.
    const int call = s_.writes++;
    if (s_.interrupt_once) {
      s_.interrupt_once = false;
      return kovadb::unexpected(common::IoError(IoErrorKind::kInterrupted, "interrupted"));
    }
    if (call == s_.fail_write_at) return kovadb::unexpected(common::other_error("disk full"));
    // A limit of 7 splits a 20000-byte body into 2858 accepted writes. A limit of 0 reports
    // success with nothing taken, which is how the WriteZero path is reached.
    const size_t n = std::min(bytes.size(), s_.max_write);
    s_.data.append(common::as_string_view(bytes.first(n)));
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override {
    ++s_.terminates;
    return {};
  }

 private:
  State& s_;
};

// Gives the proxy no name, so the footer has no `file` member. The data is complete only after
// terminate_ref; `state` stays with the caller for its counters.
std::string footered(std::string_view body, MemoryWriter::State& state) {
  FooterProxy proxy(std::make_unique<MemoryWriter>(state));
  EXPECT_TRUE(proxy.write_all(as_bytes(body)));
  EXPECT_TRUE(proxy.terminate_ref());
  return state.data;
}

std::string footered(std::string_view body) {
  MemoryWriter::State state;
  return footered(body, state);
}

// `n` must not exceed the string's size: a larger one wraps the start index and gives an empty
// result.
std::string hex_tail(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = s.size() - n; i < s.size(); ++i) {
    out += fmt::format("{:02X}", static_cast<uint8_t>(s[i]));
    if (i + 1 < s.size()) out += ' ';
  }
  return out;
}

FileSlice slice_of(std::string_view bytes) {
  return FileSlice::from(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Gives the bytes in host order, which is the file's order on little-endian targets: 1337 becomes
// 39 05 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// A file made of a body, a footer text, a stated length and a magic.
std::string file_with(std::string_view body, std::string_view json,
                      std::optional<uint32_t> stated_len = std::nullopt, uint32_t magic = 1337) {
  // A `stated_len` makes the trailer lie about the JSON: `file_with("ab", "{}", 50000)` is a
  // 12-byte file that claims 50008 bytes of footer.
  return std::string(body) + std::string(json) +
         le32(stated_len.value_or(static_cast<uint32_t>(json.size()))) + le32(magic);
}

// The 96 bytes are 3 of body, 85 of JSON (0x55) and 8 of trailer. The empty file's JSON is 77
// bytes (0x4D), because its CRC prints as one digit instead of nine.
TEST(FooterTest, WritesTheFooterBytesAndReadsBackTheBody) {
  const std::string file = footered("abc");
  ASSERT_EQ(file.size(), 96u);
  EXPECT_EQ(file.substr(3, 85),
            R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},)"
            R"("crc":891568578})");
  EXPECT_EQ(hex_tail(file, 8), "55 00 00 00 39 05 00 00");

  const std::string empty = footered("");
  ASSERT_EQ(empty.size(), 85u);
  EXPECT_NE(empty.find(R"("crc":0})"), std::string::npos);
  EXPECT_EQ(hex_tail(empty, 8), "4D 00 00 00 39 05 00 00");

  for (const std::string& f : {file, empty}) {
    auto read = Footer::read_from_end(slice_of(f));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->first.version, VERSION);
    // Only the file holding "abc" is 96 bytes long, so the size tells which body to expect.
    EXPECT_EQ(testing::text_of(read->second), f.size() == 96 ? "abc" : "");
  }
  EXPECT_EQ(Footer::read_from_end(slice_of(file))->first.crc, 891568578u);
}

TEST(FooterTest, CrcCoversExactlyTheAcceptedBytes) {
  const std::string body(20000, 'x');
  // Short writes, an interrupted write and the buffered path all hash the same bytes.
  MemoryWriter::State shorts;
  // The interruption hits the very first call, before any byte is accepted; the retry then goes on
  // in pieces of 7.
  shorts.max_write = 7;
  shorts.interrupt_once = true;
  const std::string file = footered(body, shorts);
  auto read = Footer::read_from_end(slice_of(file));
  ASSERT_TRUE(read);
  // The CRC built up piece by piece must equal the one computed over the whole body at once.
  EXPECT_EQ(read->first.crc, kovadb::crc32(as_bytes(body)));
  EXPECT_EQ(read->second.len(), body.size());
  EXPECT_EQ(shorts.terminates, 1);

  // A failed write leaves the CRC unchanged, so retrying the same bytes gives the same file.
  MemoryWriter::State failing;
  // "ab" is call 0, the failing "c" is call 1 and its retry is call 2.
  failing.fail_write_at = 1;
  FooterProxy proxy(std::make_unique<MemoryWriter>(failing));
  ASSERT_TRUE(proxy.write(as_bytes("ab")));
  EXPECT_FALSE(proxy.write(as_bytes("c")));
  ASSERT_TRUE(proxy.write_all(as_bytes("c")));
  ASSERT_TRUE(proxy.terminate_ref());
  // Comparing whole files covers the CRC as well, since it is part of the footer text.
  EXPECT_EQ(failing.data, footered("abc"));
}

TEST(FooterTest, WriteZeroAndFailedFooterLeaveTheFileIncomplete) {
  MemoryWriter::State zero;
  zero.max_write = 0;
  FooterProxy proxy(std::make_unique<MemoryWriter>(zero));
  auto r = proxy.write_all(as_bytes("abc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::kWriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");

  MemoryWriter::State failing;
  // The body goes out in one write, call 0, which makes the JSON call 1.
  failing.fail_write_at = 1;  // the footer JSON
  FooterProxy failed(std::make_unique<MemoryWriter>(failing));
  ASSERT_TRUE(failed.write_all(as_bytes("abc")));
  EXPECT_FALSE(failed.terminate_ref());
  // The error returns before the inner writer is terminated, so the file ends after its body with
  // no trailer that a reader could accept.
  EXPECT_EQ(failing.terminates, 0);
  EXPECT_EQ(failing.data, "abc");
}

TEST(FooterTest, ReadChecksFireInOrderWithTheirTexts) {
  const std::string good_json = Footer{VERSION, 0, std::nullopt}.to_json();
  // Leading spaces are legal JSON whitespace, so this footer still parses while being exactly
  // kMaxJsonBytes long.
  const std::string big_json = std::string(50000 - good_json.size(), ' ') + good_json;
  struct Case {
    const char* name;
    std::string file;
    IoErrorKind kind;
    std::string message;  // a prefix of the message
  };
  const std::string magic_text =
      "Footer magic byte mismatch. File corrupted or index was created using old an brennox "
      "version which is not supported anymore. Please use brennox 0.15 or above to recreate the "
      "index.";
  // Each file passes the checks that come before the one it is meant to trip. The literals with
  // zero bytes are given an explicit length, as they would otherwise end at the first zero. The
  // CRC 4294967296 is 2^32, one more than a u32 holds. The duplicate `crc` is reported although
  // `version` is missing too, because it is met while members are still being read.
  const Case cases[] = {
      {"empty", "", IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"three bytes", "abc", IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"four bytes", std::string("\x39\x05\0\0", 4), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is too small to hold a footer length and magic (len=4)."},
      {"seven bytes", std::string("abc\x39\x05\0\0", 7), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is too small to hold a footer length and magic (len=7)."},
      // The magic is tested before the stated length, which here exceeds the file.
      {"bad magic", file_with("", "", 1000000, 1338), IoErrorKind::kInvalidData, magic_text},
      {"length 50001", file_with("", "", 50001), IoErrorKind::kInvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the "
       "index was created with a different & old version of brennox."},
      {"length past the file", file_with("ab", "{}", 50000), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"cut JSON", file_with("", good_json.substr(0, 30)), IoErrorKind::kUnexpectedEof, ""},
      {"not JSON", file_with("", "{x}"), IoErrorKind::kInvalidData, "key must be a string"},
      {"missing crc", file_with("", R"({"version":[0,25,0,7]})"), IoErrorKind::kInvalidData,
       "missing field `crc`"},
      {"duplicate crc", file_with("", R"({"crc":1,"crc":2})"), IoErrorKind::kInvalidData,
       "duplicate field `crc`"},
      {"crc above u32", file_with("", R"({"version":[0,25,0,7],"crc":4294967296})"),
       IoErrorKind::kInvalidData, "invalid value: integer `4294967296`, expected u32"},
      {"trailing", file_with("", good_json + " x"), IoErrorKind::kInvalidData,
       "trailing characters"},
  };
  // The kind is compared exactly and the text by its start. An empty expected text matches
  // anything, so "cut JSON" checks the kind alone.
  for (const Case& c : cases) {
    auto r = Footer::read_from_end(slice_of(c.file));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message))
        << c.name << ": " << r.error().message();
  }
  // The largest accepted footer.
  auto big = Footer::read_from_end(slice_of(file_with("xy", big_json)));
  // Together with "length 50001", this pins the limit from both sides: a stated 50000 is accepted
  // and one more is refused.
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(testing::text_of(big->second), "xy");
}

TEST(FooterTest, JsonFormsReadTheSameFooter) {
  const Footer expected{Version{0, 25, 0, 7}, 42, std::nullopt};
  // Covers, in turn, the written form, members in another order, unknown members with surrounding
  // whitespace, arrays throughout, and an array version inside an object footer.
  const char* forms[] = {
      R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":42})",
      R"({"crc":42,"version":{"index_format_version":7,"patch":0,"minor":25,"major":0}})",
      R"( {"x":[1,{"y":null}],"version":{"major":0,"minor":25,"patch":0,)"
      R"("index_format_version":7,"extra":"s"},"crc":42}
)",
      R"([[0,25,0,7],42])",
      R"({"version":[0,25,0,7],"crc":42})",
  };
  for (const char* form : forms) {
    auto footer = Footer::from_json(form);
    ASSERT_TRUE(footer) << form << ": " << footer.error().display();
    EXPECT_EQ(*footer, expected) << form;
  }
  // Three members are absent here, and the error names the first of them in record order.
  EXPECT_EQ(Footer::from_json(R"({"version":{"major":0},"crc":1})").error().message,
            "missing field `minor`");
  EXPECT_EQ(Footer::from_json(R"([[0,25,0],1])").error().message,
            "invalid length 3, expected struct Version with 4 elements");
}

TEST(FooterTest, ReadableFormatVersionsAreFourToSeven) {
  // is_readable clears the two low bits and compares with 4: 4 to 7 all become 4, while 3 becomes
  // 0 and 8 stays 8. The loop covers both edges.
  for (uint32_t v = 0; v < 12; ++v) {
    Footer footer{Version{0, 25, 0, v}, 0, std::nullopt};
    EXPECT_EQ(footer.is_readable(), v >= 4 && v <= 7) << v;
  }
}

TEST(FooterTest, NamedFooterReadsBackItsNameAndOlderReadersSkipIt) {
  MemoryWriter::State state;
  FooterProxy proxy(std::make_unique<MemoryWriter>(state), "a.idx");
  ASSERT_TRUE(proxy.write_all(as_bytes("abc")));
  ASSERT_TRUE(proxy.terminate_ref());
  // The member `,"file":"a.idx"` adds 15 bytes to the 85 of the nameless JSON, so the file is 3 +
  // 100 + 8 bytes and its trailer starts with 0x64.
  ASSERT_EQ(state.data.size(), 111u);
  EXPECT_EQ(state.data.substr(3, 100),
            R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},)"
            R"("crc":891568578,"file":"a.idx"})");
  EXPECT_EQ(hex_tail(state.data, 8), "64 00 00 00 39 05 00 00");
  auto read = Footer::read_from_end(slice_of(state.data));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first.file, "a.idx");
  // The array form holds no name; a reader that knows only version and crc skips the name.
  EXPECT_FALSE(Footer::from_json(R"([[0,25,0,7],42])")->file.has_value());
  // A name in the array form is refused rather than skipped, unlike an unknown member of an
  // object.
  EXPECT_EQ(Footer::from_json(R"([[0,25,0,7],42,"a.idx"])").error().message,
            "invalid length 3, expected struct Footer with 2 elements");
}

// Reading a footer never touches the body; check_body compares the whole body with it.
TEST(FooterTest, CheckBodyFindsDamageAndMisplacedFiles) {
  std::string named;
  {
    MemoryWriter::State state;
    FooterProxy proxy(std::make_unique<MemoryWriter>(state), "a.idx");
    // With 1 MiB pieces, 3 MiB plus 3 bytes makes check_body read four pieces, the last one only 3
    // bytes long.
    ASSERT_TRUE(proxy.write_all(as_bytes(std::string(3 << 20, 'q') + "abc")));
    ASSERT_TRUE(proxy.terminate_ref());
    named = state.data;
  }
  std::string flipped = named;
  // Changes the 'b' of the final "abc", which lies in the fourth piece, so a loop that stopped
  // early would miss it. The footer is untouched and still parses.
  flipped[(3 << 20) + 1] ^= 0x10;
  struct Case {
    const char* name;
    std::string file;
    std::string read_as;
    std::string mismatch;  // a prefix; empty when the body matches
  };
  // A footer without a name accepts any `read_as`, so its damage shows only through the CRC. In
  // the last case the body is sound, and the name alone causes the mismatch.
  const Case cases[] = {
      {"sound", named, "a.idx", ""},
      {"sound, no name", footered("abc"), "b.idx", ""},
      {"flipped bit past the first pieces", flipped, "a.idx",
       "The checksum of the file's 3145731 bytes is "},
      {"flipped bit, no name",
       [] {
         std::string f = footered("abc");
         f[1] = 'X';
         return f;
       }(),
       "a.idx", "The checksum of the file's 3 bytes is "},
      {"read under another name", named, "b.idx", R"(The file was written as "a.idx")"},
  };
  for (const Case& c : cases) {
    auto read = Footer::read_from_end(slice_of(c.file));
    ASSERT_TRUE(read) << c.name;
    auto mismatch = read->first.check_body(read->second, c.read_as);
    // Tests only that the body could be read; whether it matches is told by the optional inside.
    ASSERT_TRUE(mismatch) << c.name;
    if (c.mismatch.empty()) {
      // The streamed `**mismatch` is evaluated only if the expectation fails, and then the
      // optional does hold a text.
      EXPECT_FALSE(mismatch->has_value()) << c.name << ": " << **mismatch;
    } else {
      ASSERT_TRUE(mismatch->has_value()) << c.name;
      EXPECT_TRUE((*mismatch)->starts_with(c.mismatch)) << c.name << ": " << **mismatch;
    }
  }
}

}  // namespace
}  // namespace brennox::directory
