/*
 * Turns text into tokens through chains of a splitting tokenizer and the filters wrapped around
 * it, and keeps named chains in a registry. A stream is either made anew by box_token_stream or
 * restarted in place by reuse_token_stream, where a filter first restarts its inner tokenizer. The
 * whole chain works on one Token belonging to the innermost tokenizer, and filters edit it in
 * place. Streams therefore depend on their tokenizer staying alive, and a second stream from the
 * same tokenizer disturbs the first. The registry hands out clones, so callers do not share this
 * state.
 */
#include "text_engine/core/tokenizer/tokenizer.h"

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <libstemmer.h>

#include "src/common/check.h"
#include "text_engine/core/tokenizer/unicode.h"

namespace brennox::tokenizer {

namespace {

// ---- raw ----

class RawTokenStream final : public TokenStream {
 public:
  // The token must be filled in before the stream is made or restarted, as the stream itself never
  // sees the text.
  explicit RawTokenStream(Token& token) : token_(&token) {}
  void restart(Token& token) {
    token_ = &token;
    pending_ = true;
  }
  // True once, then false until the next restart. Empty text still yields one token, with empty
  // text, unlike the splitting streams.
  bool advance() override { return std::exchange(pending_, false); }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  Token* token_;
  bool pending_ = true;
};

// ---- splitting tokenizers ----

constexpr bool is_ascii_whitespace(uint8_t b) {
  // Vertical tab and the non-ASCII spaces are not in this set, so they stay inside tokens.
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// In UTF-8 the bytes of a multi-byte character are all 0x80 or above, so none can be taken for a
// separator and no character is cut.
struct WhitespaceRule {
  // Token characters are everything but the five separators, so bytes suffice.
  static bool token_byte(uint8_t b) { return !is_ascii_whitespace(b); }
  static constexpr bool kBytewise = true;
};

// Has no token_byte because the test needs whole decoded characters. The choice in is_token_char
// is made at compile time, so the missing function is never asked for.
struct AlphanumericRule {
  static constexpr bool kBytewise = false;
};

// Shared by the whitespace and the simple stream: skip separators, take the run of token
// characters, consume the separator that ends it.
template <typename Rule>
class SplittingTokenStream final : public TokenStream {
 public:
  SplittingTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {
    token_->reset();
  }
  // The text is held as a view and must stay valid while the stream is in use.
  void restart(std::string_view text, Token& token) {
    text_ = text;
    pos_ = 0;
    token_ = &token;
    token_->reset();
  }

  // With the alphanumeric rule, "Hello, world" gives [0, 5) and leaves the cursor at 6, behind the
  // comma. The next call skips the space and gives [7, 12), and the third returns false. A call
  // that finds nothing still clears the text and raises the position.
  bool advance() override {
    token_->text.clear();
    ++token_->position;  // wraps from the reset value to 0
    // The cursor lives in a local while scanning, so that the loop does not wait on memory.
    const size_t n = text_.size();
    size_t pos = pos_;
    size_t len = 0;
    while (pos < n && !is_token_char(pos, len)) pos += len;
    if (pos >= n) {
      pos_ = pos;
      return false;
    }
    const size_t start = pos;
    pos += len;
    // Stays in force when the run reaches the end of the text without meeting a separator.
    size_t end = n;
    while (pos < n) {
      if (!is_token_char(pos, len)) {
        end = pos;
        // Consuming the separator here saves testing it again on the next call. It is not part of
        // the token, whose end offset is exclusive.
        pos += len;
        break;
      }
      pos += len;
    }
    pos_ = pos;
    token_->offset_from = start;
    token_->offset_to = end;
    token_->text.assign(text_.data() + start, end - start);
    return true;
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  // Whether the character at `pos` belongs to a token; `len` receives its byte length.
  bool is_token_char(size_t pos, size_t& len) const {
    // Callers check that pos is below the text size first.
    const auto b = static_cast<uint8_t>(text_[pos]);
    if constexpr (Rule::kBytewise) {
      len = 1;
      return Rule::token_byte(b);
    } else {
      if (b < 0x80) {
        len = 1;
        return kAsciiAlnum[b];
      }
      // A negative result means that no character could be decoded, which counts as a separator.
      // The scanning loops move on by len, so it must come back as at least 1.
      const int32_t c = decode_utf8(text_, pos, len);
      return c >= 0 && is_alphanumeric(static_cast<uint32_t>(c));
    }
  }

  // Filled at compile time. It has entries for ASCII only, hence the test for 0x80 before it is
  // indexed.
  static constexpr std::array<bool, 128> kAsciiAlnum = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c < 128; ++c) {
      table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return table;
  }();

  std::string_view text_;
  size_t pos_ = 0;
  Token* token_;
};

// ---- filters ----

class RemoveLongFilterStream final : public TokenStream {
 public:
  // Takes ownership of the inner stream, for boxed chains. The other constructor only borrows it,
  // and owned_ then stays empty.
  RemoveLongFilterStream(uint64_t limit, BoxTokenStream inner)
      : limit_(limit), owned_(std::move(inner)), inner_(owned_.get()) {}
  // Over a stream someone else keeps.
  RemoveLongFilterStream(uint64_t limit, TokenStream& inner) : limit_(limit), inner_(&inner) {}
  void restart(TokenStream& inner) { inner_ = &inner; }
  // The limit is exclusive and counts bytes, not characters: with a limit of 5, "hell" passes and
  // "hello" is dropped. Dropped tokens leave a gap in the positions, since the survivors are not
  // renumbered.
  bool advance() override {
    while (inner_->advance()) {
      if (inner_->token().text.size() < limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  uint64_t limit_;
  // Must be declared before inner_, because members are initialized in declaration order and the
  // owning constructor reads owned_ to set inner_.
  BoxTokenStream owned_;
  TokenStream* inner_;
};

class LowerCaserTokenStream final : public TokenStream {
 public:
  LowerCaserTokenStream(std::string& buffer, BoxTokenStream inner)
      : buffer_(&buffer), owned_(std::move(inner)), inner_(owned_.get()) {}
  LowerCaserTokenStream(std::string& buffer, TokenStream& inner)
      : buffer_(&buffer), inner_(&inner) {}
  void restart(std::string& buffer, TokenStream& inner) {
    buffer_ = &buffer;
    inner_ = &inner;
  }
  // Only the token text changes. The offsets keep pointing at the original text, even if
  // lowercasing alters the byte length.
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    if (is_ascii(text)) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    } else {
      // Lowercase forms can differ in length, so the result is built in the buffer and swapped in.
      // The buffer then holds the old text, which is why it is cleared first, and both allocations
      // stay in use.
      buffer_->clear();
      if (buffer_->capacity() < 50) buffer_->reserve(50);
      append_lowercase(text, *buffer_);
      text.swap(*buffer_);
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::string* buffer_;
  BoxTokenStream owned_;
  TokenStream* inner_;
};

class StemmerTokenStream final : public TokenStream {
 public:
  StemmerTokenStream(sb_stemmer* stemmer, BoxTokenStream inner)
      : stemmer_(stemmer), owned_(std::move(inner)), inner_(owned_.get()) {}
  StemmerTokenStream(sb_stemmer* stemmer, TokenStream& inner) : stemmer_(stemmer), inner_(&inner) {}
  void restart(sb_stemmer* stemmer, TokenStream& inner) {
    stemmer_ = stemmer;
    inner_ = &inner;
  }
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    // The result lies in memory owned by the stemmer and is overwritten by the next call, so it is
    // copied into the token at once. The length is valid only after stemming.
    const sb_symbol* stem = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    // A null result means the stemmer ran out of memory; the token then keeps its text.
    if (stem != nullptr) {
      text.assign(reinterpret_cast<const char*>(stem),
                  static_cast<size_t>(sb_stemmer_length(stemmer_)));
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  sb_stemmer* stemmer_;
  BoxTokenStream owned_;
  TokenStream* inner_;
};

// Indexed by the numeric value of Language, so the order here must follow the enum.
constexpr std::array<const char*, 18> kStemmerNames = {
    "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish"};

// The caller owns the returned handle. StemmerFilter releases it in its destructor.
sb_stemmer* new_stemmer(Language language) {
  const auto index = static_cast<size_t>(language);
  KOVA_CHECK(index < kStemmerNames.size(), "unknown stemmer language");
  sb_stemmer* stemmer = sb_stemmer_new(kStemmerNames[index], "UTF_8");
  if (stemmer == nullptr) throw std::bad_alloc();
  return stemmer;
}

// The stream kept in `slot`, restarted by `restart`, or made by `make` on the first call.
template <typename Stream, typename Restart, typename Make>
TokenStream* reuse(StreamSlot& slot, Restart&& restart, Make&& make) {
  // The cast is unchecked, so a slot must be used with one stream type only. Here each tokenizer
  // class passes its own slot and always the same type.
  if (TokenStream* kept = slot.get()) {
    restart(static_cast<Stream&>(*kept));
    return kept;
  }
  return slot.set(make());
}

}  // namespace

// ---- tokenizers ----

namespace {
// The offsets are in bytes and cover the whole text.
void set_whole_text_token(Token& token, std::string_view text) {
  token.text.assign(text);
  token.offset_from = 0;
  token.offset_to = text.size();
  token.position = 0;
  token.position_length = 1;
}
}  // namespace

BoxTokenStream RawTokenizer::box_token_stream(std::string_view text) {
  set_whole_text_token(token_, text);
  return std::make_unique<RawTokenStream>(token_);
}

TokenStream* RawTokenizer::reuse_token_stream(std::string_view text) {
  // Needed on every call, because filters may have changed the token's text during the previous
  // run.
  set_whole_text_token(token_, text);
  return reuse<RawTokenStream>(
      reused_, [&](RawTokenStream& s) { s.restart(token_); },
      [&] { return std::make_unique<RawTokenStream>(token_); });
}

std::unique_ptr<BoxableTokenizer> RawTokenizer::box_clone() const {
  return std::make_unique<RawTokenizer>(*this);
}

BoxTokenStream WhitespaceTokenizer::box_token_stream(std::string_view text) {
  return std::make_unique<SplittingTokenStream<WhitespaceRule>>(text, token_);
}

TokenStream* WhitespaceTokenizer::reuse_token_stream(std::string_view text) {
  using Stream = SplittingTokenStream<WhitespaceRule>;
  // Both the restart and the constructor reset the shared token, so positions start again at 0 for
  // each text.
  return reuse<Stream>(
      reused_, [&](Stream& s) { s.restart(text, token_); },
      [&] { return std::make_unique<Stream>(text, token_); });
}

std::unique_ptr<BoxableTokenizer> WhitespaceTokenizer::box_clone() const {
  return std::make_unique<WhitespaceTokenizer>(*this);
}

BoxTokenStream SimpleTokenizer::box_token_stream(std::string_view text) {
  return std::make_unique<SplittingTokenStream<AlphanumericRule>>(text, token_);
}

TokenStream* SimpleTokenizer::reuse_token_stream(std::string_view text) {
  using Stream = SplittingTokenStream<AlphanumericRule>;
  return reuse<Stream>(
      reused_, [&](Stream& s) { s.restart(text, token_); },
      [&] { return std::make_unique<Stream>(text, token_); });
}

std::unique_ptr<BoxableTokenizer> SimpleTokenizer::box_clone() const {
  return std::make_unique<SimpleTokenizer>(*this);
}

RemoveLongFilterWrapper::RemoveLongFilterWrapper(std::unique_ptr<BoxableTokenizer> inner,
                                                 uint64_t length_limit)
    : inner_(std::move(inner)), length_limit_(length_limit) {}

// The outer stream owns the inner one, so releasing the outermost stream frees the whole chain.
BoxTokenStream RemoveLongFilterWrapper::box_token_stream(std::string_view text) {
  return std::make_unique<RemoveLongFilterStream>(length_limit_, inner_->box_token_stream(text));
}

TokenStream* RemoveLongFilterWrapper::reuse_token_stream(std::string_view text) {
  // The inner stream is restarted before this one is pointed at it. A null result means that the
  // inner tokenizer cannot reuse streams, and it is passed up so that TextAnalyzer falls back to a
  // boxed stream.
  TokenStream* inner = inner_->reuse_token_stream(text);
  if (inner == nullptr) return nullptr;
  return reuse<RemoveLongFilterStream>(
      reused_, [&](RemoveLongFilterStream& s) { s.restart(*inner); },
      [&] { return std::make_unique<RemoveLongFilterStream>(length_limit_, *inner); });
}

std::unique_ptr<BoxableTokenizer> RemoveLongFilterWrapper::box_clone() const {
  // Clones the inner chain as well, so the copy shares no token or kept stream with this one.
  return std::make_unique<RemoveLongFilterWrapper>(inner_->box_clone(), length_limit_);
}

LowerCaserFilter::LowerCaserFilter(std::unique_ptr<BoxableTokenizer> inner)
    : inner_(std::move(inner)) {}

BoxTokenStream LowerCaserFilter::box_token_stream(std::string_view text) {
  return std::make_unique<LowerCaserTokenStream>(buffer_, inner_->box_token_stream(text));
}

TokenStream* LowerCaserFilter::reuse_token_stream(std::string_view text) {
  TokenStream* inner = inner_->reuse_token_stream(text);
  if (inner == nullptr) return nullptr;
  return reuse<LowerCaserTokenStream>(
      reused_, [&](LowerCaserTokenStream& s) { s.restart(buffer_, *inner); },
      [&] { return std::make_unique<LowerCaserTokenStream>(buffer_, *inner); });
}

std::unique_ptr<BoxableTokenizer> LowerCaserFilter::box_clone() const {
  return std::make_unique<LowerCaserFilter>(inner_->box_clone());
}

// Gives a limit only when the chain below is exactly a length filter directly over
// SimpleTokenizer, as in the "default" analyzer, where the answer is 40. Any other chain gives no
// value.
std::optional<uint64_t> LowerCaserFilter::simple_lowercase_length_limit() const {
  const auto* filter = dynamic_cast<const RemoveLongFilterWrapper*>(inner_.get());
  if (filter == nullptr || dynamic_cast<const SimpleTokenizer*>(&filter->inner()) == nullptr) {
    return std::nullopt;
  }
  return filter->length_limit();
}

StemmerFilter::StemmerFilter(std::unique_ptr<BoxableTokenizer> inner, Language language)
    : inner_(std::move(inner)), language_(language), stemmer_(new_stemmer(language)) {}

// Streams made by this filter hold the same handle and must not be advanced after this.
StemmerFilter::~StemmerFilter() { sb_stemmer_delete(stemmer_); }

BoxTokenStream StemmerFilter::box_token_stream(std::string_view text) {
  return std::make_unique<StemmerTokenStream>(stemmer_, inner_->box_token_stream(text));
}

TokenStream* StemmerFilter::reuse_token_stream(std::string_view text) {
  TokenStream* inner = inner_->reuse_token_stream(text);
  if (inner == nullptr) return nullptr;
  return reuse<StemmerTokenStream>(
      reused_, [&](StemmerTokenStream& s) { s.restart(stemmer_, *inner); },
      [&] { return std::make_unique<StemmerTokenStream>(stemmer_, *inner); });
}

std::unique_ptr<BoxableTokenizer> StemmerFilter::box_clone() const {
  // The clone creates its own stemmer. Sharing the handle would mix up results between the two and
  // delete it twice.
  return std::make_unique<StemmerFilter>(inner_->box_clone(), language_);
}

// ---- analyzer and registry ----

TextAnalyzer::TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
  KOVA_CHECK(tokenizer_ != nullptr, "TextAnalyzer needs a tokenizer");
}

// Copying clones the tokenizer chain. The boxed stream is left behind, since it points into the
// other analyzer's chain.
TextAnalyzer::TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& other) {
  if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
  return *this;
}

// The stream borrows the tokenizer's token, so use one stream at a time and keep the analyzer
// alive meanwhile.
BoxTokenStream TextAnalyzer::token_stream(std::string_view text) {
  return tokenizer_->box_token_stream(text);
}

// The returned stream belongs to this analyzer and is good until the next call, which restarts or
// replaces it.
TokenStream& TextAnalyzer::reused_token_stream(std::string_view text) {
  if (TokenStream* kept = tokenizer_->reuse_token_stream(text)) return *kept;
  return *boxed_.set(tokenizer_->box_token_stream(text));
}

struct TokenizerManager::Registry {
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, TextAnalyzer> analyzers;  // guarded by `lock`
};

namespace {

// Since the limit is exclusive, the longest token kept has 39 bytes.
constexpr uint64_t kDefaultLengthLimit = 40;

// Long tokens are dropped before lowercasing, so the limit applies to the original bytes and no
// work is spent on discarded tokens.
std::unique_ptr<BoxableTokenizer> simple_chain() {
  return std::make_unique<LowerCaserFilter>(std::make_unique<RemoveLongFilterWrapper>(
      std::make_unique<SimpleTokenizer>(), kDefaultLengthLimit));
}

}  // namespace

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {
  register_analyzer("raw", TextAnalyzer(std::make_unique<RawTokenizer>()));
  register_analyzer("default", TextAnalyzer(simple_chain()));
  register_analyzer(
      "en_stem", TextAnalyzer(std::make_unique<StemmerFilter>(simple_chain(), Language::kEnglish)));
  register_analyzer("whitespace", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) {
  std::unique_lock guard(registry_->lock);
  // Registering a name again replaces its analyzer. Copies handed out earlier are separate clones
  // and do not change.
  registry_->analyzers.insert_or_assign(std::string(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock guard(registry_->lock);
  auto it = registry_->analyzers.find(std::string(name));
  if (it == registry_->analyzers.end()) return std::nullopt;
  // The copy is made while the shared lock is held, so several threads may clone the same analyzer
  // at once, and cloning must not modify the source.
  return it->second;
}

// ---- facets ----

FacetTokenStream::FacetTokenStream(std::string_view encoded, Token& token)
    : encoded_(encoded), token_(&token) {
  token_->text.clear();
  token_->offset_from = 0;
  token_->offset_to = 0;
  token_->position = 0;
  token_->position_length = 1;
}

// Emits the empty root and then ever longer prefixes, cut at zero bytes. For "a\0b" the tokens are
// "", "a" and "a\0b".
bool FacetTokenStream::advance() {
  switch (state_) {
    case State::kRootNotEmitted:
      // An empty facet has only the root, so the stream ends after this token.
      state_ = encoded_.empty() ? State::kTerminated : State::kUpToCursor;
      cursor_ = 0;
      return true;
    case State::kUpToCursor: {
      // The search starts one past the cursor because the cursor rests on the separator already
      // found, or on the first byte at the start.
      const size_t next = encoded_.find('\0', cursor_ + 1);
      if (next == std::string_view::npos) {
        token_->text.append(encoded_.substr(cursor_));
        state_ = State::kTerminated;
      } else {
        // Appends to the text of the previous token, separator included, so the text must not be
        // altered between calls.
        token_->text.append(encoded_.substr(cursor_, next - cursor_));
        cursor_ = next;
      }
      return true;
    }
    case State::kTerminated:
      return false;
  }
  return false;
}

}  // namespace brennox::tokenizer
