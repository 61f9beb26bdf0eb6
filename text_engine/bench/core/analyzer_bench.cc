// Speed of the "default" analyzer over English and over mixed Cyrillic and Greek text, beside
// a plain tokenizer that asks ICU about every character, and of writing and reading the
// stored document of a text-search record.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text_engine/core/schema/document/stored_document.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace {

using brennox::tokenizer::Token;
using brennox::tokenizer::TokenizerManager;
namespace doc = brennox::schema::document;

// Times two tokenizers over the same generated texts, and the writing and reading of one small
// stored document. Each text is built once, on first use, and is ready before the timed loop
// starts. run_default and run_plain both walk the whole text in each iteration and report the
// bytes covered, so their throughputs compare directly. The document benchmarks share the fixture
// made by record().
constexpr size_t kTextBytes = 10 << 20;

// The fixed seed gives the same text on each run, so results stay comparable. Length is counted in
// bytes, so Cyrillic or Greek text holds roughly half as many letters as English. Both lists must
// be non-empty, since their sizes are used as divisors.
std::string make_text(const std::vector<std::string>& words, const char* const* punctuation,
                      size_t punctuation_count) {
  std::mt19937 rng(42);
  std::string text;
  // The last round may pass kTextBytes by a word and a separator, at most 16 bytes with these
  // lists, so the spare 64 avoid a reallocation.
  text.reserve(kTextBytes + 64);
  while (text.size() < kTextBytes) {
    text += words[rng() % words.size()];
    // About one word in eight is followed by punctuation. Each punctuation entry contains
    // whitespace, so neighbouring words never run together.
    text += (rng() % 8 == 0) ? punctuation[rng() % punctuation_count] : " ";
  }
  return text;
}

const std::string& english_text() {
  static const std::string text = [] {
    const std::vector<std::string> words = {
        "The",      "of",     "and",   "to",      "in",      "is",          "that",
        "for",      "it",     "as",    "was",     "with",    "be",          "by",
        "on",       "not",    "he",    "this",    "are",     "or",          "his",
        "from",     "at",     "which", "but",     "have",    "an",          "had",
        "they",     "you",    "were",  "their",   "one",     "all",         "we",
        "database", "Search", "index", "running", "quickly", "documents",   "vectors",
        "London",   "2024",   "don't", "engine",  "library", "information", "retrieval"};
    const char* punct[] = {", ", ". ", "; ", "! ", "\n", " (", ") ", " - "};
    return make_text(words, punct, std::size(punct));
  }();
  return text;
}

const std::string& cyrillic_greek_text() {
  static const std::string text = [] {
    const std::vector<std::string> words = {
        "Москва", "город", "и",  "в",    "не",    "что",   "Россия", "книга",  "ДАННЫЕ", "поиск",
        "Ελλάδα", "και",   "το", "ΟΔΟΣ", "λόγος", "Αθήνα", "είναι",  "βιβλίο", "Κόσμος", "σύστημα"};
    const char* punct[] = {", ", ". ", "; ", "\n"};
    return make_text(words, punct, std::size(punct));
  }();
  return text;
}

void run_default(benchmark::State& state, const std::string& text) {
  TokenizerManager manager;
  // The analyzer is fetched once outside the loop; only making and draining the token stream is
  // timed.
  auto analyzer = manager.get("default");
  size_t tokens = 0;
  for (auto _ : state) {
    auto stream = analyzer->token_stream(text);
    // Counting non-empty tokens gives the callback a result that depends on each token, which
    // DoNotOptimize then keeps alive.
    stream->process([&](const Token& t) { tokens += t.text.size() != 0; });
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The plain form: every character asked of ICU, every code point lower-cased by ICU into a
// fresh token string.
void run_plain(benchmark::State& state, const std::string& text) {
  size_t tokens = 0;
  // Lives across iterations without carrying text over: make_text ends with a separator, which
  // closes the last token of each pass.
  std::string token;
  for (auto _ : state) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      // U8_NEXT gives a negative value for ill-formed UTF-8, which must not reach the property
      // lookups; it ends the current token like any other separator.
      const int8_t cat = c < 0 ? 0 : u_charType(c);
      const bool alnum =
          c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || cat == U_DECIMAL_DIGIT_NUMBER ||
                     cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER);
      // Anything that is neither alphabetic nor a number splits words, so "don't" counts as two
      // tokens, "don" and "t".
      if (alnum) {
        // One code point takes at most 4 bytes in UTF-8, and the unsafe append does no bounds
        // check of its own.
        char buf[4];
        int32_t k = 0;
        // Maps each code point without looking at its neighbours, so ΟΔΟΣ becomes οδοσ, with no
        // final sigma.
        U8_APPEND_UNSAFE(buf, k, u_tolower(c));
        token.append(buf, static_cast<size_t>(k));
      } else if (!token.empty()) {
        // The limit is in bytes: 19 two-byte letters make 38 and count, 20 make 40 and do not.
        if (token.size() < 40) ++tokens;
        token.clear();
      }
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DefaultAnalyzerEnglish(benchmark::State& state) { run_default(state, english_text()); }
void BM_DefaultAnalyzerCyrillicGreek(benchmark::State& state) {
  run_default(state, cyrillic_greek_text());
}
void BM_PlainIcuEnglish(benchmark::State& state) { run_plain(state, english_text()); }
void BM_PlainIcuCyrillicGreek(benchmark::State& state) { run_plain(state, cyrillic_greek_text()); }

doc::CompactDoc record() {
  doc::CompactDoc d;
  (void)d.add_text(0, "0123456789abcdef");
  (void)d.add_text(1, "a text of the record that is indexed but not stored");
  return d;
}

void BM_StoredDocumentWrite(benchmark::State& state) {
  const doc::CompactDoc d = record();
  std::vector<uint8_t> out;
  // Clearing the vector keeps its capacity, so later iterations write into memory already
  // allocated.
  out.reserve(64);
  for (auto _ : state) {
    out.clear();
    doc::StoredDocumentWriter writer(out);
    // The predicate picks the fields to store: field 0 is written and field 1 is left out.
    auto ok = writer.write_document(d, [](doc::FieldId f) { return f == 0; });
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StoredDocumentRead(benchmark::State& state) {
  const doc::CompactDoc d = record();
  // Serialized once before the loop, so only loading and the field lookup are timed.
  std::vector<uint8_t> bytes;
  (void)doc::StoredDocumentWriter(bytes).write_document(d, [](doc::FieldId f) { return f == 0; });
  size_t total = 0;
  for (auto _ : state) {
    auto loaded = doc::load_stored_document(bytes, doc::kStoreVersion);
    total += loaded->get_first(0)->as_str()->size();
  }
  benchmark::DoNotOptimize(total);
}

// Both tokenizers are registered side by side for each text. A pass over 10 MiB is shown in
// milliseconds, while the document benchmarks keep the default unit, nanoseconds.
BENCHMARK(BM_DefaultAnalyzerEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIcuEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultAnalyzerCyrillicGreek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIcuCyrillicGreek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredDocumentWrite);
BENCHMARK(BM_StoredDocumentRead);

}  // namespace
