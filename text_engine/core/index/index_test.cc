/*
 * Checks how an index is created, reopened and committed, largely over in-memory directories.
 * Tests hand the index a clone of a directory and keep the original, then inspect the stored files
 * through it, so they cover persisted state as well as return values. The segment tests follow the
 * count of live segment records, which copies of an index share. The commit tests use a directory
 * that logs its operations and can fail a chosen sync, which exposes the order of the syncs around
 * the meta.json write.
 */
#include "text_engine/core/index/index.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/check.h"
#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/indexer/save_metas.h"
#include "text_engine/testing/fault_directory.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::index {
namespace {

using directory::Directory;
using directory::RamDirectory;
using error::ErrorKind;

using ::brennox::testing::FaultDirectory;

// Sets only the schema and returns a fresh builder per call, so settings chained on in one test
// can't reach another.
IndexBuilder builder() {
  IndexBuilder b;
  b.set_schema(::brennox::testing::system_text_schema());
  return b;
}

// Copies the raw bytes into a string, so callers can compare the file exactly or search it for a
// fragment.
std::string meta_text(const Directory& dir) {
  auto bytes = dir.atomic_read("meta.json").value();
  return std::string(bytes.begin(), bytes.end());
}

TEST(IndexBuilder, CreatesAndReopensInMemoryAndOnDisk) {
  IndexSettings settings;
  settings.docstore_blocksize = 4096;
  {
    RamDirectory ram;
    auto index = builder().set_settings(settings).create(ram.box_clone());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(index->settings(), settings);
    // Pins the serialized layout as well as the value: a new index starts at opstamp 0, and the
    // checksum follows on the next line at the same indent.
    EXPECT_NE(meta_text(ram).find("\"opstamp\": 0,\n  \"checksum\": "), std::string::npos);
    // Open receives nothing but the directory, so the schema and settings compared below must come
    // from what create stored.
    auto reopened = Index::open(ram.box_clone());
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(reopened->schema(), ::brennox::testing::system_text_schema());
    EXPECT_EQ(reopened->settings(), settings);
    EXPECT_TRUE(reopened->load_metas()->segments.empty());
  }
  // Declared before the directory and the index, and so destroyed after them; the path outlives
  // the objects that use it.
  kovadb::testing::TempDir tmp;
  auto disk = directory::MmapDirectory::open(tmp.path()).value();
  ASSERT_TRUE(builder().create(disk.box_clone()));
  auto reopened = Index::open(disk.box_clone());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->schema(), ::brennox::testing::system_text_schema());
  EXPECT_EQ(reopened->load_metas()->opstamp, 0u);

  auto in_ram = builder().create_in_ram();
  ASSERT_TRUE(in_ram);
  EXPECT_TRUE(in_ram->directory().exists("meta.json").value());
}

TEST(IndexBuilder, RefusesAnExistingIndexWithoutWriting) {
  RamDirectory ram;
  // The content isn't valid metadata, so the refusal has to come from the file's presence and not
  // from parsing it.
  ASSERT_TRUE(ram.atomic_write("meta.json", directory::testing::bytes_of("old")));
  auto again = builder().create(ram.box_clone());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kIndexAlreadyExists);
  EXPECT_EQ(again.error().display(), "Index already exists");
  EXPECT_EQ(meta_text(ram), "old");
  // The refusal must also precede any bookkeeping, or a rejected create would leave a new file
  // beside the existing index.
  EXPECT_FALSE(ram.exists(".managed.json").value());
}

TEST(IndexBuilder, SchemaIsRequired) {
  IndexBuilder empty;
  // The same missing schema surfaces as two errors: validate reports an invalid argument, while
  // create reports kIndexBuilderMissingArgument naming "schema".
  auto valid = empty.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().display(), "An invalid argument was passed: 'no schema passed'");
  EXPECT_TRUE(builder().validate());
  RamDirectory ram;
  auto created = empty.create(ram.box_clone());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::kIndexBuilderMissingArgument);
  EXPECT_EQ(*created.error().get_if<ErrorKind::kIndexBuilderMissingArgument>(), "schema");
}

TEST(Index, OpenWithoutMetaFileIsOpenReadError) {
  RamDirectory ram;
  auto index = Index::open(ram.box_clone());
  ASSERT_FALSE(index);
  // An ASSERT, because the get_if result is dereferenced below and is only usable when the kind
  // matches.
  ASSERT_EQ(index.error().kind(), ErrorKind::kOpenReadError);
  EXPECT_TRUE(index.error()
                  .get_if<ErrorKind::kOpenReadError>()
                  ->is<error::OpenReadError::FileDoesNotExist>());
}

TEST(Index, CopiesShareTrackerAndSegmentsOpenTheirFiles) {
  auto index = builder().create_in_ram().value();
  Index copy = index;
  // Created through the copy but counted through the original's tracker below, which shows that
  // both use one inventory.
  Segment segment = copy.new_segment();
  EXPECT_EQ(segment.meta().max_doc(), 0u);
  EXPECT_FALSE(segment.meta().deletes().has_value());
  EXPECT_TRUE(segment.meta().keep_temp_store_file());
  // The high four bits of byte 6 hold the UUID version; generate_random forces them to 4, so a
  // byte such as 0x4b gives 4.
  EXPECT_EQ(segment.id().bytes()[6] >> 4, 4);
  EXPECT_EQ(index.tracker().num_alive(), 1u);
  // Compares addresses, not contents: copies must refer to one field list, not to equal
  // duplicates.
  EXPECT_EQ(&index.schema().fields(), &copy.schema().fields());

  {
    // The block finishes the file with terminate_ref and destroys the writer before anything reads
    // the postings back.
    auto w = segment.open_write(SegmentFileKind::kPostings).value();
    ASSERT_TRUE(w->write_all(common::as_bytes("postings")));
    ASSERT_TRUE(w->terminate_ref());
  }
  // A segment's file name is the 32 hex digits of its id, without hyphens, plus the extension of
  // the file kind.
  const std::string name = segment.id().uuid_string() + ".idx";
  EXPECT_TRUE(index.directory().exists(name).value());
  {
    // Rebuilt from the record alone, this segment finds the same file because the name derives
    // from the id. It goes out of scope before the tracker is counted again.
    Segment reread = index.segment(segment.meta());
    EXPECT_EQ(directory::testing::text_of(reread.open_read(SegmentFileKind::kPostings).value()),
              "postings");
    auto missing = reread.open_read(SegmentFileKind::kStore);
    ASSERT_FALSE(missing);
    const auto* read_error = missing.error().get_if<error::ErrorKind::kOpenReadError>();
    ASSERT_NE(read_error, nullptr);
    EXPECT_TRUE(read_error->is<error::OpenReadError::FileDoesNotExist>());
  }

  // Yields a second record with the same id and leaves the original untouched, so two records are
  // alive until one is dropped.
  Segment counted = segment.with_document_count(7);
  EXPECT_EQ(counted.id(), segment.id());
  EXPECT_EQ(counted.meta().max_doc(), 7u);
  EXPECT_TRUE(counted.meta().keep_temp_store_file());
  EXPECT_EQ(index.tracker().num_alive(), 2u);
  // Overwriting the handle releases the record with max_doc 0. Both handles now share the counted
  // one, taking the tracker from 2 to 1.
  segment = counted;
  EXPECT_EQ(index.tracker().num_alive(), 1u);

  SegmentMeta meta = index.new_segment_meta(SegmentId::generate_random(), 3);
  EXPECT_EQ(meta.max_doc(), 3u);
  EXPECT_TRUE(meta.keep_temp_store_file());
}

// with_document_count is meant for a fresh record: max_doc must still be 0 and there must be no
// deletes. Each half of the test breaks one condition and matches the exact assertion text.
TEST(Index, WithDocumentCountAssertsOnAFilledRecord) {
  auto index = builder().create_in_ram().value();
  Segment filled = index.new_segment().with_document_count(5);
  try {
    (void)filled.with_document_count(6);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()), "assertion `left == right` failed\n  left: 5\n right: 0");
  }
  // The count stays 0 so that the max_doc condition holds and only the deletes can trigger the
  // failure. No file is opened, so a default id is enough.
  Segment deleted = index.segment(index.new_segment_meta(SegmentId(), 0).with_deletes(0, 3));
  try {
    (void)deleted.with_document_count(6);
    FAIL();
  } catch (const kovadb::AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()), "assertion failed: self.tracked.deletes.is_none()");
  }
}

TEST(SaveMetas, SyncsBeforeAndAfterReplacingMetaFile) {
  FaultDirectory dir;
  IndexMeta metas;
  metas.schema = ::brennox::testing::system_text_schema();
  metas.opstamp = 9;
  ASSERT_TRUE(indexer::segment_updater::save_metas(metas, dir));
  // The first sync makes the segment files durable before meta.json can name them; the last makes
  // the replacement itself durable. Swapping them could leave metadata pointing at lost files
  // after a crash.
  EXPECT_EQ(dir.faults().ops(), (std::vector<std::string>{"sync", "write meta.json", "sync"}));
  EXPECT_EQ(meta_text(dir), meta_file_contents(metas));

  // A failed first sync writes nothing; a failed last one reports the commit as failed.
  for (int failing : {0, 1}) {
    // A new directory per pass, so the sync numbering and the stored files start from nothing.
    FaultDirectory failing_dir;
    // Syncs are numbered from 0: 0 is the one before the write, 1 the one after it.
    failing_dir.faults().fail_sync_at(failing);
    auto saved = indexer::segment_updater::save_metas(metas, failing_dir);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::kIoError);
    // With the last sync failing, the new file is already in place although the call returned an
    // error, so an error does not imply that the old metadata is still there.
    EXPECT_EQ(failing_dir.exists("meta.json").value(), failing == 1);
  }

  // A new index: the committing write, then one sync more.
  FaultDirectory new_dir;
  ASSERT_TRUE(save_new_metas(metas.schema, IndexSettings(), new_dir));
  EXPECT_EQ(new_dir.faults().ops(),
            (std::vector<std::string>{"sync", "write meta.json", "sync", "sync"}));
}

}  // namespace
}  // namespace brennox::index
