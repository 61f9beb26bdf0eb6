// Tokenizers, token filters, the analyzer that wraps one chain of them, the registry of
// analyzers by name, and the stream of a facet's path prefixes.
//
// A tokenizer owns one Token and writes every token of every stream it starts into it, so a
// consumer copies what it keeps before advancing. A stream borrows its tokenizer and its text;
// both must outlive it, and one tokenizer serves one stream at a time. Nothing here is
// thread-safe except TokenizerManager, whose `get` hands every caller its own copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text_engine/tokenizer_api/token.h"

struct sb_stemmer;

namespace brennox::tokenizer {

using tokenizer_api::Token;
using tokenizer_api::TokenStream;
using BoxTokenStream = std::unique_ptr<TokenStream>;

// A stream a tokenizer keeps for reuse. Copies of the tokenizer start without one.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(const StreamSlot&) {}
  StreamSlot& operator=(const StreamSlot&) {
    stream_.reset();
    return *this;
  }
  StreamSlot(StreamSlot&&) noexcept = default;
  StreamSlot& operator=(StreamSlot&&) noexcept = default;

  TokenStream* get() const { return stream_.get(); }
  TokenStream* set(BoxTokenStream stream) {
    stream_ = std::move(stream);
    return stream_.get();
  }

 private:
  BoxTokenStream stream_;
};

// The type-erased tokenizer held by a TextAnalyzer.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // Starts a stream over `text`; the stream borrows this tokenizer and the text.
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // Restarts the stream this tokenizer keeps over `text`, creating it on the first call, so a
  // caller going from value to value allocates nothing once warm; nullptr when the tokenizer
  // keeps none. The stream returned by the previous call ends. Same borrowing as above.
  virtual TokenStream* reuse_token_stream(std::string_view) { return nullptr; }
  // An independent copy (token, buffers and settings copied, nothing shared).
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
  // For a chain made of the simple tokenizer, the long-token filter and the lower caser, in
  // that order: the filter's length limit. Callers may then split ASCII text themselves.
  virtual std::optional<uint64_t> simple_lowercase_length_limit() const { return std::nullopt; }
};

// The whole text as one token (also for the empty text).
class RawTokenizer final : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
  StreamSlot reused_;
};

// Splits on TAB, LF, FF, CR and SPACE only; every other character, vertical tab and non-ASCII
// spaces included, belongs to a token.
class WhitespaceTokenizer final : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
  StreamSlot reused_;
};

// Tokens are runs of alphanumeric characters: ASCII letters and digits, and non-ASCII
// characters with the Unicode Alphabetic property or a numeric category (Nd, Nl, No). Bytes
// that are not well-formed UTF-8 separate tokens.
class SimpleTokenizer final : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
  StreamSlot reused_;
};

// Drops the tokens of the inner tokenizer whose text has `length_limit` bytes or more; the
// positions of later tokens keep the gap.
class RemoveLongFilterWrapper final : public BoxableTokenizer {
 public:
  RemoveLongFilterWrapper(std::unique_ptr<BoxableTokenizer> inner, uint64_t length_limit);
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

  const BoxableTokenizer& inner() const { return *inner_; }
  uint64_t length_limit() const { return length_limit_; }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  uint64_t length_limit_;
  StreamSlot reused_;
};

// Lower-cases each token: ASCII text in place, other text one code point at a time with the
// full Unicode lower-case mapping and no context rules (a capital sigma always becomes σ).
// Offsets are left as they are.
class LowerCaserFilter final : public BoxableTokenizer {
 public:
  explicit LowerCaserFilter(std::unique_ptr<BoxableTokenizer> inner);
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;
  std::optional<uint64_t> simple_lowercase_length_limit() const override;

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  std::string buffer_;  // swapped with token texts; lent to one stream at a time
  StreamSlot reused_;
};

// The Snowball stemmers, in their stored order.
enum class Language : uint8_t {
  kArabic = 0,
  kDanish = 1,
  kDutch = 2,
  kEnglish = 3,
  kFinnish = 4,
  kFrench = 5,
  kGerman = 6,
  kGreek = 7,
  kHungarian = 8,
  kItalian = 9,
  kNorwegian = 10,
  kPortuguese = 11,
  kRomanian = 12,
  kRussian = 13,
  kSpanish = 14,
  kSwedish = 15,
  kTamil = 16,
  kTurkish = 17,
};

// Replaces each token's text by its Snowball stem. Each filter (and each copy) owns its own
// stemmer instance, which is not thread-safe.
class StemmerFilter final : public BoxableTokenizer {
 public:
  StemmerFilter(std::unique_ptr<BoxableTokenizer> inner, Language language);
  ~StemmerFilter() override;
  StemmerFilter(const StemmerFilter&) = delete;
  StemmerFilter& operator=(const StemmerFilter&) = delete;
  BoxTokenStream box_token_stream(std::string_view text) override;
  TokenStream* reuse_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  Language language_;
  sb_stemmer* stemmer_;
  StreamSlot reused_;
};

// One tokenizer chain behind a single interface. Copying copies the chain.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer);
  TextAnalyzer(const TextAnalyzer& other);
  TextAnalyzer& operator=(const TextAnalyzer& other);
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // The stream borrows this analyzer and the text until it is destroyed.
  BoxTokenStream token_stream(std::string_view text);
  // A stream over `text` that the analyzer keeps: valid until the next call, and no
  // allocation once warm for the built-in tokenizers. Same borrowing as token_stream.
  TokenStream& reused_token_stream(std::string_view text);
  // The long-token limit when the chain is the simple tokenizer, the long-token filter and the
  // lower caser (the "default" analyzer): on ASCII text its tokens are then the runs of ASCII
  // letters and digits, lower-cased, each taking one position, and those of `limit` bytes or
  // more are dropped but keep their position.
  std::optional<uint64_t> simple_lowercase_length_limit() const {
    return tokenizer_->simple_lowercase_length_limit();
  }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
  StreamSlot boxed_;  // for tokenizers that keep no stream
};

// A shared handle to one registry of analyzers by name; copies of the manager see the same
// registry. Thread-safe.
class TokenizerManager {
 public:
  // A registry holding "raw", "default", "en_stem" and "whitespace".
  TokenizerManager();

  // Registers (or replaces) the analyzer under `name`.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer);
  // A copy of the analyzer registered under `name`, for the caller alone.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

// The prefixes of a facet path as tokens: the root (empty text), then each longer prefix of
// the encoded path (segments joined by 0x00), each token extending the previous one. Offsets
// and position stay 0.
class FacetTokenStream final : public TokenStream {
 public:
  // Sets `token` to the empty root token; both arguments are borrowed.
  FacetTokenStream(std::string_view encoded, Token& token);

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  enum class State : uint8_t { kRootNotEmitted, kUpToCursor, kTerminated };
  std::string_view encoded_;
  State state_ = State::kRootNotEmitted;
  size_t cursor_ = 0;
  Token* token_;
};

}  // namespace brennox::tokenizer
