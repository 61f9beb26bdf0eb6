// Indexes in memory for the segment writer tests, a directory whose writes to chosen files
// fail, and reading a written segment's postings back.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/postings/inverted_index_test_util.h"

namespace brennox::indexer::testing {

inline index::Index ram_index(schema::Schema schema, index::IndexSettings settings = {}) {
  index::IndexBuilder builder;
  builder.set_schema(std::move(schema)).set_settings(settings);
  return builder.create_in_ram().value();
}

// A RamDirectory whose writes to files with one of the given extensions fail.
class FailingDirectory final : public directory::Directory {
 public:
  explicit FailingDirectory(std::set<std::string> failing_extensions,
                            directory::RamDirectory inner = directory::RamDirectory())
      : failing_(std::move(failing_extensions)), inner_(std::move(inner)) {}

  const directory::RamDirectory& inner() const { return inner_; }

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>(failing_, inner_);
  }
  std::string debug_string() const override { return "FailingDirectory"; }
  directory::Result<std::shared_ptr<const common::FileHandle>, error::OpenReadError>
  get_file_handle(const directory::Path& p) const override {
    return inner_.get_file_handle(p);
  }
  directory::Result<void, error::DeleteError> delete_file(const directory::Path& p) const override {
    return inner_.delete_file(p);
  }
  directory::Result<bool, error::OpenReadError> exists(const directory::Path& p) const override {
    return inner_.exists(p);
  }
  directory::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> open_write(
      const directory::Path& p) const override {
    auto handle = inner_.open_write(p);
    if (!handle || !failing_.contains(p.extension().string())) return handle;
    return std::make_unique<directory::WriteHandle>(std::make_unique<FailingWriter>());
  }
  directory::Result<std::vector<uint8_t>, error::OpenReadError> atomic_read(
      const directory::Path& p) const override {
    return inner_.atomic_read(p);
  }
  common::IoResult<void> atomic_write(const directory::Path& p,
                                      common::Bytes bytes) const override {
    return inner_.atomic_write(p, bytes);
  }
  common::IoResult<void> sync_directory() const override { return inner_.sync_directory(); }
  directory::Result<directory::HeldLock, error::LockError> acquire_lock(
      const directory::Lock& lock) const override {
    return inner_.acquire_lock(lock);
  }
  error::Result<directory::WatchSubscription> watch(
      directory::WatchCallback callback) const override {
    return inner_.watch(std::move(callback));
  }

 private:
  struct FailingWriter final : common::TerminatingWrite {
    common::IoResult<size_t> write(common::Bytes) override { return fail(); }
    common::IoResult<void> flush() override { return kovadb::unexpected(error()); }
    common::IoResult<void> terminate_ref() override { return kovadb::unexpected(error()); }
    static common::IoError error() { return common::other_error("injected write failure"); }
    static common::IoResult<size_t> fail() { return kovadb::unexpected(error()); }
  };

  std::set<std::string> failing_;
  directory::RamDirectory inner_;
};

// Whether the segment's file of `kind` carries a valid footer.
inline bool has_footer(const index::Segment& segment, index::SegmentFileKind kind) {
  return segment.open_read(kind).has_value();
}

// The postings of one field of a written segment.
inline postings::testing::FieldPostings segment_field_postings(const index::Segment& segment,
                                                               uint32_t field,
                                                               schema::IndexRecordOption option) {
  using K = index::SegmentFileKind;
  return postings::testing::read_field_postings(
      segment.open_read(K::kTerms).value(), segment.open_read(K::kPostings).value(),
      segment.open_read(K::kPositions).value(), field, option);
}

// The postings of one field read through a SegmentReader; `requested` may choose a smaller
// option per term (the typed terms of a JSON field have no frequencies).
inline postings::testing::FieldPostings reader_field_postings(
    const index::SegmentReader& reader, uint32_t field,
    const std::function<schema::IndexRecordOption(std::string_view)>& requested = nullptr) {
  using postings::testing::DocPostings;
  postings::testing::FieldPostings out;
  auto inverted = reader.inverted_index(schema::Field(field));
  EXPECT_TRUE(inverted.has_value());
  if (!inverted) return out;
  const index::InvertedIndexReader& ii = **inverted;
  auto stream = ii.termdict().stream().value();
  while (stream.advance().value()) {
    const std::string term(stream.key().begin(), stream.key().end());
    postings::testing::TermPostings& tp = out[term];
    tp.doc_freq = stream.value().doc_freq;
    const schema::IndexRecordOption option = requested ? requested(term) : ii.record_option();
    auto sp = ii.read_postings_from_terminfo(stream.value(), option);
    EXPECT_TRUE(sp.has_value());
    for (uint32_t d = sp->doc(); d != docset::TERMINATED; d = sp->advance()) {
      DocPostings dp{d, option == schema::IndexRecordOption::kBasic ? 0 : sp->term_freq(), {}};
      if (option == schema::IndexRecordOption::kWithFreqsAndPositions) sp->positions(dp.positions);
      tp.docs.push_back(std::move(dp));
    }
    EXPECT_FALSE(sp->corrupted());
  }
  return out;
}

}  // namespace brennox::indexer::testing
