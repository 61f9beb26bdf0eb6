/*
 * Creates and opens indexes and gives access to the files of their segments. Opening wraps the raw
 * directory, loads meta.json and builds the handle from it; creating writes a fresh meta.json
 * first and then builds the handle from the same values without reading them back. Segment file
 * calls turn a file kind into a path through the segment's record and pass it to the index's
 * managed directory.
 */
#include "text_engine/core/index/index.h"

#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/indexer/save_metas.h"

namespace brennox::index {

Index::Index(directory::ManagedDirectory directory, schema::Schema schema, IndexSettings settings,
             SegmentMetaTracker tracker)
    : directory_(std::make_unique<directory::ManagedDirectory>(std::move(directory))),
      schema_(std::move(schema)),
      settings_(settings),
      tracker_(std::move(tracker)) {}

// The directory is boxed, so its pointee is copied explicitly; the other members use their own
// copy constructors.
Index::Index(const Index& other)
    : directory_(std::make_unique<directory::ManagedDirectory>(*other.directory_)),
      schema_(other.schema_),
      settings_(other.settings_),
      executor_(other.executor_),
      tokenizers_(other.tokenizers_),
      fast_field_tokenizers_(other.fast_field_tokenizers_),
      tracker_(other.tracker_) {}

Index& Index::operator=(const Index& other) {
  // The copy is completed before the move assignment, so an exception while copying leaves this
  // index unchanged.
  if (this != &other) *this = Index(other);
  return *this;
}

Index Index::open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaTracker tracker) {
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(tracker));
}

error::Result<Index> Index::open(std::unique_ptr<directory::Directory> directory) {
  KOVA_ASSIGN_OR_RETURN(directory::ManagedDirectory managed,
                        directory::ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaTracker tracker;
  // The tracker is used for loading before it moves into the index, so the loaded records are
  // registered with the tracker the index keeps.
  KOVA_ASSIGN_OR_RETURN(IndexMeta metas, index::load_metas(managed, tracker));
  return open_from_metas(std::move(managed), metas, std::move(tracker));
}

error::Result<IndexMeta> Index::load_metas() const {
  return index::load_metas(*directory_, tracker_);
}

// The segment holds its own copy of the index and does not refer back to this object.
Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  return segment(new_segment_meta(SegmentId::generate_random(), 0));
}

error::Result<void> IndexBuilder::validate() const {
  if (!schema_)
    return kovadb::unexpected(error::BrennoxError::invalid_argument("no schema passed"));
  return {};
}

error::Result<schema::Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) {
    return kovadb::unexpected(error::BrennoxError::index_builder_missing_argument("schema"));
  }
  return *schema_;
}

error::Result<Index> IndexBuilder::create(std::unique_ptr<directory::Directory> directory) const {
  // Checked on the bare directory before wrapping it; an error from the check itself is passed on
  // rather than read as absence.
  KOVA_ASSIGN_OR_RETURN(bool exists, directory->exists(directory::META_FILEPATH));
  if (exists) return kovadb::unexpected(error::BrennoxError::index_already_exists());
  return create_in_wrapped(std::move(directory));
}

error::Result<Index> IndexBuilder::create_in_ram() const {
  // A new in-memory directory is empty, so the check for an existing index is skipped.
  return create_in_wrapped(std::make_unique<directory::RamDirectory>());
}

error::Result<Index> IndexBuilder::create_in_wrapped(
    std::unique_ptr<directory::Directory> directory) const {
  KOVA_ASSIGN_OR_RETURN(directory::ManagedDirectory managed,
                        directory::ManagedDirectory::wrap(std::move(directory)));
  KOVA_ASSIGN_OR_RETURN(schema::Schema schema, get_expect_schema());
  // Saved before the handle exists, so a failed write returns an error and no Index.
  KOVA_TRY(save_new_metas(schema, settings_, managed));
  IndexMeta metas;
  metas.index_settings = settings_;
  metas.schema = schema;
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaTracker());
  // IndexMeta supplies only the schema and settings here, so the analyzers must be set on the
  // handle separately.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

error::Result<common::FileSlice> Segment::open_read(SegmentFileKind kind) const {
  return index_.directory().open_read_checked(relative_path(kind));
}

kovadb::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> Segment::open_write(
    SegmentFileKind kind) const {
  return index_.directory().open_write(relative_path(kind));
}

error::Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                                   const directory::Directory& directory) {
  IndexMeta metas;
  metas.index_settings = settings;
  metas.schema = schema;
  KOVA_TRY(indexer::segment_updater::save_metas(metas, directory));
  // The sync must follow the save, since it is the new directory entry that has to be made
  // durable.
  KOVA_TRY(directory.sync_directory());
  return {};
}

}  // namespace brennox::index
