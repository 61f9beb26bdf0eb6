// 30 seconds of adds, replacements, deletes and commits from one thread while another reloads
// a reader and searches it, with merges running in the background all along. Meant for the
// address and thread sanitizers; at the end the index holds exactly what the model holds.
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/indexer/index_writer_test_util.h"
#include "text_engine/core/indexer/merge_scheduling_test_util.h"
#include "text_engine/core/reader/index_reader.h"

namespace brennox::indexer {
namespace {

constexpr auto kSoakTime = std::chrono::seconds(30);

// Walks the postings of `word` in every segment and reads each live document's id.
uint64_t search_once(const core::Searcher& searcher, const std::string& word) {
  uint64_t hits = 0;
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const index::SegmentReader& segment = searcher.segment_reader(ord);
    auto inverted = segment.inverted_index(schema::Field(testing::kTextField));
    EXPECT_TRUE(inverted.has_value());
    if (!inverted) continue;
    auto info = (*inverted)->termdict().get(word);
    EXPECT_TRUE(info.has_value());
    if (!info || !*info) continue;
    auto postings =
        (*inverted)->read_postings_from_terminfo(**info, schema::IndexRecordOption::kBasic);
    EXPECT_TRUE(postings.has_value());
    if (!postings) continue;
    for (uint32_t d = postings->doc(); d != docset::TERMINATED; d = postings->advance()) {
      if (segment.is_deleted(d)) continue;
      auto doc = searcher.doc(common::DocAddress{ord, d});
      EXPECT_TRUE(doc.has_value());
      ++hits;
    }
    EXPECT_FALSE(postings->corrupted());
  }
  return hits;
}

TEST(SlowMergeSoakTest, WritesCommitsAndSearchesWhileMerging) {
  kovadb::testing::TempDir dir;
  auto idx = testing::create_index(std::make_unique<directory::MmapDirectory>(
      directory::MmapDirectory::open(dir.path()).value()));
  IndexWriter writer = testing::one_worker_writer(idx);
  // Small levels, so that merges start every few commits.
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 3;
  policy->min_layer_size = 100;
  testing::set_merge_policy(writer.segment_updater(), policy);
  ASSERT_TRUE(writer.commit().has_value());

  auto reader = idx.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader.has_value());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> searches{0};
  std::thread searching([&] {
    while (!done.load()) {
      ASSERT_TRUE(reader->reload().has_value());
      search_once(reader->searcher(), "common");
      search_once(reader->searcher(), "w7");
      searches.fetch_add(1);
    }
  });

  std::mt19937_64 rng(99);
  std::map<std::string, std::string> model;  // id -> text of the committed and pending docs
  const auto end = std::chrono::steady_clock::now() + kSoakTime;
  uint64_t commits = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 200; ++i) {
      const std::string id = "id" + std::to_string(rng() % 3000);
      const std::string text =
          "common w" + std::to_string(rng() % 20) + " w" + std::to_string(rng() % 20);
      switch (rng() % 4) {
        case 0:  // delete
          writer.delete_by_term(testing::id_term(id));
          model.erase(id);
          break;
        default:  // replace
          writer.delete_by_term(testing::id_term(id));
          ASSERT_TRUE(writer.add_document(testing::make_doc(id, text)).has_value());
          model[id] = text;
      }
    }
    ASSERT_TRUE(writer.commit().has_value());
    ++commits;
  }
  done.store(true);
  searching.join();
  ASSERT_TRUE(testing::wait_merges_idle(writer.segment_updater()));
  ASSERT_TRUE(writer.commit().has_value());

  const auto live = testing::live_documents(idx);
  ASSERT_EQ(live.size(), model.size());
  for (const auto& [id, text] : model) {
    ASSERT_TRUE(live.contains(id)) << id;
    EXPECT_EQ(live.at(id), std::vector<std::string>{text}) << id;
  }
  // Merges kept the segment count far below the commit count.
  const size_t segments = nlohmann::json::parse(testing::meta_json(idx))["segments"].size();
  EXPECT_LT(segments, 20u);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_GT(commits, 10u);
  std::printf("soak: %llu commits, %zu segments, %llu search rounds\n",
              static_cast<unsigned long long>(commits), segments,
              static_cast<unsigned long long>(searches.load()));
}

}  // namespace
}  // namespace brennox::indexer
