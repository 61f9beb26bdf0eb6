// Fixtures of the index writer and segment updater tests: a small text schema, documents,
// id terms, a watchdog and the live documents of a committed index read back through a fresh
// reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text_engine/core/core/searcher.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/core/index/index.h"
#include "text_engine/core/indexer/index_writer.h"
#include "text_engine/core/reader/index_reader.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/testing/text_schema.h"

namespace brennox::indexer::testing {

using ::brennox::testing::kIdField;
using ::brennox::testing::kTextField;

// "id" (raw, basic, stored) and "text" (default analyzer, positions, stored).
inline schema::Schema id_text_schema() {
  return ::brennox::testing::id_text_schema(/*text_stored=*/true);
}

inline schema::document::CompactDoc make_doc(const std::string& id, const std::string& text) {
  schema::document::CompactDoc doc;
  EXPECT_TRUE(doc.add_text(kIdField, id).has_value());
  EXPECT_TRUE(doc.add_text(kTextField, text).has_value());
  return doc;
}

inline schema::Term id_term(const std::string& id) {
  return schema::Term::with_bytes_and_field_and_payload(schema::Type::kStr, schema::Field(kIdField),
                                                        id);
}

inline index::Index create_index(std::unique_ptr<directory::Directory> directory) {
  index::IndexBuilder builder;
  builder.set_schema(id_text_schema());
  return builder.create(std::move(directory)).value();
}

// Ends the process when the scope is not left within `limit`: a hang must fail the test
// run, not stall it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: a call did not return in time\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// id -> texts of the live documents of the committed index, read by a fresh reader.
inline std::map<std::string, std::vector<std::string>> live_documents(const index::Index& idx) {
  std::map<std::string, std::vector<std::string>> out;
  auto reader = idx.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
  EXPECT_TRUE(reader.has_value());
  if (!reader.has_value()) return out;
  core::Searcher searcher = reader->searcher();
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const index::SegmentReader& segment = searcher.segment_reader(ord);
    for (uint32_t d = 0; d < segment.max_doc(); ++d) {
      if (segment.is_deleted(d)) continue;
      auto doc = searcher.doc(common::DocAddress{ord, d});
      EXPECT_TRUE(doc.has_value());
      if (!doc.has_value()) continue;
      auto id = doc->get_first(kIdField);
      auto text = doc->get_first(kTextField);
      out[std::string(id->as_str().value())].push_back(std::string(text->as_str().value()));
    }
  }
  return out;
}

// The text of meta.json.
inline std::string meta_json(const index::Index& idx) {
  auto bytes = idx.directory().atomic_read(index::meta_filepath());
  EXPECT_TRUE(bytes.has_value());
  if (!bytes.has_value()) return {};
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace brennox::indexer::testing
