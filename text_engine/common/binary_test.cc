/*
 * Pins down the exact bytes of the serialised forms and the behaviour of the sinks that carry
 * them. The encoding tests write values, compare against literal bytes and read them back,
 * checking also how much of the reader was consumed; malformed input is checked for its error or
 * assertion. The later tests use ChoppySink, which takes short writes, fails on demand and logs
 * its calls, to observe the counting and buffering writers from below.
 */
#include "text_engine/common/binary.h"

#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/common/io.h"

namespace brennox::common {
namespace {

using ByteVec = std::vector<uint8_t>;

ByteVec repeat(uint8_t b, size_t n, std::initializer_list<uint8_t> tail) {
  ByteVec v(n, b);
  v.insert(v.end(), tail);
  return v;
}

TEST(VIntTest, ByteTableRoundTrips) {
  struct Case {
    uint64_t value;
    ByteVec bytes;
  };
  // The values sit on both sides of each change in length. For 1 << 63, nine groups cover bits 0
  // to 62, so bit 63 is the lowest bit of a tenth byte: 0x01 | 0x80 = 0x81.
  const Case cases[] = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {std::numeric_limits<uint32_t>::max(), {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
      {uint64_t{1} << 63, repeat(0x00, 9, {0x81})},
      {std::numeric_limits<uint64_t>::max(), repeat(0x7F, 9, {0x81})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t buf[VInt::kMaxBytes] = {};
    size_t n = VInt::serialize_into(c.value, buf);
    EXPECT_EQ(ByteVec(buf, buf + n), c.bytes);
    EXPECT_EQ(BinarySerializable<VInt>::num_bytes(VInt{c.value}), c.bytes.size());

    VecSink sink;
    ASSERT_TRUE(serialize(VInt{c.value}, sink).has_value());
    EXPECT_EQ(sink.buffer(), c.bytes);
    // The byte already present must stay in front, as serialize_into_vec appends; the comparison
    // skips it.
    ByteVec appended = {0xAA};
    VInt::serialize_into_vec(c.value, appended);
    EXPECT_EQ(ByteVec(appended.begin() + 1, appended.end()), c.bytes);

    // Decoding consumes exactly the value's bytes, from a range and from shared bytes.
    ByteVec with_tail = c.bytes;
    with_tail.push_back(0x99);
    Bytes range(with_tail);
    auto v = deserialize<VInt>(range);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(range.size(), 1u);
    SharedBytes shared(with_tail);
    auto v2 = read_vint(shared);
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(*v2, c.value);
    EXPECT_EQ(shared.size(), 1u);
  }
}

TEST(VIntTest, U128Forms) {
  struct Case {
    u128 value;
    ByteVec bytes;
  };
  // In 1 << 64 the first nine groups cover 63 bits, leaving bit 64 as bit 1 of the tenth byte,
  // 0x82. The largest value fills 18 groups with 126 bits, and the two left over give 0x83, the
  // 19th byte.
  const Case cases[] = {
      {300, {0x2C, 0x82}},
      {static_cast<u128>(1) << 64, repeat(0x00, 9, {0x82})},
      {~static_cast<u128>(0), repeat(0x7F, 18, {0x83})},
  };
  for (const Case& c : cases) {
    VecSink sink;
    ASSERT_TRUE(VIntU128::serialize(c.value, sink).has_value());
    EXPECT_EQ(sink.buffer(), c.bytes);
    Bytes range(c.bytes);
    auto v = read_vint_u128(range);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v == c.value);
    EXPECT_TRUE(range.empty());
  }
}

TEST(VIntTest, TruncatedInputFails) {
  // Neither input has a byte with the high bit set, so the reader runs to the end, and is left
  // empty even on failure.
  for (ByteVec bytes : {ByteVec{}, ByteVec{0x05, 0x06}}) {
    Bytes range(bytes);
    auto v = read_vint(range);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(v.error().message(), "Reach end of buffer while reading VInt");
    EXPECT_TRUE(range.empty());
  }
}

TEST(VIntTest, U32Form) {
  // Four groups give 28 bits and 0x8F adds the top four. The trailing 0x01 belongs to whatever
  // follows and must remain.
  ByteVec max = {0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x01};
  Bytes range(max);
  EXPECT_EQ(read_vint_u32(range), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(range.size(), 1u);

  for (uint32_t v : {0u, 1u, 127u, 128u, 300u, 1u << 21, 0xFFFFFFFFu}) {
    uint8_t buf[5];
    size_t n = serialize_vint_u32(v, buf);
    Bytes r(buf, n);
    EXPECT_EQ(read_vint_u32(r), v);
    EXPECT_TRUE(r.empty());
  }

  // The byte that would end the value is the sixth, and the reader looks at no more than five.
  ByteVec no_last = {0x01, 0x02, 0x03, 0x04, 0x05, 0x86};
  Bytes bad(no_last);
  try {
    read_vint_u32(bad);
    FAIL() << "expected an assertion";
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Corrupted data. Invalid VInt 32");
  }
  // Here the data itself ends before the five-byte limit, so the search must stop at its size.
  ByteVec short_input = {0x01};
  Bytes short_range(short_input);
  EXPECT_THROW(read_vint_u32(short_range), kovadb::AssertionFailure);
}

TEST(StringSerializationTest, Forms) {
  VecSink sink;
  ASSERT_TRUE(serialize(std::string(), sink).has_value());
  ASSERT_TRUE(serialize(std::string("abc"), sink).has_value());
  // The empty string is a lone 0x80, a count of zero with the end flag; 0x83 is the count 3.
  EXPECT_EQ(sink.buffer(), (ByteVec{0x80, 0x83, 'a', 'b', 'c'}));

  Bytes r(sink.buffer());
  EXPECT_EQ(deserialize<std::string>(r).value(), "");
  EXPECT_EQ(deserialize<std::string>(r).value(), "abc");
  EXPECT_TRUE(r.empty());

  // A declared length past the data reads what is there.
  ByteVec short_data = {0x85, 'x', 'y', 'z'};
  SharedBytes shared(short_data);
  EXPECT_EQ(deserialize<std::string>(shared).value(), "xyz");
  EXPECT_TRUE(shared.empty());

  // 0xC3 opens a two-byte sequence, but 0x28 does not have the continuation form 10xxxxxx.
  ByteVec bad_utf8 = {0x82, 0xC3, 0x28};
  Bytes br(bad_utf8);
  auto bad = deserialize<std::string>(br);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");

  // A huge declared length does not make the reader reserve it.
  ByteVec huge = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 'a'};
  Bytes hr(huge);
  EXPECT_EQ(deserialize<std::string>(hr).value(), "a");
}

TEST(Utf8Test, Validation) {
  EXPECT_TRUE(is_valid_utf8(as_bytes("h\xC3\xA9llo \xF0\x9F\x98\x80")));
  // Each of the next three has well-formed lead and continuation bytes and fails on its decoded
  // value alone: 0, 0xD800 and 0x110000.
  EXPECT_FALSE(is_valid_utf8(as_bytes("\xC0\x80")));          // overlong
  EXPECT_FALSE(is_valid_utf8(as_bytes("\xED\xA0\x80")));      // surrogate
  EXPECT_FALSE(is_valid_utf8(as_bytes("\xF4\x90\x80\x80")));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8(as_bytes("\xE2\x82")));          // cut short
}

TEST(FixedWidthTest, NumbersAndBools) {
  VecSink sink;
  ASSERT_TRUE(serialize(uint8_t{7}, sink).has_value());
  ASSERT_TRUE(serialize(uint32_t{0x01020304}, sink).has_value());
  ASSERT_TRUE(serialize(uint64_t{0x0A0B0C0D0E0F1011}, sink).has_value());
  ASSERT_TRUE(serialize(true, sink).has_value());
  ASSERT_TRUE(serialize(false, sink).has_value());
  // Numbers are laid out least significant byte first, so 0x01020304 becomes 4, 3, 2, 1, and a
  // bool takes one byte.
  EXPECT_EQ(sink.buffer(),
            (ByteVec{7, 4, 3, 2, 1, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0}));
  Bytes r(sink.buffer());
  EXPECT_EQ(deserialize<uint8_t>(r).value(), 7);
  EXPECT_EQ(deserialize<uint32_t>(r).value(), 0x01020304u);
  EXPECT_EQ(deserialize<uint64_t>(r).value(), 0x0A0B0C0D0E0F1011u);
  EXPECT_TRUE(deserialize<bool>(r).value());
  EXPECT_FALSE(deserialize<bool>(r).value());
  // A bool is read as a uint8_t first, so an empty reader reports the end of data and not a bad
  // value.
  auto eof = deserialize<bool>(r);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), IoErrorKind::kUnexpectedEof);

  ByteVec two = {2};
  Bytes tr(two);
  auto bad = deserialize<bool>(tr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid bool value on deserialization, data corrupted");

  ByteVec three = {1, 2, 3};
  Bytes short_u32(three);
  auto u = deserialize<uint32_t>(short_u32);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(u.error().message(), "failed to fill whole buffer");
}

// A sink that accepts at most `limit` bytes per write and can be told to fail.
class ChoppySink : public TerminatingWrite {
 public:
  // The log is borrowed and must outlive the sink; without one, calls go unrecorded.
  explicit ChoppySink(size_t limit, std::vector<std::string>* log = nullptr)
      : limit_(limit), log_(log) {}
  IoResult<size_t> write(Bytes b) override {
    // Fails before touching data, so a refused write leaves no bytes behind.
    if (fail_) return kovadb::unexpected(other_error("sink failed"));
    // Taking less than offered is a valid outcome of write, which forces callers such as write_all
    // to continue with the rest.
    size_t n = std::min(limit_, b.size());
    data.insert(data.end(), b.begin(), b.begin() + n);
    if (log_) log_->push_back("write " + std::to_string(n));
    return n;
  }
  IoResult<void> flush() override {
    if (log_) log_->push_back("flush");
    return {};
  }
  IoResult<void> terminate_ref() override {
    if (log_) log_->push_back("terminate");
    return {};
  }
  ByteVec data;
  bool fail_ = false;

 private:
  size_t limit_;
  std::vector<std::string>* log_;
};

TEST(CountingWriterTest, CountsAcceptedBytes) {
  ChoppySink inner(100);
  CountingWriter w(inner);
  ByteVec three = {1, 2, 3}, five = {4, 5, 6, 7, 8};
  ASSERT_TRUE(w.write_all(three).has_value());
  ASSERT_TRUE(w.write_all(five).has_value());
  EXPECT_EQ(w.written_bytes(), 8u);
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(w.written_bytes(), 8u);

  // write counts what the inner sink took; errors count nothing.
  ChoppySink choppy(2);
  CountingWriter c(choppy);
  EXPECT_EQ(c.write(five).value(), 2u);
  EXPECT_EQ(c.written_bytes(), 2u);
  // With two bytes accepted per write, all five need several rounds, and the count goes from 2 to
  // 7. The formatted text "12-ab" then adds five more, making 12.
  ASSERT_TRUE(c.write_all(five).has_value());
  EXPECT_EQ(c.written_bytes(), 7u);
  ASSERT_TRUE(c.write_fmt("{}-{}", 12, "ab").has_value());
  EXPECT_EQ(c.written_bytes(), 12u);
  choppy.fail_ = true;
  EXPECT_FALSE(c.write(three).has_value());
  EXPECT_FALSE(c.write_all(three).has_value());
  EXPECT_EQ(c.written_bytes(), 12u);

  // Nested counters both advance.
  VecSink vec;
  CountingWriter outer_inner(vec);
  CountingWriter outer(outer_inner);
  // The outer counter writes through the inner one, so both see the same five bytes.
  ASSERT_TRUE(outer.write_all(five).has_value());
  EXPECT_EQ(outer.written_bytes(), 5u);
  EXPECT_EQ(outer_inner.written_bytes(), 5u);
}

TEST(TerminatingWriteTest, BufferedTerminateWritesPendingBytesFirst) {
  std::vector<std::string> log;
  auto inner = std::make_unique<ChoppySink>(1000, &log);
  ChoppySink* inner_ptr = inner.get();
  auto buffered = std::make_unique<BufWriter>(std::move(inner));
  ByteVec bytes = {1, 2, 3, 4};
  ASSERT_TRUE(buffered->write_all(bytes).has_value());
  // An empty log shows that the four bytes are still held in the buffer.
  EXPECT_TRUE(log.empty());
  (void)inner_ptr;
  // Ownership of both sinks passes to terminate, and the log can still be read because it lives
  // outside them. Its order matters: pending bytes must reach the inner sink before it is flushed
  // and terminated.
  ASSERT_TRUE(terminate(std::move(buffered)).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"write 4", "flush", "terminate"}));
}

}  // namespace
}  // namespace brennox::common
