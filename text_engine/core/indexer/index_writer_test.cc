/*
 * Tests an index writer from outside, through its public calls and what they leave in the
 * directory. A typical test creates an index in memory or in a temporary directory, adds and
 * deletes documents, commits, then compares the live documents, the text of meta.json or the file
 * names with what it expects. Fixed processor counts pin the number of workers, and with it how
 * documents split into segments. Failure tests switch on write faults while the index is in use,
 * expect the commit to fail and the old commit point to stand, then usually commit again. Writers
 * are dropped before an index is written to by another one, because the lock lasts as long as its
 * writer.
 */
#include "text_engine/core/indexer/index_writer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/indexer/index_writer_test_util.h"
#include "text_engine/core/indexer/parallelism.h"
#include "text_engine/testing/fault_directory.h"

namespace brennox::indexer {
namespace {

using testing::create_index;
using testing::id_term;
using testing::live_documents;
using testing::make_doc;
using testing::meta_json;

// Enough for three workers at most: a fourth would bring the share to 12,500,000 bytes, below the
// minimum of 15,000,000.
constexpr uint64_t kBudget = 50'000'000;

// The result has to be kept in a named variable for as long as the count should hold; a temporary
// would be destroyed at the end of its statement. The lambda copies `n`, so it may outlive this
// call.
ScopedParallelismOverride processors(size_t n) {
  return ScopedParallelismOverride([n]() -> error::Result<size_t> { return n; });
}

std::string id_of(int i) { return "rec-" + std::to_string(i); }

// Names only, without descending into subdirectories. Dot files are included, so callers that
// check for strangers have to allow for them.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

TEST(IndexWriterTest, OpstampsOrderOperationsAndResumeAfterTheStoredOne) {
  kovadb::testing::TempDir dir;
  auto idx = create_index(std::make_unique<directory::MmapDirectory>(
      directory::MmapDirectory::open(dir.path()).value()));
  Opstamp committed = 0;
  {
    // The inner scope ends this writer before the index is reopened; while it lives it holds the
    // lock, and the second writer would be refused.
    auto writer = idx.writer(kBudget).value();
    // A new index stores opstamp 0.
    EXPECT_EQ(writer.add_document(make_doc("a", "alpha")).value(), 1u);
    EXPECT_EQ(writer.add_document(make_doc("b", "beta")).value(), 2u);
    EXPECT_EQ(writer.delete_by_term(id_term("a")), 3u);
    // Every added segment's merge consideration takes one opstamp before the commit's.
    committed = writer.commit().value();
    // Stamps 1 to 3 are used up by the operations. The two documents end in one segment or in two,
    // depending on which workers take them, so the considerations use 4, or 4 and 5, and the
    // commit gets 5 or 6.
    EXPECT_GE(committed, 5u);
    EXPECT_LE(committed, 6u);
  }
  auto reopened = index::Index::open(std::make_unique<directory::MmapDirectory>(
                                         directory::MmapDirectory::open(dir.path()).value()))
                      .value();
  auto writer = reopened.writer(kBudget).value();
  // The stored stamp is the commit's own: no operation of the new writer may share it.
  EXPECT_EQ(writer.add_document(make_doc("c", "gamma")).value(), committed + 1);
  EXPECT_EQ(live_documents(reopened).size(), 1u);  // "b"; "c" is not committed
}

// 20,000 documents, 1,000 deleted by id and 500 replaced (delete, then add), one commit.
class WriterRoundTripTest : public ::testing::TestWithParam<bool> {};

// The expected count is 20,000 - 1,000 = 19,000: a replacement removes one document and adds one
// under the same id, so the 500 replaced ids do not change it.
TEST_P(WriterRoundTripTest, DeletesAndReplacementsSurviveCommitAndReopen) {
  const bool on_disk = GetParam();
  kovadb::testing::TempDir dir;
  auto make_directory = [&]() -> std::unique_ptr<directory::Directory> {
    if (on_disk) {
      return std::make_unique<directory::MmapDirectory>(
          directory::MmapDirectory::open(dir.path()).value());
    }
    // Not reached by the callers below, which test `on_disk` first and use a clone of `ram`
    // otherwise.
    return nullptr;
  };
  // Outlives both indexes. The reopened index gets a second clone, so the test also relies on
  // clones sharing the files written through one another.
  directory::RamDirectory ram;
  auto idx = create_index(on_disk ? make_directory() : ram.box_clone());
  auto check = [](const index::Index& index) {
    auto docs = live_documents(index);
    EXPECT_EQ(docs.size(), 19'000u);
    // The map has one entry per id, so its size alone would miss an old text left beside its
    // replacement. Counting the texts as well catches that: both numbers must be 19,000.
    size_t live = 0;
    for (const auto& [id, texts] : docs) live += texts.size();
    EXPECT_EQ(live, 19'000u);
    for (int i = 0; i < 1'000; ++i) EXPECT_FALSE(docs.contains(id_of(i))) << id_of(i);
    for (int i = 1'000; i < 1'500; ++i) {
      // A failed ASSERT leaves this lambda only, not the test, so the later steps still run. It
      // also stops the lookup below from inserting an empty entry for a missing id.
      ASSERT_TRUE(docs.contains(id_of(i)));
      EXPECT_EQ(docs[id_of(i)], std::vector<std::string>{"replaced text " + id_of(i)});
    }
    EXPECT_EQ(docs[id_of(1'500)], std::vector<std::string>{"original text " + id_of(1'500)});
  };
  {
    // Declared before the writer and so destroyed after it, which keeps it in place while the
    // writer's destructor joins the workers.
    testing::Watchdog watchdog;
    auto writer = idx.writer(kBudget).value();
    for (int i = 0; i < 20'000; ++i) {
      ASSERT_TRUE(writer.add_document(make_doc(id_of(i), "original text " + id_of(i))));
    }
    for (int i = 0; i < 1'000; ++i) writer.delete_by_term(id_term(id_of(i)));
    // The order matters: a delete reaches only documents added before it. Adding first and
    // deleting second would remove the replacement together with the original.
    for (int i = 1'000; i < 1'500; ++i) {
      writer.delete_by_term(id_term(id_of(i)));
      ASSERT_TRUE(writer.add_document(make_doc(id_of(i), "replaced text " + id_of(i))));
    }
    ASSERT_TRUE(writer.commit().has_value());
    check(idx);
  }
  auto reopened = index::Index::open(on_disk ? make_directory() : ram.box_clone()).value();
  check(reopened);
  // The first writer ended with its scope, so its lock must be free again, also for an index
  // opened separately.
  EXPECT_TRUE(reopened.writer(kBudget).has_value());
}

INSTANTIATE_TEST_SUITE_P(Directories, WriterRoundTripTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Mmap" : "Ram"; });

// Adds and deletes from several threads at once, with segments flushed at the budget before
// the commit (15 MB per worker; texts of 600 words fill a segment several times over).
TEST(IndexWriterTest, ConcurrentAddsAndFlushedSegmentsAreAllCommitted) {
  testing::Watchdog watchdog;
  // Three workers share 45,000,000 bytes, which gives each exactly the minimum of 15,000,000 and
  // makes segments fill as early as the limits allow.
  auto guard = processors(3);
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(45'000'000).value();
  ASSERT_EQ(writer.num_workers(), 3u);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2'500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own range of ids, so no two threads touch the same document: thread
        // 2 with i = 5 writes rec-5005.
        const std::string id = id_of(t * kPerThread + i);
        std::string text = "thread" + std::to_string(t);
        // The 600 numbers of one text lie 7 apart and span 4,193, less than 50,000, so no word
        // repeats within a text, while the start moves by 31 from one document to the next.
        for (int w = 0; w < 600; ++w) text += " w" + std::to_string((i * 31 + w * 7) % 50'000);
        EXPECT_TRUE(writer.add_document(make_doc(id, text)).has_value());
        // The add has already returned its stamp on this same thread, so the delete's stamp is
        // later and covers the document, whichever worker indexes it. This removes 250 documents
        // per thread, 1,000 of 10,000.
        if (i % 10 == 0) writer.delete_by_term(id_term(id));
      }
    });
  }
  // commit needs exclusive access to the writer, so the threads must have finished before it is
  // called.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(writer.commit().has_value());
  const auto docs = live_documents(idx);
  EXPECT_EQ(docs.size(), static_cast<size_t>(kThreads * kPerThread * 9 / 10));
  for (int i = 0; i < kThreads * kPerThread; i += 10) EXPECT_FALSE(docs.contains(id_of(i)));
  // Three workers that each closed one segment at the commit would give three at most. More than
  // three shows that segments were also closed earlier, when the budget was reached.
  EXPECT_GT(writer.segment_updater().load_meta()->segments.size(), 3u);
}

// Workers take queued documents several at a time: each commit still makes visible exactly
// the documents added before it, minus the ones deleted before it, and nothing added later.
TEST(IndexWriterTest, EachCommitShowsExactlyTheOperationsBeforeIt) {
  testing::Watchdog watchdog;
  auto guard = processors(3);
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(45'000'000).value();
  ASSERT_EQ(writer.num_workers(), 3u);
  constexpr int kRounds = 5;
  constexpr int kPerRound = 1'500;
  std::set<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::string id = id_of(round * kPerRound + i);
      ASSERT_TRUE(writer.add_document(make_doc(id, "round " + id)).has_value());
      expected.insert(id);
      // Deletes of this round's and the previous round's documents, between the adds.
      if (i % 7 == 3) {
        // Round 0 gives negative numbers, cut to 0: rec-0 goes at i = 3 and the later deletes of
        // that round match nothing. From round 1 on the target is the document 1,500 earlier, for
        // example rec-10 at i = 10. So 1,499 ids are expected after round 0 and 1,499 + 1,500 -
        // 214 = 2,785 after round 1.
        const std::string gone = id_of(std::max(0, round * kPerRound + i - kPerRound));
        writer.delete_by_term(id_term(gone));
        expected.erase(gone);
      }
    }
    ASSERT_TRUE(writer.commit().has_value());
    const auto docs = live_documents(idx);
    std::set<std::string> ids;
    for (const auto& [id, texts] : docs) {
      EXPECT_EQ(texts.size(), 1u) << id;
      ids.insert(id);
    }
    // Stops at the first wrong commit, since `expected` carries over and an error in one round
    // would show again in the next ones.
    ASSERT_EQ(ids, expected) << "after commit " << round;
  }
}

TEST(IndexWriterTest, MetaJsonListsLiveSegmentsLargestFirst) {
  auto guard = processors(1);
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(kBudget).value();
  int next = 0;
  // Ids run on across the commits: 0 to 4, 5 to 16 and 17 to 19. The sizes are out of order on
  // purpose of the check below, which would pass by accident if they were already sorted.
  for (int size : {5, 12, 3}) {  // one segment per commit with one worker
    for (int i = 0; i < size; ++i) ASSERT_TRUE(writer.add_document(make_doc(id_of(next++), "x")));
    ASSERT_TRUE(writer.commit());
  }
  // Deleting all three documents leaves that segment with nothing alive, so the commit must drop
  // it from the list instead of keeping it with a deletes file.
  for (int i = 17; i < 20; ++i) writer.delete_by_term(id_term(id_of(i)));  // the 3-doc segment
  const Opstamp opstamp = writer.commit().value();

  const std::string text = meta_json(idx);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"index_settings\""));
  auto json = nlohmann::json::parse(text);
  std::vector<uint32_t> max_docs;
  for (const auto& seg : json["segments"]) max_docs.push_back(seg["max_doc"]);
  EXPECT_EQ(max_docs, (std::vector<uint32_t>{12, 5}));
  EXPECT_EQ(json["opstamp"], opstamp);
}

TEST(IndexWriterTest, EmptyCommitWritesNoSegmentsAndReplacesEveryWorker) {
  auto guard = processors(3);
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(kBudget).value();
  ASSERT_EQ(writer.num_workers(), 3u);
  auto worker_tids = [] {
    std::set<std::string> tids;
    // Linux lists one directory per thread here and keeps at most 15 characters of a thread's name
    // in `comm`; the prefix compared below has exactly 15. A thread that ends between the listing
    // and the read gives an empty name and is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("thrd-brennox-in")) tids.insert(task.path().filename().string());
    }
    return tids;
  };
  const std::set<std::string> before = worker_tids();
  ASSERT_EQ(before.size(), 3u);
  // A new index stores opstamp 0; the writer numbers from 1.
  EXPECT_EQ(writer.commit().value(), 1u);
  // The old workers were joined, but the kernel can list an ended thread for a moment after.
  std::set<std::string> after = worker_tids();
  // Polls up to 200 times with 10 ms between, about two seconds, and stops as soon as no old
  // thread id is listed. If one stays, the checks below fail.
  for (int i = 0;
       i < 200 && std::ranges::any_of(
                      after, [&](const std::string& tid) { return before.contains(tid); });
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = worker_tids();
  }
  EXPECT_EQ(after.size(), 3u);
  for (const std::string& tid : after) EXPECT_FALSE(before.contains(tid));
  auto json = nlohmann::json::parse(meta_json(idx));
  EXPECT_TRUE(json["segments"].empty());
  // A commit without operations still stores its own stamp, so a writer opened later would not
  // hand it out again.
  EXPECT_EQ(json["opstamp"], 1u);
  // The first commit's merge consideration took opstamp 2.
  EXPECT_EQ(writer.commit().value(), 3u);
}

TEST(IndexWriterTest, BudgetsAndProcessorsGiveWorkerCounts) {
  struct Case {
    uint64_t budget;
    size_t processors;
    size_t workers;
    uint64_t per_thread;
  };
  // Workers start at min(processors, 8) and drop until each share reaches 15,000,000. With
  // 100,000,000 on 16 processors, 8 workers would get 12,500,000 each, so 6 remain with
  // 16,666,666, rounded down. The last row is one byte below the limit, which is itself refused.
  const Case cases[] = {
      {15'000'000, 8, 1, 15'000'000},       {50'000'000, 1, 1, 50'000'000},
      {50'000'000, 2, 2, 25'000'000},       {50'000'000, 3, 3, 16'666'666},
      {50'000'000, 8, 3, 16'666'666},       {100'000'000, 16, 6, 16'666'666},
      {4'293'967'294, 1, 1, 4'293'967'294},
  };
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  for (const Case& c : cases) {
    auto guard = processors(c.processors);
    // Destroyed at the end of each round, which frees the lock for the next row.
    auto writer = idx.writer(c.budget);
    ASSERT_TRUE(writer.has_value()) << c.budget << " " << writer.error().display();
    EXPECT_EQ(writer->num_workers(), c.workers) << c.budget << " on " << c.processors;
    EXPECT_EQ(writer->per_thread_memory_budget(), c.per_thread);
  }
}

TEST(IndexWriterTest, RefusedBudgetsAndHeldLocks) {
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  {
    // One processor keeps the budgets whole. Split between two workers, the large one would give
    // 2,146,983,647 bytes each and be accepted.
    auto guard = processors(1);
    auto small = idx.writer(14'999'999);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().display(),
              "An invalid argument was passed: 'The memory arena in bytes per thread needs to be "
              "at least 15000000.'");
    auto large = idx.writer(4'293'967'295);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().display(),
              "An invalid argument was passed: 'The memory arena in bytes per thread cannot "
              "exceed 4293967295'");
  }
  // Both refusals released the lock.
  auto first = idx.writer(kBudget);
  ASSERT_TRUE(first.has_value());
  auto second = idx.writer(kBudget);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), error::ErrorKind::kLockFailure);
  EXPECT_NE(second.error().display().find(
                "Failed to acquire index lock. If you are using a regular directory, this means "
                "there is already an `IndexWriter` working on this `Directory`, in this process "
                "or in a different process."),
            std::string::npos);
  {
    // Moving the writer out passes the lock to `dropped`, which releases it at the closing brace,
    // although the moved-from `first` lives on until the test ends.
    auto dropped = std::move(*first);
  }
  EXPECT_TRUE(idx.writer(kBudget).has_value());

  ScopedParallelismOverride unknown([]() -> error::Result<size_t> {
    return kovadb::unexpected(error::BrennoxError(common::other_error("no cpu count")));
  });
  auto failed = idx.writer(kBudget);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), error::ErrorKind::kIoError);
}

TEST(IndexWriterTest, DroppedWriterCommitsNothingAndLeavesNoThread) {
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  const std::string before = meta_json(idx);
  {
    auto writer = idx.writer(kBudget).value();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.add_document(make_doc(id_of(i), "lost")));
  }
  EXPECT_EQ(meta_json(idx), before);
  EXPECT_TRUE(live_documents(idx).empty());
  EXPECT_EQ(directory::testing::count_threads_named("thrd-brennox-in"), 0u);
  // A merge of an earlier test may still be ending: the updater it held goes with it.
  EXPECT_TRUE(directory::testing::eventually(
      [] { return directory::testing::count_threads_named("segment_updater") == 0; },
      std::chrono::milliseconds(30'000)));
  EXPECT_TRUE(idx.writer(kBudget).has_value());
}

// An index in memory whose directory obeys `faults`.
index::Index faulty_index(const std::shared_ptr<::brennox::testing::Faults>& faults) {
  // The directory and the test share `faults`, so a test can turn failures on and off while the
  // index is in use.
  return create_index(std::make_unique<::brennox::testing::FaultDirectory>(
      std::make_unique<directory::RamDirectory>(), faults));
}

// A worker that fails with an I/O error, and one that throws.
class FailedWorkerTest : public ::testing::TestWithParam<bool> {};

TEST_P(FailedWorkerTest, KillsAddsUntilTheCommitReportsIt) {
  const bool throws = GetParam();
  testing::Watchdog watchdog;
  auto guard = processors(1);
  auto faults = std::make_shared<::brennox::testing::Faults>();
  auto idx = faulty_index(faults);
  auto writer = idx.writer(kBudget).value();
  ASSERT_TRUE(writer.add_document(make_doc("kept", "before")));
  ASSERT_TRUE(writer.commit());

  faults->fail_open_write(".idx", throws);
  // Succeeds although the document will be lost: the return value says that it was queued, not
  // that it was indexed.
  ASSERT_TRUE(writer.add_document(make_doc("lost", "during")));
  // The worker fails on its first batch; adds are refused from then on.
  error::Result<Opstamp> refused = 0;
  // The worker fails on its own thread at some later moment, so adds may still be accepted for a
  // while. Those documents are lost as well, which the final count confirms.
  ASSERT_TRUE(directory::testing::eventually(
      [&] { return !(refused = writer.add_document(make_doc("x", "y"))).has_value(); },
      std::chrono::milliseconds(10'000)));
  EXPECT_EQ(refused.error().display(),
            "An error occurred in a thread: 'An index writer was killed.. A worker thread "
            "encountered an error (io::Error most likely) or panicked.'");
  writer.delete_by_term(id_term("kept"));  // deletes still work
  faults->fail_open_write("");

  auto failed = writer.commit();
  ASSERT_FALSE(failed.has_value());
  // An exception is reported by a fixed message without its own text, while an I/O error comes
  // back with its kind and message.
  if (throws) {
    EXPECT_EQ(failed.error().display(),
              "An error occurred in a thread: 'An indexing worker thread panicked.'");
  } else {
    EXPECT_EQ(failed.error().kind(), error::ErrorKind::kOpenWriteError);
    EXPECT_NE(failed.error().display().find("injected write failure"), std::string::npos)
        << failed.error().display();
  }

  // The writer indexes again; the delete queued before the failed commit applies now.
  ASSERT_TRUE(writer.add_document(make_doc("after", "recovered")));
  ASSERT_TRUE(writer.commit().has_value());
  auto docs = live_documents(idx);
  // "kept" fell to the delete that waited through the failed commit, and "lost" went with its
  // worker, which leaves one document.
  EXPECT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs.contains("after"));
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedWorkerTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Throws" : "IoError"; });

TEST(IndexWriterTest, ThrowingUpdaterJobKillsTheUpdaterNotTheProcess) {
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(kBudget).value();
  ASSERT_TRUE(writer.add_document(make_doc("a", "b")));
  auto thrown = writer.segment_updater()
                    .schedule_task<int>([]() -> error::Result<int> {
                      kovadb::throw_assertion_failure("broken invariant");
                    })
                    .wait();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().display(),
            "System error.'A segment_updater future did not succeed. This should never "
            "happen.'");
  const std::string before = meta_json(idx);
  // The killed updater refuses the commit job, so the added document never reaches a commit point
  // and meta.json stays byte for byte the same.
  auto refused = writer.commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "System error.'Segment updater killed'");
  EXPECT_EQ(meta_json(idx), before);
}

TEST(IndexWriterTest, FailedDeletesLeaveTheCommitPointUnchanged) {
  auto guard = processors(1);
  auto faults = std::make_shared<::brennox::testing::Faults>();
  auto idx = faulty_index(faults);
  auto writer = idx.writer(kBudget).value();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.add_document(make_doc(id_of(i), "t")));
  ASSERT_TRUE(writer.commit());
  const std::string before = meta_json(idx);

  writer.delete_by_term(id_term(id_of(3)));
  faults->fail_open_write(".del");
  auto failed = writer.commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(meta_json(idx), before);
  // The failed commit must not leave half its work in memory either: the segment is still
  // registered as committed, without a deletes record.
  EXPECT_EQ(writer.segment_updater().segment_manager().num_committed(), 1u);
  EXPECT_EQ(writer.segment_updater().segment_manager().num_uncommitted(), 0u);
  EXPECT_FALSE(writer.segment_updater().load_meta()->segments[0].has_deletes());

  faults->fail_open_write("");
  // No operation is queued anew. The delete of rec-3 is still pending after the failure and is
  // applied now, leaving 9 of 10 documents.
  ASSERT_TRUE(writer.commit());
  auto docs = live_documents(idx);
  EXPECT_EQ(docs.size(), 9u);
  EXPECT_FALSE(docs.contains(id_of(3)));
}

// A segment file whose writing fails partway (a full disk) fails the commit that writes it out;
// the commit point stays, and the writer commits again once the disk has room.
TEST(IndexWriterTest, WriteFailingPartwayThroughASegmentFailsTheCommit) {
  auto guard = processors(1);
  auto faults = std::make_shared<::brennox::testing::Faults>();
  auto idx = faulty_index(faults);
  auto writer = idx.writer(kBudget).value();
  ASSERT_TRUE(writer.add_document(make_doc("kept", "before")));
  ASSERT_TRUE(writer.commit());
  const std::string before = meta_json(idx);

  // Here the file opens and the error comes only after some bytes, unlike a refused open, so the
  // failure can surface as late as when the segment is finished.
  faults->fail_writes({".idx"}, /*after_bytes=*/4);
  ASSERT_TRUE(writer.add_document(make_doc("lost", "during")));
  // Joining the worker is what brings its error here; the add before it had already returned
  // successfully.
  auto failed = writer.commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("injected write failure"), std::string::npos)
      << failed.error().display();
  EXPECT_EQ(meta_json(idx), before);

  faults->fail_writes({});
  ASSERT_TRUE(writer.add_document(make_doc("after", "recovered")));
  auto again = writer.commit();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The document of the failed segment went with it.
  auto docs = live_documents(idx);
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs.contains("kept"));
  EXPECT_TRUE(docs.contains("after"));
}

// A delete queued between documents of one fresh segment: the worker keeps it with the
// entry, the commit writes it to the deletes file, and the entry forgets it then, so later
// commits with nothing pending leave the segment alone (same deletes record, no new file).
TEST(IndexWriterTest, FreshSegmentDeletesAreDroppedOnceWritten) {
  auto guard = processors(1);
  auto idx = create_index(std::make_unique<directory::RamDirectory>());
  auto writer = idx.writer(kBudget).value();
  ASSERT_TRUE(writer.add_document(make_doc("a", "first")));
  ASSERT_TRUE(writer.add_document(make_doc("b", "second")));
  writer.delete_by_term(id_term("a"));
  ASSERT_TRUE(writer.add_document(make_doc("c", "third")));
  const Opstamp first = writer.commit().value();
  auto entries = writer.segment_updater().segment_manager().segment_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].alive_bitset.has_value());
  ASSERT_TRUE(entries[0].meta.deletes().has_value());
  // One deleted document, stamped with the commit that wrote the deletes file.
  EXPECT_EQ(*entries[0].meta.deletes(), (index::DeleteMeta{1, first}));

  ASSERT_TRUE(writer.commit());
  entries = writer.segment_updater().segment_manager().segment_entries();
  ASSERT_EQ(entries.size(), 1u);
  // Still the first commit's stamp. Writing the deletes again would have replaced it with the
  // second commit's.
  EXPECT_EQ(*entries[0].meta.deletes(), (index::DeleteMeta{1, first}));
  auto docs = live_documents(idx);
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_FALSE(docs.contains("a"));
}

TEST(IndexWriterTest, CollectionRemovesAbandonedSegmentsAndOldDeletes) {
  kovadb::testing::TempDir dir;
  auto guard = processors(1);
  auto idx = create_index(std::make_unique<directory::MmapDirectory>(
      directory::MmapDirectory::open(dir.path()).value()));
  const std::set<std::string> empty_index = files_in(dir.path());
  {
    // The worker opens its segment's files with the first document; the writer goes before
    // any commit, so that segment is abandoned.
    auto writer = idx.writer(kBudget).value();
    ASSERT_TRUE(writer.add_document(make_doc("gone", "abandoned")));
    // Without this wait the writer could be dropped before the worker had created any file, and
    // there would be nothing abandoned to collect.
    ASSERT_TRUE(directory::testing::eventually(
        [&] { return files_in(dir.path()).size() > empty_index.size(); }));
  }
  EXPECT_GT(files_in(dir.path()).size(), empty_index.size());

  auto writer = idx.writer(kBudget).value();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(writer.add_document(make_doc(id, "kept")));
  ASSERT_TRUE(writer.commit());
  auto segments = writer.segment_updater().load_meta()->segments;
  ASSERT_EQ(segments.size(), 1u);
  const std::string id = segments[0].id().uuid_string();
  // Allowed are files named after the live segment, dot files and meta.json; whatever else remains
  // would belong to the abandoned segment.
  for (const std::string& f : files_in(dir.path())) {  // nothing of the abandoned segment
    EXPECT_TRUE(f.starts_with(id) || f.starts_with(".") || f == "meta.json") << f;
  }

  writer.delete_by_term(id_term("a"));
  // The deletes file carries the segment id and the commit's stamp, so each commit that adds
  // deletes to a segment writes a new file, and the one before it becomes garbage.
  const std::string first_del = id + "." + std::to_string(writer.commit().value()) + ".del";
  EXPECT_TRUE(files_in(dir.path()).contains(first_del));
  writer.delete_by_term(id_term("b"));
  const std::string second_del = id + "." + std::to_string(writer.commit().value()) + ".del";
  const std::set<std::string> after = files_in(dir.path());
  EXPECT_FALSE(after.contains(first_del));
  EXPECT_TRUE(after.contains(second_del));
  EXPECT_TRUE(after.contains(id + ".idx"));
  EXPECT_TRUE(after.contains("meta.json"));
  EXPECT_TRUE(after.contains(".managed.json"));
  EXPECT_EQ(live_documents(idx).size(), 1u);
}

}  // namespace
}  // namespace brennox::indexer
