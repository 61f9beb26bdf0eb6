// Index: the handle of one text index (its managed directory, schema, settings, analyzers,
// executor and the tracker of its live segment records); IndexBuilder, which creates an index;
// Segment, the handle through which one segment's files are opened; and the writing of the
// meta.json of a new index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "text_engine/core/core/executor.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/directory/managed_directory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/index_meta.h"
#include "text_engine/core/index/segment_id.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::reader {
class IndexReaderBuilder;
}  // namespace brennox::reader

namespace brennox::indexer {
class IndexWriter;
}  // namespace brennox::indexer

namespace brennox::index {

class Segment;

// Copies share the schema, the analyzer registries, the executor and the tracker; each copy
// has its own handle on the directory. Any number of threads may use copies at once.
class Index {
 public:
  // The index of `metas` over `directory`, with the single-thread executor and fresh default
  // analyzer registries. Reads nothing.
  static Index open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaTracker tracker);
  // Opens the index held by `directory`: wraps it and reads meta.json (OpenReadError when there
  // is none, the errors of load_metas otherwise).
  static error::Result<Index> open(std::unique_ptr<directory::Directory> directory);

  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  const directory::ManagedDirectory& directory() const { return *directory_; }
  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const core::Executor& executor() const { return executor_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizer() const { return fast_field_tokenizers_; }
  const SegmentMetaTracker& tracker() const { return tracker_; }

  void set_tokenizers(tokenizer::TokenizerManager tokenizers) {
    tokenizers_ = std::move(tokenizers);
  }
  void set_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers) {
    fast_field_tokenizers_ = std::move(tokenizers);
  }
  void set_executor(core::Executor executor) { executor_ = std::move(executor); }

  // The current commit, its segment records tracked by this index.
  error::Result<IndexMeta> load_metas() const;

  Segment segment(SegmentMeta meta) const;
  // A segment with a new random id, max_doc 0 and no deletes, tracked here.
  Segment new_segment() const;
  // A tracked record with the flag that keeps its temporary store file.
  SegmentMeta new_segment_meta(SegmentId segment_id, uint32_t max_doc) const {
    return tracker_.new_segment_meta(segment_id, max_doc);
  }

  // The builder of a reader of this index; defined with the reader.
  reader::IndexReaderBuilder reader_builder() const;
  // The index's writer for an overall memory budget in bytes; defined with the writer
  // (indexer/index_writer.h).
  error::Result<indexer::IndexWriter> writer(uint64_t overall_memory_budget) const;

 private:
  Index(directory::ManagedDirectory directory, schema::Schema schema, IndexSettings settings,
        SegmentMetaTracker tracker);

  // Boxed so that a copy makes a new directory handle (ManagedDirectory copies its inner
  // directory with box_clone).
  std::unique_ptr<directory::ManagedDirectory> directory_;
  schema::Schema schema_;
  IndexSettings settings_;
  core::Executor executor_ = core::Executor::single_thread();
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  SegmentMetaTracker tracker_;
};

// Carries what a new index is created with. Belongs to one thread.
class IndexBuilder {
 public:
  IndexBuilder() = default;

  IndexBuilder& set_schema(schema::Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& set_settings(IndexSettings settings) {
    settings_ = settings;
    return *this;
  }
  IndexBuilder& set_tokenizers(tokenizer::TokenizerManager tokenizers) {
    tokenizers_ = std::move(tokenizers);
    return *this;
  }
  IndexBuilder& set_fast_field_tokenizers(tokenizer::TokenizerManager tokenizers) {
    fast_field_tokenizers_ = std::move(tokenizers);
    return *this;
  }

  // InvalidArgument "no schema passed" without a schema.
  error::Result<void> validate() const;
  // IndexBuilderMissingArgument naming "schema" without one.
  error::Result<schema::Schema> get_expect_schema() const;

  // Creates a new, empty index in `directory`: IndexAlreadyExists (and nothing written) when it
  // holds meta.json, OpenReadError when it cannot tell.
  error::Result<Index> create(std::unique_ptr<directory::Directory> directory) const;
  // The same in a new in-memory directory.
  error::Result<Index> create_in_ram() const;

 private:
  error::Result<Index> create_in_wrapped(std::unique_ptr<directory::Directory> directory) const;

  std::optional<schema::Schema> schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
};

// One segment of an index: a copy of the index and the segment's record. Cheap to copy.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const schema::Schema& schema() const { return index_.schema(); }
  std::filesystem::path relative_path(SegmentFileKind kind) const {
    return meta_.relative_path(kind);
  }

  // The file of `kind` through the managed directory, its footer checked and stripped and its
  // body checked against the footer (ManagedDirectory::open_read_checked): once per index, so
  // a damaged or misplaced file is DataCorruption before any reader trusts its contents.
  error::Result<common::FileSlice> open_read(SegmentFileKind kind) const;
  // Creates the file of `kind` (registered as managed; the footer is added at terminate).
  kovadb::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> open_write(
      SegmentFileKind kind) const;

  // The segment with a new record of the same id carrying `num_docs` documents.
  // REQUIRES: the record has max_doc 0 and no deletes.
  Segment with_document_count(uint32_t num_docs) const {
    return Segment(index_, meta_.with_max_doc(num_docs));
  }
  // The segment with a new record carrying the given deletes.
  Segment with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const {
    return Segment(index_, meta_.with_deletes(num_deleted_docs, opstamp));
  }

 private:
  Index index_;
  SegmentMeta meta_;
};

// Writes the meta.json of an empty index (the settings, no segments, the schema, opstamp 0, no
// payload) and syncs the directory once more.
error::Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                                   const directory::Directory& directory);

}  // namespace brennox::index
