// Merge scheduling through a real writer: merges chosen after commits, their end in the
// registers and meta.json, deletes that arrive during a merge, failing merges, and a writer
// dropped while merges run.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/indexer/index_writer_test_util.h"
#include "text_engine/core/indexer/merge_operation.h"
#include "text_engine/core/indexer/merge_scheduling_test_util.h"
#include "text_engine/testing/fault_directory.h"

namespace brennox::indexer {
namespace {

using testing::consider_merges;
using testing::make_doc;
using testing::one_worker_writer;
using testing::segment_ids_of;
using testing::set_merge_policy;
using testing::wait_merges_idle;

// Reads the stored meta.json rather than the updater's registers, so it shows committed segments
// and leaves out those that are merely registered.
nlohmann::json meta(const index::Index& idx) {
  return nlohmann::json::parse(testing::meta_json(idx));
}

// An index over a RAM directory whose store creations `control` decides.
index::Index controlled_index(const std::shared_ptr<testing::StoreControl>& control) {
  // Creating a ".store" file calls into `control`, which can hold the caller there or make it
  // throw. A merge reaches that point after it has applied deletes up to its target and opened its
  // inputs.
  auto faults = std::make_shared<::brennox::testing::Faults>();
  faults->on_open_write([control](const directory::Path& p) {
    if (p.extension() == ".store") control->on_create();
  });
  // Handles are wrapped whatever their path, so a test can turn on the close delay later through
  // `control`, after its setup has run at full speed.
  faults->wrap_writes(
      [control](const directory::Path&, std::unique_ptr<directory::WriteHandle> inner) {
        return std::make_unique<testing::DelayedClose>(std::move(inner), control);
      });
  return testing::create_index(std::make_unique<::brennox::testing::FaultDirectory>(
      std::make_unique<directory::RamDirectory>(), faults));
}

// Ids are the prefix followed by 0 to n - 1, and the texts within one call are equal. A failing
// ASSERT leaves this helper but not the calling test.
void add_docs(const IndexWriter& writer, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(writer.add_document(make_doc(prefix + std::to_string(i), "text of " + prefix)));
  }
}

TEST(MergeSchedulingTest, CommitsMergeWithTheDefaultPolicy) {
  kovadb::testing::TempDir dir;
  auto idx = testing::create_index(std::make_unique<directory::MmapDirectory>(
      directory::MmapDirectory::open(dir.path()).value()));
  IndexWriter writer = one_worker_writer(idx);
  std::set<std::string> first_files;
  Opstamp last_commit = 0;
  for (int c = 0; c < 10; ++c) {
    add_docs(writer, "c" + std::to_string(c) + "-", 1000);
    last_commit = writer.commit().value();
    // After the first commit there is one segment and nothing to merge it with, so the ".idx" file
    // found now is the first segment's. Later listings could include merged segments.
    if (c == 0) {
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".idx") first_files.insert(e.path().filename().string());
      }
    }
  }
  ASSERT_TRUE(wait_merges_idle(writer.segment_updater()));
  const nlohmann::json json = meta(idx);
  EXPECT_LT(json["segments"].size(), 10u);
  // The end of a merge saves the metas again with the previous opstamp and payload, so merging
  // must not move the commit's stamp.
  EXPECT_EQ(json["opstamp"], last_commit);
  const auto live = testing::live_documents(idx);
  EXPECT_EQ(live.size(), 10'000u);
  EXPECT_EQ(live.at("c7-999"), std::vector<std::string>{"text of c7-"});

  // The first segment was merged away; its files go with the next collection at the latest.
  ASSERT_EQ(first_files.size(), 1u);
  writer.commit().value();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / *first_files.begin()));
}

TEST(MergeSchedulingTest, EachConsiderationDrawsOneOpstamp) {
  auto idx = testing::create_index(std::make_unique<directory::RamDirectory>());
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  // The index is empty, so no merge starts and none can end in a further consideration. If the
  // first draw gives 5, the consideration takes 6 and the next draw gives 7, which is before + 2.
  for (int round = 0; round < 2; ++round) {
    const Opstamp before = updater.stamper().next_opstamp();
    consider_merges(updater);
    EXPECT_EQ(updater.stamper().next_opstamp(), before + 2);
  }
}

TEST(MergeSchedulingTest, LoneSegmentIsMergedOnlyForItsDeletes) {
  auto idx = testing::create_index(std::make_unique<directory::RamDirectory>());
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  // With 1 as its argument the policy also proposes a single segment, so what stops the merge
  // below is the filter ahead of the policy. Without that filter the end of each merge would start
  // the next and the updater would not become idle.
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>(1));
  add_docs(writer, "a", 10);
  writer.commit().value();
  ASSERT_TRUE(wait_merges_idle(updater));
  const std::string id = meta(idx)["segments"][0]["segment_id"];
  consider_merges(updater);
  ASSERT_TRUE(wait_merges_idle(updater));
  // An unchanged id shows that the segment was not rewritten, as a merge with itself would have
  // produced a new one.
  EXPECT_EQ(meta(idx)["segments"][0]["segment_id"], id);

  writer.delete_by_term(testing::id_term("a3"));
  writer.commit().value();
  ASSERT_TRUE(wait_merges_idle(updater));
  const nlohmann::json json = meta(idx);
  ASSERT_EQ(json["segments"].size(), 1u);
  EXPECT_NE(json["segments"][0]["segment_id"], id);
  // Ten documents less "a3" give 9. A max_doc of 10 with a deletes entry would mean that the
  // document was still stored and merely masked.
  EXPECT_EQ(json["segments"][0]["max_doc"], 9u);
  EXPECT_TRUE(json["segments"][0]["deletes"].is_null());
}

TEST(MergeSchedulingTest, SegmentsWithoutLiveDocumentsVanish) {
  auto idx = testing::create_index(std::make_unique<directory::RamDirectory>());
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  // Keeps the policy from touching the segment while it is set up, so that the one merge under
  // test is started by hand below.
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  add_docs(writer, "a", 2);
  for (const char* id : {"a0", "a1"}) writer.delete_by_term(testing::id_term(id));
  writer.prepare_commit().value();
  ASSERT_EQ(updater.segment_manager().num_uncommitted(), 1u);
  // A lone segment with deletes is offered; its merge keeps no document.
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>(1));
  // When no input has a live document the merge yields no entry before it creates any file, and
  // its end takes the inputs out of the registers without putting a segment in their place.
  consider_merges(updater);
  ASSERT_TRUE(wait_merges_idle(updater));
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  const Opstamp commit = writer.commit().value();
  const nlohmann::json json = meta(idx);
  // The commit has no segment left to list but must still record its own opstamp.
  EXPECT_TRUE(json["segments"].empty());
  EXPECT_EQ(json["opstamp"], commit);
  EXPECT_TRUE(testing::live_documents(idx).empty());
}

TEST(MergeSchedulingTest, DeleteQueuedDuringAMergeReachesTheMergedSegment) {
  auto control = std::make_shared<testing::StoreControl>();
  auto idx = controlled_index(control);
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  add_docs(writer, "a", 5);
  writer.commit().value();
  add_docs(writer, "b", 5);
  writer.commit().value();

  // The hold has to be set before the merge starts. Once wait_held() returns, the merge has
  // already applied its deletes, so a delete queued from then on can reach the merged segment only
  // afterwards.
  control->set_hold(true);
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>());
  consider_merges(updater);
  ASSERT_TRUE(control->wait_held());
  // Queued after the merge's target: the merge itself does not see it.
  writer.delete_by_term(testing::id_term("a1"));
  control->set_hold(false);
  ASSERT_TRUE(wait_merges_idle(updater));
  EXPECT_EQ(meta(idx)["segments"].size(), 1u);
  // The delete has no commit behind it yet. The end of the merge applies pending deletes only when
  // their stamp is below the committed one, so "a1" is still counted among the 10.
  EXPECT_EQ(testing::live_documents(idx).size(), 10u);

  // The next commit has to apply the delete itself, without starting another merge that would drop
  // the document.
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  writer.commit().value();
  const auto live = testing::live_documents(idx);
  EXPECT_EQ(live.size(), 9u);
  EXPECT_FALSE(live.contains("a1"));

  // Committed while the merge runs: the end of the merge applies it.
  add_docs(writer, "c", 3);
  writer.commit().value();
  control->set_hold(true);
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>());
  consider_merges(updater);
  ASSERT_TRUE(control->wait_held());
  writer.delete_by_term(testing::id_term("c0"));
  // The held merge goes on as planned, but neither this commit nor the end of that merge can start
  // another, which could drop "c0" and hide the deletes entry checked below.
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  writer.commit().value();
  control->set_hold(false);
  ASSERT_TRUE(wait_merges_idle(updater));
  const nlohmann::json json = meta(idx);
  ASSERT_EQ(json["segments"].size(), 1u);
  // The inputs had 9 and 3 live documents when the merge began, so 12 were written. "c0" is among
  // them and is masked by the deletes file written at the end of the merge, which leaves 11 live.
  EXPECT_EQ(json["segments"][0]["max_doc"], 12u);
  EXPECT_EQ(json["segments"][0]["deletes"]["num_deleted_docs"], 1u);
  EXPECT_EQ(testing::live_documents(idx).size(), 11u);
}

// The state a process leaves when it dies with a merge of its committed segments unfinished:
// eight of them, the smallest holding "r" and a deletes file written by the last commit. The
// next writer replaces "r" first thing; the default policy merges the eight (largest first, at
// the last commit's stamp) as soon as the replacement's segment arrives. The merged segment
// must not bring the old "r" back beside the new one, neither at once nor after reopening.
TEST(MergeSchedulingTest, AReopenedWritersFirstDeleteReachesTheMergedSegment) {
  // The index and its reopened twin both work on clones of this directory, which share its files;
  // that stands in for a process restarting on the same storage.
  directory::RamDirectory ram;
  auto idx = testing::create_index(ram.box_clone());
  {
    IndexWriter writer = one_worker_writer(idx);
    set_merge_policy(writer.segment_updater(), std::make_shared<testing::MergeNothing>());
    for (int s = 0; s < 7; ++s) {
      add_docs(writer, "s" + std::to_string(s) + "-", 4);
      writer.commit().value();
    }
    // "p" keeps the segment alive whichever of the merge and the next commit ends first.
    for (const char* id : {"r", "p", "q"}) ASSERT_TRUE(writer.add_document(make_doc(id, "old")));
    // The document is deleted in the commit that adds it, which gives this segment a deletes file
    // from the start.
    writer.delete_by_term(testing::id_term("q"));
    const Opstamp last_commit = writer.commit().value();
    const nlohmann::json json = meta(idx);
    ASSERT_EQ(json["segments"].size(), 8u);
    // The case depends on this equality: a merge of committed segments targets the last commit's
    // stamp, so this input's deletes file is already at the target when the merge begins.
    ASSERT_EQ(json["segments"][7]["deletes"]["opstamp"], last_commit);
  }

  auto reopened = index::Index::open(ram.box_clone()).value();
  {
    IndexWriter writer = one_worker_writer(reopened);
    // The delete is queued before the new document is added, so it applies to the old "r" alone.
    // It is newer than the merge's target, so the merged segment must pick it up through its
    // delete cursor, which comes from the first input, not from the segment holding "r".
    writer.delete_by_term(testing::id_term("r"));
    ASSERT_TRUE(writer.add_document(make_doc("r", "new")));
    writer.commit().value();
    ASSERT_TRUE(wait_merges_idle(writer.segment_updater()));
    EXPECT_EQ(meta(reopened)["segments"].size(), 2u);  // the merged one, the replacement's
    const auto live = testing::live_documents(reopened);
    // Seven segments of 4 give 28; "p" and the new "r" make 30. The old "r" would make it 31 if it
    // came back.
    EXPECT_EQ(live.size(), 30u);
    EXPECT_EQ(live.at("r"), std::vector<std::string>{"new"});
  }
  // Opens the index once more from storage, so the result cannot rest on state that the writer
  // held in memory.
  const auto live = testing::live_documents(index::Index::open(ram.box_clone()).value());
  EXPECT_EQ(live.at("r"), std::vector<std::string>{"new"});
  EXPECT_FALSE(live.contains("q"));
}

TEST(MergeSchedulingTest, UncommittedCandidatesStartFirst) {
  auto control = std::make_shared<testing::StoreControl>();
  auto idx = controlled_index(control);
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  for (const char* prefix : {"a", "b"}) {
    add_docs(writer, prefix, 3);
    writer.commit().value();
  }
  // Taken before the prepared commits, which register segments but leave meta.json as it is.
  const Opstamp committed = meta(idx)["opstamp"];
  for (const char* prefix : {"c", "d"}) {
    add_docs(writer, prefix, 3);
    writer.prepare_commit().value();  // registered, not committed
  }
  control->set_hold(true);
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>());
  // Draws a stamp itself, so the consideration that follows gets before + 1 and uses it as the
  // target of the uncommitted merge.
  const Opstamp before = updater.stamper().next_opstamp();
  consider_merges(updater);
  // The hold keeps both merges from finishing, so both operations are still alive to be listed, in
  // the order they were created.
  auto operations = updater.merge_operations().inventory.list();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0]->target_opstamp, before + 1);
  EXPECT_EQ(operations[1]->target_opstamp, committed);
  operations.clear();  // strong handles: they would keep the operations alive
  control->set_hold(false);
  ASSERT_TRUE(wait_merges_idle(updater));
  // Two segments of each kind became one of each: a merge does not mix committed and uncommitted
  // inputs, and its result stays in the register its inputs came from.
  EXPECT_EQ(updater.segment_manager().num_uncommitted(), 1u);
  EXPECT_EQ(updater.segment_manager().num_committed(), 1u);
  EXPECT_EQ(meta(idx)["segments"].size(), 1u);
}

TEST(MergeSchedulingTest, RegisterMismatchesAreRefused) {
  auto idx = testing::create_index(std::make_unique<directory::RamDirectory>());
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  add_docs(writer, "a", 2);
  writer.commit().value();
  add_docs(writer, "b", 2);
  writer.prepare_commit().value();
  // One id is from the committed register and one from the uncommitted, a mix that the policy is
  // not offered, so the operation is built by hand.
  std::vector<index::SegmentId> both;
  for (const SegmentEntry& e : updater.segment_manager().segment_entries()) {
    both.push_back(e.segment_id());
  }
  ASSERT_EQ(both.size(), 2u);
  auto started = updater.start_merge(MergeOperation(updater.merge_operations(), 0, both)).wait();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(*started.error().get_if<error::ErrorKind::kInvalidArgument>(),
            "Merge operation sent for segments that are not all uncommitted or committed.");
  // The refused operation is destroyed when start_merge returns. If it stayed alive, its segments
  // would count as being in a merge and be left out of later considerations.
  EXPECT_EQ(updater.merge_operations().num_alive(), 0u);

  // Calls the end of a merge directly with an id that no register knows, as after a rollback. The
  // error comes back from the task on the updater's thread.
  auto ended = updater.end_merge(
      MergeOperation(updater.merge_operations(), 0, {index::SegmentId::generate_random()}),
      std::nullopt);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(*ended.error().get_if<error::ErrorKind::kInvalidArgument>(),
            "The segments that were merged could not be found in the SegmentManager. This is not "
            "necessarily a bug, and can happen after a rollback for instance.");
  EXPECT_EQ(updater.segment_manager().num_committed(), 1u);
  EXPECT_EQ(updater.segment_manager().num_uncommitted(), 1u);
}

TEST(MergeSchedulingTest, FailingMergesLeaveTheRegistersAndThePoolServes) {
  auto control = std::make_shared<testing::StoreControl>();
  auto idx = controlled_index(control);
  IndexWriter writer = one_worker_writer(idx);
  const SegmentUpdater& updater = writer.segment_updater();
  set_merge_policy(updater, std::make_shared<testing::MergeNothing>());
  for (const char* prefix : {"a", "b"}) {
    add_docs(writer, prefix, 3);
    writer.commit().value();
  }
  const std::set<std::string> before = segment_ids_of(updater.segment_manager().segment_entries());
  const std::string meta_before = testing::meta_json(idx);
  std::vector<index::SegmentId> ids;
  for (const SegmentEntry& e : updater.segment_manager().segment_entries()) {
    ids.push_back(e.segment_id());
  }

  // Eight throwing merges: more than the pool has threads.
  control->set_fail(true);
  // Waiting for each outcome runs the merges one after another. If a throw cost the pool a thread,
  // a later merge would find none left and the wait would hang.
  for (int i = 0; i < 8; ++i) {
    auto outcome = updater.start_merge(MergeOperation(updater.merge_operations(), 0, ids)).wait();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(*outcome.error().get_if<error::ErrorKind::kSystemError>(),
              "Merge thread panicked: injected store failure");
  }
  // The exception leaves the job before end_merge is called, so neither the registers nor
  // meta.json may have changed.
  EXPECT_EQ(segment_ids_of(updater.segment_manager().segment_entries()), before);
  EXPECT_EQ(testing::meta_json(idx), meta_before);
  // The pool releases each job's operation right after the job.
  ASSERT_TRUE(wait_merges_idle(updater));

  control->set_fail(false);
  set_merge_policy(updater, std::make_shared<testing::MergeEverything>());
  // Merges the same two segments that failed eight times, which works only if their operations
  // have been released.
  consider_merges(updater);
  ASSERT_TRUE(wait_merges_idle(updater));
  EXPECT_EQ(meta(idx)["segments"].size(), 1u);
  EXPECT_EQ(testing::live_documents(idx).size(), 6u);
}

// The drop of a writer stops a running merge instead of waiting for its end and throwing its
// result away: once the drop began, the merge would go on to close six files of 100 ms each.
TEST(MergeSchedulingTest, DroppingTheWriterStopsItsMergeAndItsFiles) {
  auto control = std::make_shared<testing::StoreControl>();
  auto idx = controlled_index(control);
  // A copy of the updater that outlives the writer, so its kill flag and its merge operations can
  // still be looked at after the drop.
  std::optional<SegmentUpdater> updater;
  std::optional<IndexWriter> writer = one_worker_writer(idx);
  updater.emplace(writer->segment_updater());
  set_merge_policy(*updater, std::make_shared<testing::MergeNothing>());
  for (const char* prefix : {"a", "b", "c"}) {
    add_docs(*writer, prefix, 4);
    writer->commit().value();
  }
  control->set_hold(true);
  set_merge_policy(*updater, std::make_shared<testing::MergeEverything>());
  consider_merges(*updater);
  ASSERT_TRUE(control->wait_held());  // the merge has begun its first file
  const std::string meta_at_drop = testing::meta_json(idx);
  control->close_delay_ms = 100;
  // The drop blocks this thread until the merge job ends, so another thread must lift the hold. It
  // waits for the kill first, so the merge finds itself cancelled when it resumes.
  std::thread release([&] {
    while (!updater->is_killed()) std::this_thread::yield();
    control->set_hold(false);
  });
  const auto drop_started = std::chrono::steady_clock::now();
  writer.reset();
  const auto drop_took = std::chrono::steady_clock::now() - drop_started;
  release.join();
  control->close_delay_ms = 0;
  // A single delayed close takes 100 ms, so staying below that means the merge stopped before
  // closing even one file in the usual way.
  EXPECT_LT(drop_took, std::chrono::milliseconds(100));
  // The drop must not return while a merge job is still running and holding its operation.
  EXPECT_EQ(updater->merge_operations().num_alive(), 0u);
  EXPECT_EQ(testing::meta_json(idx), meta_at_drop);
  // Nothing of the stopped merge is left: every managed file belongs to a committed segment.
  std::set<std::string> committed_files;
  const index::IndexMeta committed = idx.load_metas().value();
  for (const index::SegmentMeta& m : committed.segments) {
    for (const std::filesystem::path& p : m.file_paths()) committed_files.insert(p.string());
  }
  for (const directory::Path& p : idx.directory().managed_paths()) {
    // meta.json is managed as well but belongs to no segment, so it is let through by name.
    EXPECT_TRUE(committed_files.contains(p.string()) || p == index::meta_filepath()) << p;
  }
  updater.reset();

  IndexWriter again = one_worker_writer(idx);
  add_docs(again, "d", 1);
  again.commit().value();
  // Three commits of 4 documents and the new one give 13: the stopped merge lost nothing, and the
  // index accepts a new writer.
  EXPECT_EQ(testing::live_documents(idx).size(), 13u);
}

}  // namespace
}  // namespace brennox::indexer
