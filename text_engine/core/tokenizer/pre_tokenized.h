// Text whose tokens were made outside the engine: the text, its finished token list, their
// compact JSON form and the stream that replays the tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/tokenizer_api/token.h"

namespace brennox::tokenizer {

using tokenizer_api::Token;

// A text and its tokens. Nothing ties the tokens to the text: offsets, positions and token
// texts are kept exactly as supplied.
struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  bool operator==(const PreTokenizedString&) const = default;

  // {"text":"..","tokens":[{"offset_from":..,"offset_to":..,"position":..,"text":"..",
  // "position_length":..}]} with no whitespace.
  std::string to_json() const;
  // An object with "text" and "tokens" exactly once each (other keys skipped), or the array
  // [text, tokens]; whitespace around the value only.
  static kovadb::Result<PreTokenizedString, common::JsonError> from_json(std::string_view json);
};

// Reads the record at the reader's position (object or two-element array form).
bool read_pre_tokenized_string(common::JsonReader& reader, PreTokenizedString& out);

// Replays the stored tokens unchanged: no filter runs and nothing is dropped.
using PreTokenizedStream = tokenizer_api::TokenListStream;

inline PreTokenizedStream make_pre_tokenized_stream(PreTokenizedString value) {
  return PreTokenizedStream(std::move(value.tokens));
}

}  // namespace brennox::tokenizer
