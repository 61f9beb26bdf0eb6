// The token record, the token-stream interface of tokenizers and filters, and the JSON form
// of a list of tokens (pre-tokenised text).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace brennox::common {
class JsonReader;
class JsonWriter;
}  // namespace brennox::common

namespace brennox::tokenizer_api {

struct Token {
  // Byte offset of the token's first byte in the text handed to the tokenizer.
  uint64_t offset_from = 0;
  // Byte offset just after its last byte.
  uint64_t offset_to = 0;
  // Position in the stream; a reset token holds the largest value, so that the first advance
  // (a wrapping increment) gives 0.
  uint64_t position = std::numeric_limits<uint64_t>::max();
  std::string text;
  // Number of positions the token covers.
  uint64_t position_length = 1;

  // Back to the state in which a tokenizer starts; the text keeps its buffer.
  void reset();
  bool operator==(const Token&) const = default;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false at the end of the stream.
  virtual bool advance() = 0;
  // The current token. REQUIRES: advance() returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // advance(), then the current token, or nullptr at the end.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Calls sink with every remaining token.
  void process(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

// A stream over a supplied list of tokens (pre-tokenised text).
class TokenListStream final : public TokenStream {
 public:
  explicit TokenListStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  std::vector<Token> tokens_;
  size_t current_ = 0;
  bool started_ = false;
};

// One token as a JSON record ("struct Token"): an object with the five keys below, or an array
// of the five values in field order.
bool read_token(common::JsonReader& reader, Token& token);
// A JSON array of tokens.
bool read_tokens(common::JsonReader& reader, std::vector<Token>& tokens);
void write_token(common::JsonWriter& writer, const Token& token);
void write_tokens(common::JsonWriter& writer, const std::vector<Token>& tokens);

// Writes the tokens as a JSON array of objects with the keys "offset_from", "offset_to",
// "position", "text" and "position_length", in that order.
std::string tokens_to_json(const std::vector<Token>& tokens);
// Reads a JSON array whose elements are such objects (keys in any order, unknown keys
// ignored) or arrays of the five values in field order. The error is the reader's error in its
// display form ("{} at line {} column {}").
kovadb::Result<std::vector<Token>, std::string> tokens_from_json(std::string_view json);

}  // namespace brennox::tokenizer_api
