// Writing the postings, positions and term dictionary sections of a segment's fields.
//
// Postings of one term (n documents, f = n div 128 full blocks):
//   [VInt skip length][f skip entries]   only when n >= 128
//   [f full blocks: packed documents (strict deltas), then packed frequencies minus one]
//   [tail: n mod 128 VInt document deltas, then as many VInt term frequencies]
// Skip entry: u32 last doc, u8 width|0x40, then (with frequencies) u8 frequency width,
// [u32 sum of the block's frequencies, positions fields only], u8 block-max fieldnorm id,
// u8 min(block-max tf, 255). Positions of one term: VInt(full blocks), their widths, the packed
// blocks, the remaining deltas as VInts.
//
// Thread safety: one thread uses an InvertedIndexSerializer and its FieldSerializer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "text_engine/common/io.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/query/bm25.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::postings {

using common::IoResult;
using schema::IndexRecordOption;

// What the serializer needs of a field's norms to compute block-max pairs.
class FieldNormSource {
 public:
  virtual ~FieldNormSource() = default;
  virtual uint8_t fieldnorm_id(uint32_t doc) const = 0;
  virtual uint32_t num_docs() const = 0;
};

void append_vint_u32(std::vector<uint8_t>& out, uint32_t v);

class PositionSerializer {
 public:
  explicit PositionSerializer(common::ByteSink& sink) : out_(sink) {}
  void write_all(std::span<const uint32_t> deltas);
  // Packs a block of 128 deltas, or writes a shorter one as VInts; an empty block writes nothing.
  void flush_block();
  // Flushes the open block and writes the term's positions; called once per term.
  IoResult<void> close_term();
  uint64_t written_bytes() const { return out_.written_bytes(); }
  IoResult<void> flush() { return out_.flush(); }

 private:
  common::CountingWriter out_;
  std::array<uint32_t, 128> block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  std::vector<uint8_t> buffer_;
};

class PostingsSerializer {
 public:
  PostingsSerializer(common::ByteSink& sink, IndexRecordOption option, float average_fieldnorm,
                     const FieldNormSource* norms)
      : out_(sink), option_(option), average_fieldnorm_(average_fieldnorm), norms_(norms) {}

  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(uint32_t doc, uint32_t term_freq);
  IoResult<void> close_term(uint32_t doc_freq);
  uint64_t written_bytes() const { return out_.written_bytes(); }
  common::CountingWriter& writer() { return out_; }

 private:
  void write_block();
  std::pair<uint8_t, uint32_t> block_max_pair() const;

  common::CountingWriter out_;
  IndexRecordOption option_;
  float average_fieldnorm_;
  const FieldNormSource* norms_;
  std::array<uint32_t, 128> docs_{};
  std::array<uint32_t, 128> freqs_{};
  size_t block_len_ = 0;
  uint32_t last_doc_encoded_ = 0;
  bool term_has_freq_ = false;
  std::optional<query::Bm25Weight> bm25_;
  std::vector<uint8_t> skip_;
  std::vector<uint8_t> buffer_;
};

class FieldSerializer {
 public:
  // REQUIRES: a term is not open (asserted with the protocol's message).
  IoResult<void> new_term(std::string_view term, uint32_t term_doc_freq, bool record_term_freq) {
    return new_term(common::as_bytes(term), term_doc_freq, record_term_freq);
  }
  IoResult<void> new_term(common::Bytes term, uint32_t term_doc_freq, bool record_term_freq);
  // REQUIRES: in a positions field, position_deltas.size() == term_freq.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  IoResult<void> close_term();
  IoResult<void> close();

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(termdict::TermDictionaryBuilder dict,
                  std::unique_ptr<PostingsSerializer> postings,
                  std::unique_ptr<PositionSerializer> positions)
      : dict_(std::move(dict)), postings_(std::move(postings)), positions_(std::move(positions)) {}

  termdict::TermDictionaryBuilder dict_;
  std::unique_ptr<PostingsSerializer> postings_;
  std::unique_ptr<PositionSerializer> positions_;
  termdict::TermInfo term_info_;
  uint64_t term_ord_ = 0;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(directory::CompositeWrite terms, directory::CompositeWrite postings,
                          directory::CompositeWrite positions, schema::Schema schema)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        schema_(std::move(schema)) {}

  // The serializer of one field; only one is alive at a time. `norms` may be null.
  IoResult<FieldSerializer> new_field(schema::Field field, uint64_t total_num_tokens,
                                      const FieldNormSource* norms);
  // Closes the three composite files.
  IoResult<void> close();

 private:
  directory::CompositeWrite terms_;
  directory::CompositeWrite postings_;
  directory::CompositeWrite positions_;
  schema::Schema schema_;
};

}  // namespace brennox::postings
