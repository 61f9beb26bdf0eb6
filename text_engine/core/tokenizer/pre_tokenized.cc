/*
 * Writes a text with its ready-made tokens as compact JSON and reads it back, leaving the token
 * list itself to the tokenizer API's own functions.
 */
#include "text_engine/core/tokenizer/pre_tokenized.h"

#include "text_engine/common/json_writer.h"

namespace brennox::tokenizer {

namespace {

// The order matters: the reader callback receives an index into this list, with 0 for the text and
// 1 for the tokens.
constexpr common::JsonMember kMembers[] = {{"text"}, {"tokens"}};
constexpr common::JsonRecord kRecord{"struct PreTokenizedString", kMembers};

}  // namespace

std::string PreTokenizedString::to_json() const {
  // The size is only an estimate for the output.
  common::JsonWriter writer(common::JsonWriter::Style::kCompact,
                            32 + text.size() + tokens.size() * 96);
  writer.begin_object();
  writer.key("text").string(text);
  writer.key("tokens");
  tokenizer_api::write_tokens(writer, tokens);
  writer.end_object();
  return writer.take();
}

bool read_pre_tokenized_string(common::JsonReader& reader, PreTokenizedString& out) {
  return reader.read_record(kRecord, [&](size_t member) {
    return member == 0 ? reader.read_string(out.text)
                       : tokenizer_api::read_tokens(reader, out.tokens);
  });
}

kovadb::Result<PreTokenizedString, common::JsonError> PreTokenizedString::from_json(
    std::string_view json) {
  return common::read_json<PreTokenizedString>(json, read_pre_tokenized_string);
}

}  // namespace brennox::tokenizer
