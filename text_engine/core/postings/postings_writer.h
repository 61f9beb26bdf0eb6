// Postings writers: they record every occurrence of a field's terms into the indexing context
// and, when the segment is written, replay each term's recorder into the field serializer.
//
// A writer is a template over its recorder, so the per-token path (index_text's loop) makes no
// virtual call; only whole values (one text, one typed value) go through the interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/core/postings/indexing_context.h"
#include "text_engine/core/postings/recorder.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/stacker/memory_arena.h"
#include "text_engine/tokenizer_api/token.h"

namespace brennox::postings {

class FieldSerializer;

// Tokens longer than this many bytes are dropped: neither recorded nor counted.
inline constexpr size_t kMaxTokenLen = 65530;

// One term of a field as the serialisation sees it: the term bytes (from the type code on)
// borrowed from the term table's arena, the JSON path rank (0 outside JSON fields) and the
// address of the recorder record.
struct TermEntry {
  uint32_t field = 0;
  uint32_t ordered_path_id = 0;
  const uint8_t* bytes = nullptr;
  uint32_t len = 0;
  stacker::Addr recorder_addr;

  std::span<const uint8_t> term_bytes() const { return {bytes, len}; }
};

// The terms of one text value waiting to be recorded. The token loop collects a few of them,
// then records them in passes that first pull each term's table cell, table entry and list
// tail towards the cache, so that the memory waits of neighbouring terms overlap instead of
// following one another. Reused for every value; it allocates only while it grows.
struct PendingTerms {
  static constexpr size_t kCapacity = 32;
  // Recording starts early once the keys take this many bytes.
  static constexpr size_t kFlushBytes = 8192;

  std::vector<uint8_t> keys;  // key bytes back to back; the first keys_len are in use
  size_t keys_len = 0;
  size_t len = 0;
  std::array<uint32_t, kCapacity> key_end{};
  std::array<uint32_t, kCapacity> hash{};
  std::array<uint32_t, kCapacity> position{};
  std::array<uint32_t, kCapacity> value_addr{};  // found in the table before recording, or null

  std::span<const uint8_t> key(size_t i) const {
    const size_t begin = i == 0 ? 0 : key_end[i - 1];
    return {keys.data() + begin, key_end[i] - begin};
  }
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` in `doc` at `position`.
  virtual void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                         IndexingContext& ctx) = 0;
  // Writes the field's terms, sorted by path rank and bytes; `paths` gives the JSON paths by
  // rank. The first error ends the call.
  virtual common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                           std::span<const std::string_view> paths,
                                           const IndexingContext& ctx,
                                           FieldSerializer& serializer) = 0;
  // Records every token of one text value. On entry `term` holds the prefix of every token's
  // term (the field header, and for JSON the path id and type code), and it holds it again on
  // return. Tokens take positions from pos.end_position on; afterwards pos counts them and
  // its end lies one past the furthest token end plus a gap of one.
  virtual void index_text(uint32_t doc, tokenizer_api::TokenStream& tokens, IndexingTerm& term,
                          IndexingContext& ctx, IndexingPosition& pos) = 0;
  // index_text over the tokens the default analyzer makes of an ASCII text, split here: the
  // runs of ASCII letters and digits, lower-cased, one position each, and those of
  // `length_limit` bytes or more dropped but keeping their position. Records exactly what
  // index_text would; false (nothing recorded) when this writer has no such path.
  // REQUIRES: every byte of `text` is below 0x80.
  virtual bool index_ascii_text(uint32_t, std::string_view, uint64_t, IndexingTerm&,
                                IndexingContext&, IndexingPosition&) {
    return false;
  }
  // Occurrences subscribed so far.
  virtual uint64_t total_num_tokens() const = 0;
};

template <typename Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 IndexingContext& ctx) override {
    record(doc, position, term, ctx);
  }
  common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                   std::span<const std::string_view> paths,
                                   const IndexingContext& ctx,
                                   FieldSerializer& serializer) override;
  void index_text(uint32_t doc, tokenizer_api::TokenStream& tokens, IndexingTerm& term,
                  IndexingContext& ctx, IndexingPosition& pos) override {
    index_tokens(doc, tokens, term, ctx, pos);
  }
  // Handles terms whose prefix (field header) takes at most IndexingTerm::kHeaderLen bytes.
  bool index_ascii_text(uint32_t doc, std::string_view text, uint64_t length_limit,
                        IndexingTerm& term, IndexingContext& ctx, IndexingPosition& pos) override;
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // The non-virtual forms the JSON writer and the token loop call.
  void record(uint32_t doc, uint32_t position, const IndexingTerm& term, IndexingContext& ctx) {
    ++total_num_tokens_;
    stacker::MemoryArena& arena = ctx.arena;
    ctx.term_index.mutate_or_create<Recorder>(
        term.serialized_term(),
        [&](std::optional<Recorder> current) { return updated(current, doc, position, arena); });
  }
  void index_tokens(uint32_t doc, tokenizer_api::TokenStream& tokens, IndexingTerm& term,
                    IndexingContext& ctx, IndexingPosition& pos);
  // Writes one term from its recorder record: opens it, replays the list, closes it.
  static common::IoResult<void> serialize_one_term(std::span<const uint8_t> term_bytes,
                                                   stacker::Addr recorder_addr,
                                                   BufferLender& buffers,
                                                   const IndexingContext& ctx,
                                                   FieldSerializer& serializer);

 private:
  // The recorder after one more occurrence of its term in `doc` at `position`.
  static Recorder updated(std::optional<Recorder> current, uint32_t doc, uint32_t position,
                          stacker::MemoryArena& arena) {
    if (!current) return first_occurrence(doc, position, arena);
    add_occurrence(*current, doc, position, arena);
    return *current;
  }
  static Recorder first_occurrence(uint32_t doc, uint32_t position, stacker::MemoryArena& arena) {
    Recorder r;
    r.new_doc(doc, arena);
    r.record_position(position, arena);
    return r;
  }
  static void add_occurrence(Recorder& r, uint32_t doc, uint32_t position,
                             stacker::MemoryArena& arena) {
    if (r.current_doc != doc) {
      r.close_doc(arena);
      r.new_doc(doc, arena);
    }
    r.record_position(position, arena);
  }
  // Records the pending terms of `doc` in their order and empties the batch.
  void record_pending(uint32_t doc, IndexingContext& ctx);
  // Adds the term `prefix` + lower-cased `token` (ASCII) at `position` to the batch, and
  // records the batch when it is full. `readable_end` bounds what may be read after the
  // token.
  void add_pending_ascii(uint32_t doc, std::span<const uint8_t> prefix, const uint8_t* token,
                         size_t len, const uint8_t* readable_end, uint32_t position,
                         IndexingContext& ctx);

  uint64_t total_num_tokens_ = 0;
  PendingTerms pending_;
};

// The writer of a JSON object field: texts go to a writer of the field's recorder, typed
// values (numbers, booleans, dates) to a documents-only writer.
template <typename Recorder>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 IndexingContext& ctx) override {
    non_str_writer_.record(doc, position, term, ctx);
  }
  common::IoResult<void> serialize(std::span<const TermEntry> terms,
                                   std::span<const std::string_view> paths,
                                   const IndexingContext& ctx,
                                   FieldSerializer& serializer) override;
  void index_text(uint32_t doc, tokenizer_api::TokenStream& tokens, IndexingTerm& term,
                  IndexingContext& ctx, IndexingPosition& pos) override {
    str_writer_.index_tokens(doc, tokens, term, ctx, pos);
  }
  uint64_t total_num_tokens() const override {
    return str_writer_.total_num_tokens() + non_str_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<Recorder> str_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_writer_;
};

extern template class SpecializedPostingsWriter<DocIdRecorder>;
extern template class SpecializedPostingsWriter<TermFrequencyRecorder>;
extern template class SpecializedPostingsWriter<TfAndPositionRecorder>;
extern template class JsonPostingsWriter<DocIdRecorder>;
extern template class JsonPostingsWriter<TermFrequencyRecorder>;
extern template class JsonPostingsWriter<TfAndPositionRecorder>;

// The writer for a field, by its type and the record option of its text indexing options
// (documents only for every other type, and for text and JSON fields without indexing).
std::unique_ptr<PostingsWriter> postings_writer_for_field(const schema::FieldEntry& entry);

}  // namespace brennox::postings
