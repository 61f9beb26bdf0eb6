// Writing small segments' inverted indexes in memory and opening their terms, for tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/postings/serializer.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::postings::testing {

// One term to write, in parallel arrays: entry i of `tfs` and `positions` belongs to docs[i].
// Either may be left empty, but a non-empty one must cover every document, since tf() and
// write_field index it without a check.
struct TermSpec {
  std::string term;
  std::vector<uint32_t> docs;
  std::vector<uint32_t> tfs;                     // empty: all 1 (or the positions' counts)
  std::vector<std::vector<uint32_t>> positions;  // per document, increasing; positions fields
  bool record_tf = true;

  // A document-only term passes tf 0 and no positions, as its recorder does.
  uint32_t tf(size_t i) const {
    // The first rule that applies wins: a term without frequencies gives 0 whatever else is set,
    // then the position count overrides `tfs`. With positions {{1, 4, 9}} and tfs {7}, tf(0) is 3.
    if (!record_tf) return 0;
    if (!positions.empty()) return static_cast<uint32_t>(positions[i].size());
    return tfs.empty() ? 1 : tfs[i];
  }
};

// Fields 0, 1, 2 record Basic, WithFreqs, WithFreqsAndPositions.
inline IndexRecordOption option_of(uint32_t field) { return static_cast<IndexRecordOption>(field); }

// The norm ids may differ between documents; `ids` needs an entry for each document that is asked
// about, and `docs` has to be set separately.
struct ConstantNorms final : FieldNormSource {
  uint32_t docs = 0;
  std::vector<uint8_t> ids;  // per document
  uint8_t fieldnorm_id(uint32_t doc) const override { return ids[doc]; }
  uint32_t num_docs() const override { return docs; }
};

struct WrittenField {
  common::FileSlice postings_body = common::FileSlice::empty();  // after the 8-byte header
  common::FileSlice positions = common::FileSlice::empty();
  // Indexed by term ordinal. The terms go in sorted, so infos[i] belongs to the i-th TermSpec
  // given to write_field.
  std::vector<termdict::TermInfo> infos;
  IndexRecordOption option;

  std::vector<uint8_t> postings_of(size_t term) const {
    const auto& r = infos[term].postings_range;
    return bytes(postings_body, r);
  }
  std::vector<uint8_t> positions_of(size_t term) const {
    return bytes(positions, infos[term].positions_range);
  }
  // Takes the option the field was written with as well as the requested one, so a test can read a
  // field at less detail than it stores.
  error::Result<SegmentPostings> open(size_t term, IndexRecordOption requested) const {
    return read_postings_from_terminfo(infos[term], postings_body, positions, option, requested);
  }
  static std::vector<uint8_t> bytes(const common::FileSlice& s, const common::ByteRange& r) {
    auto b = s.read_bytes_slice(r.start, r.end).value();
    auto v = b.as_slice();
    return std::vector<uint8_t>(v.begin(), v.end());
  }
};

inline schema::Schema three_field_schema() {
  schema::SchemaBuilder builder;
  for (uint32_t f = 0; f < 3; ++f) {
    schema::TextOptions o;
    // Field f must be added in the f-th round, because write_field uses the same number both as
    // the field id and for option_of.
    o.indexing = schema::TextFieldIndexing{option_of(f), true, schema::TokenizerName()};
    builder.add_field(schema::FieldEntry("f" + std::to_string(f), schema::FieldType::str(o)));
  }
  return std::move(builder).build();
}

// Writes the terms (sorted, as given) into field `field` and reads the files back.
inline WrittenField write_field(uint32_t field, const std::vector<TermSpec>& terms,
                                const FieldNormSource* norms = nullptr, uint64_t tokens = 0) {
  directory::RamDirectory dir;
  InvertedIndexSerializer ser(directory::CompositeWrite(dir.open_write("t").value()),
                              directory::CompositeWrite(dir.open_write("p").value()),
                              directory::CompositeWrite(dir.open_write("q").value()),
                              three_field_schema());
  {
    // The inner block ends the field serializer's life before the whole serializer is closed
    // below.
    FieldSerializer fs = ser.new_field(schema::Field(field), tokens, norms).value();
    std::vector<uint32_t> deltas;
    for (const TermSpec& t : terms) {
      EXPECT_TRUE(fs.new_term(t.term, static_cast<uint32_t>(t.docs.size()), t.record_tf));
      for (size_t i = 0; i < t.docs.size(); ++i) {
        deltas.clear();
        if (!t.positions.empty()) {
          // Deltas restart from 0 in each document, so the first one is the position itself:
          // positions 3, 5, 9 are passed as 3, 2, 4.
          uint32_t prev = 0;
          for (uint32_t p : t.positions[i]) {
            deltas.push_back(p - prev);
            prev = p;
          }
        }
        fs.write_doc(t.docs[i], t.tf(i), deltas);
      }
      EXPECT_TRUE(fs.close_term());
    }
    EXPECT_TRUE(fs.close());
  }
  EXPECT_TRUE(ser.close());
  auto open = [&](const char* name) {
    return directory::CompositeFile::open(dir.open_read(name).value())
        .value()
        .open_read_with_idx(field, 0)
        .value();
  };
  WrittenField out;
  // The ranges in TermInfo count from after the 8-byte header, so it is cut off once here.
  out.postings_body = open("p").slice_from(8);
  out.positions = open("q");
  auto dict =
      termdict::TermDictionary::open(termdict::strip_dictionary_type(open("t")).value()).value();
  for (uint64_t i = 0; i < dict.num_terms(); ++i)
    out.infos.push_back(dict.term_info_from_ord(i).value());
  out.option = option_of(field);
  return out;
}

// iota_docs(5, 3, 2) gives 5, 7, 9; n = 0 gives an empty list.
inline std::vector<uint32_t> iota_docs(uint32_t from, uint32_t n, uint32_t step = 1) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = from + i * step;
  return v;
}

}  // namespace brennox::postings::testing
