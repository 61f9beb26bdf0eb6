/*
 * Replays a token list through the pull-style stream interface and converts such lists to and from
 * JSON. Reading goes from the whole text to the array to one record, with each step returning
 * false on failure, and only the outermost call turns that into an error string. Writing nests the
 * same way around one shared writer.
 */
#include "text_engine/tokenizer_api/token.h"

#include "src/common/check.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/common/json_writer.h"

namespace brennox::tokenizer_api {

void Token::reset() {
  offset_from = 0;
  offset_to = 0;
  position = std::numeric_limits<uint64_t>::max();
  text.clear();
  position_length = 1;
}

// The first call selects index 0 without stepping; later calls step until the index equals the
// size and then leave it there. With two tokens the index goes 0, 1, 2, 2 and the results are
// true, true, false, false.
bool TokenListStream::advance() {
  if (!started_) {
    started_ = true;
    current_ = 0;
  } else if (current_ < tokens_.size()) {
    ++current_;
  }
  return current_ < tokens_.size();
}

const Token& TokenListStream::token() const {
  KOVA_CHECK(started_, "TokenStream not initialized. You should call advance() at least once.");
  KOVA_CHECK(current_ < tokens_.size(), "TokenStream is exhausted");
  return tokens_[current_];
}

Token& TokenListStream::token_mut() {
  KOVA_CHECK(started_, "TokenStream not initialized. You should call advance() at least once.");
  KOVA_CHECK(current_ < tokens_.size(), "TokenStream is exhausted");
  return tokens_[current_];
}

namespace {

// The order here fixes the member numbers that read_token switches on, so both must change
// together.
constexpr common::JsonMember kTokenMembers[] = {
    {"offset_from"}, {"offset_to"}, {"position"}, {"text"}, {"position_length"}};
constexpr common::JsonRecord kTokenRecord{"struct Token", kTokenMembers};

}  // namespace

bool read_token(common::JsonReader& reader, Token& token) {
  return reader.read_record(kTokenRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return reader.read_u64(token.offset_from);
      case 1:
        return reader.read_u64(token.offset_to);
      case 2:
        return reader.read_u64(token.position);
      case 3:
        return reader.read_string(token.text);
      default:
        return reader.read_u64(token.position_length);
    }
  });
}

bool read_tokens(common::JsonReader& reader, std::vector<Token>& tokens) {
  tokens.clear();
  return reader.read_seq("a sequence", [&] {
    // The element is added before it is read, so a failed read leaves a partly filled token at the
    // end of the list.
    Token& token = tokens.emplace_back();
    return read_token(reader, token);
  });
}

void write_token(common::JsonWriter& writer, const Token& token) {
  writer.begin_object();
  writer.key("offset_from").u64(token.offset_from);
  writer.key("offset_to").u64(token.offset_to);
  writer.key("position").u64(token.position);
  writer.key("text").string(token.text);
  writer.key("position_length").u64(token.position_length);
  writer.end_object();
}

void write_tokens(common::JsonWriter& writer, const std::vector<Token>& tokens) {
  writer.begin_array();
  for (const Token& token : tokens) write_token(writer, token);
  writer.end_array();
}

std::string tokens_to_json(const std::vector<Token>& tokens) {
  common::JsonWriter writer;
  write_tokens(writer, tokens);
  return writer.take();
}

kovadb::Result<std::vector<Token>, std::string> tokens_from_json(std::string_view json) {
  auto tokens = common::read_json<std::vector<Token>>(json, read_tokens);
  // On failure only the message is returned, and tokens read before the error are dropped.
  if (!tokens.has_value()) return kovadb::unexpected(tokens.error().display());
  return std::move(tokens).value();
}

}  // namespace brennox::tokenizer_api
