/*
 * Checks tokenizer chains against exact token texts, byte offsets and positions, lower-casing
 * against ICU, and analyzers that are copied or reused. Results are copied into Tok records,
 * because a tokenizer may overwrite its token on the next advance. `run` reads a new stream
 * through `process`, while `drain` steps a stream the caller already has, so comparing the two
 * sets a kept stream against a fresh one. The raw and facet tests reuse tokens that still hold
 * earlier contents.
 */
#include "text_engine/core/tokenizer/tokenizer.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "text_engine/core/tokenizer/unicode.h"

namespace brennox::tokenizer {
namespace {

struct Tok {
  std::string text;
  uint64_t from;
  uint64_t to;
  uint64_t position;
  bool operator==(const Tok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Tok;
// failures then print tokens such as {world 7-12 @1}.
void PrintTo(const Tok& t, std::ostream* os) {
  *os << "{" << t.text << " " << t.from << "-" << t.to << " @" << t.position << "}";
}

std::vector<Tok> run(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Tok> out;
  auto stream = analyzer.token_stream(text);
  stream->process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  EXPECT_FALSE(stream->advance());  // stays ended
  return out;
}

std::vector<Tok> run(std::string_view analyzer, std::string_view text) {
  TokenizerManager manager;
  auto a = manager.get(analyzer);
  EXPECT_TRUE(a.has_value());
  return run(*a, text);
}

TEST(TokenizerTest, DefaultRegistryTable) {
  // The words sit on either side of the 40-byte limit of "default": 39 bytes pass, 40 are dropped.
  // In "a " + w40 + " b" the dropped word still takes position 1, so b starts at 2 + 40 + 1 = 43
  // with position 2.
  const std::string w39(39, 'a'), w40(40, 'b');
  // Just 20 characters, so this word is dropped only if the limit counts bytes.
  std::string e20;
  for (int i = 0; i < 20; ++i) e20 += "\xC3\xA9";  // é, 40 bytes
  struct Case {
    std::string analyzer;
    std::string text;
    std::vector<Tok> want;
  } cases[] = {
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "New York", {{"New York", 0, 8, 0}}},
      {"default", "Hello, WORLD!", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"default",
       "foo_bar don't 3.14",
       {{"foo", 0, 3, 0},
        {"bar", 4, 7, 1},
        {"don", 8, 11, 2},
        {"t", 12, 13, 3},
        {"3", 14, 15, 4},
        {"14", 16, 18, 5}}},
      {"default", w39, {{w39, 0, 39, 0}}},
      {"default", "a " + w40 + " b", {{"a", 0, 1, 0}, {"b", 43, 44, 2}}},
      {"default", "x " + e20 + " y", {{"x", 0, 1, 0}, {"y", 43, 44, 2}}},
      {"default", "\xC3\x89TAT", {{"\xC3\xA9tat", 0, 5, 0}}},
      // ΟΔΟΣ: the final capital sigma becomes σ (U+03C3), never ς.
      {"default",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       {{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", 0, 8, 0}}},
      // U+00A0 and U+2014 separate; U+00B2 (superscript two, No) and Cyrillic are token chars.
      {"default",
       "x\xC2\xA0y\xE2\x80\x94\xC2\xB2\xD0\x96",
       {{"x", 0, 1, 0}, {"y", 3, 4, 1}, {"\xC2\xB2\xD0\xB6", 7, 11, 2}}},
      // Bytes that are not UTF-8 separate tokens.
      {"default",
       "ab\xFF"
       "cd\xC3",
       {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}},
      {"en_stem", "Cats Running", {{"cat", 0, 4, 0}, {"run", 5, 12, 1}}},
      {"whitespace", "a\tB\vc", {{"a", 0, 1, 0}, {"B\vc", 2, 5, 1}}},
      {"whitespace", "  x\r\n\fy ", {{"x", 2, 3, 0}, {"y", 6, 7, 1}}},
      {"whitespace", "\xC2\xA0", {{"\xC2\xA0", 0, 2, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.analyzer, c.text), c.want) << c.analyzer << " over '" << c.text << "'";
  }
  // "raw" is left out because it returns blank text as one token.
  for (const char* name : {"default", "en_stem", "whitespace"}) {
    EXPECT_TRUE(run(name, " \t\n").empty()) << name;
  }
  EXPECT_TRUE(run("default", "_-.,!").empty());
}

TEST(TokenizerTest, LowercaseMatchesIcuFullMappingPerCodePoint) {
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates have no well-formed UTF-8 encoding, so there is no mapping to compare.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, c);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // Each code point is mapped as a string of its own, so ICU sees no letter before a capital
    // sigma and gives σ, as the context-free mapping does.
    const int32_t m = u_strToLower(dst, 8, src, n, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    char want[32];
    int32_t wn = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(want, sizeof want, &wn, dst, m, &status);
    char text[8];
    int32_t tn = 0;
    U8_APPEND_UNSAFE(text, tn, c);
    std::string got;
    append_lowercase(std::string_view(text, static_cast<size_t>(tn)), got);
    ASSERT_EQ(got, std::string(want, static_cast<size_t>(wn))) << "U+" << std::hex << c;
  }
}

TEST(TokenizerTest, ManagerCopiesRunIndependently) {
  TokenizerManager manager;
  EXPECT_FALSE(manager.get("nope").has_value());
  auto a = manager.get("default");
  auto b = manager.get("default");
  ASSERT_TRUE(a && b);
  // Interleaved streams of two copies do not share a token.
  auto sa = a->token_stream("one two");
  auto sb = b->token_stream("three four");
  // Both streams advance before either token is read; with a shared token, `sa` would show
  // "three".
  ASSERT_TRUE(sa->advance());
  ASSERT_TRUE(sb->advance());
  EXPECT_EQ(sa->token().text, "one");
  EXPECT_EQ(sb->token().text, "three");

  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Alpha Beta \xCE\x93\xCE\xB1\xCE\xBC\xCE\xBC\xCE\xB1 ";
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing is reallocated.
  std::vector<std::vector<Tok>> results(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto analyzer = manager.get("en_stem");
      results[t] = run(*analyzer, text);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0].size(), 6000u);
  EXPECT_EQ(results[0], results[1]);

  // Registering replaces the analyzer for later gets, in every copy of the manager.
  TokenizerManager copy = manager;
  copy.register_analyzer("default", TextAnalyzer(std::make_unique<RawTokenizer>()));
  auto replaced = manager.get("default");
  EXPECT_EQ(run(*replaced, "A B"), (std::vector<Tok>{{"A B", 0, 3, 0}}));
}

std::vector<Tok> drain(TokenStream& stream) {
  std::vector<Tok> out;
  while (stream.advance()) {
    const Token& t = stream.token();
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  return out;
}

// A custom tokenizer that keeps no stream of its own.
class SplitOnCommaTokenizer final : public BoxableTokenizer {
 public:
  // `reuse_token_stream` keeps its default, which returns nullptr, so the analyzer has to hold the
  // boxed stream itself.
  BoxTokenStream box_token_stream(std::string_view text) override {
    std::vector<Token> tokens;
    size_t start = 0;
    // The end of the text acts as a last comma, and the bounds test keeps i == size() from being
    // read. "a,b c" gives "a" at 0-1 and "b c" at 2-5; an empty text gives one empty token.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',') continue;
      Token t;
      t.text = std::string(text.substr(start, i - start));
      t.offset_from = start;
      t.offset_to = i;
      t.position = tokens.size();
      tokens.push_back(std::move(t));
      start = i + 1;
    }
    return std::make_unique<tokenizer_api::TokenListStream>(std::move(tokens));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<SplitOnCommaTokenizer>();
  }
};

// The kept stream restarted value after value gives what a fresh stream gives, also when a
// value is abandoned half-read, in a copy of the analyzer, and for a tokenizer without one.
TEST(TokenizerTest, ReusedStreamEqualsAFreshStream) {
  TokenizerManager manager;
  const std::vector<std::string> texts = {
      "Hello, WORLD!", "", "one", "\xCE\x93\xCE\xB1 running Runs", std::string(45, 'q') + " x",
      "a,b c"};
  std::vector<TextAnalyzer> analyzers;
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    analyzers.push_back(*manager.get(name));
  }
  analyzers.emplace_back(std::make_unique<SplitOnCommaTokenizer>());
  for (TextAnalyzer& analyzer : analyzers) {
    // Read through token_stream alone, so no kept stream can affect the expected side.
    TextAnalyzer fresh = analyzer;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        // Leaves the kept stream one token in. The next call must start over from offset and
        // position 0, and ends the stream behind `half`.
        TokenStream& half = analyzer.reused_token_stream("abandoned half way");
        (void)half.advance();
        EXPECT_EQ(drain(analyzer.reused_token_stream(text)), run(fresh, text)) << text;
      }
    }
    // Copied while the original keeps a stream, which StreamSlot leaves out because it borrows the
    // original's tokenizer. The last check shows that the original still restarts after being
    // copied.
    TextAnalyzer copy = analyzer;
    EXPECT_EQ(drain(copy.reused_token_stream("Copy, THIS")), run(fresh, "Copy, THIS"));
    EXPECT_EQ(drain(analyzer.reused_token_stream("after copy")), run(fresh, "after copy"));
  }
}

TEST(TokenizerTest, RawStreamDeliversOnceAndReusesItsToken) {
  RawTokenizer raw;
  auto s = raw.box_token_stream("abc");
  ASSERT_NE(s->next(), nullptr);
  EXPECT_EQ(s->token().text, "abc");
  EXPECT_EQ(s->next(), nullptr);
  EXPECT_FALSE(s->advance());
  // The tokenizer's token last held "abc" with end offset 3, so the empty text and end 0 show that
  // a new stream resets it.
  s = raw.box_token_stream("");
  ASSERT_TRUE(s->advance());
  EXPECT_EQ(s->token().text, "");
  EXPECT_EQ(s->token().offset_to, 0u);
}

TEST(TokenizerTest, FacetPrefixes) {
  Token token;
  // Without the reset in the constructor, the root token would read "stale" and longer prefixes
  // would extend it.
  token.text = "stale";
  const std::string encoded("a\0b", 3);
  FacetTokenStream stream(encoded, token);
  std::vector<std::string> texts;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position, 0u);
    EXPECT_EQ(t.offset_to, 0u);
    texts.push_back(t.text);
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"", "a", encoded}));
  EXPECT_FALSE(stream.advance());

  // The token arrives holding the whole previous path; an empty path must still give exactly one
  // empty token.
  FacetTokenStream root("", token);
  EXPECT_TRUE(root.advance());
  EXPECT_EQ(root.token().text, "");
  EXPECT_FALSE(root.advance());
}

}  // namespace
}  // namespace brennox::tokenizer
