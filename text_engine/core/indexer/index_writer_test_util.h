// Fixtures of the index writer and segment updater tests: a small text schema, documents,
// id terms, a directory whose writes fail on demand, a watchdog and the live documents of a
// committed index read back through a fresh reader.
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
#include "text_engine/testing/wrapping_directory.h"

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

// What a directory should refuse right now; shared by every clone of a FaultyDirectory.
struct Faults {
  // Files whose name ends with this fail to open for writing ("" = none).
  std::mutex mutex;
  std::string failing_suffix;  // guarded by mutex
  bool throws = false;         // guarded by mutex: throw instead of returning an error

  void fail_writes_of(std::string suffix, bool by_throwing = false) {
    std::lock_guard lock(mutex);
    failing_suffix = std::move(suffix);
    throws = by_throwing;
  }
  // Whether opening `p` fails; throws when the failure is a thrown one.
  bool fails(const directory::Path& p) {
    std::lock_guard lock(mutex);
    if (failing_suffix.empty() || !p.string().ends_with(failing_suffix)) return false;
    if (throws) throw std::runtime_error("injected exception");
    return true;
  }
};

// Forwards to an inner directory, refusing open_write of the files Faults names.
class FaultyDirectory final : public ::brennox::testing::WrappingDirectory {
 public:
  FaultyDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<Faults> faults)
      : WrappingDirectory(std::move(inner)), faults_(std::move(faults)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FaultyDirectory>(inner().box_clone(), faults_);
  }
  std::string debug_string() const override { return "FaultyDirectory"; }
  directory::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> open_write(
      const directory::Path& p) const override {
    if (faults_->fails(p)) {
      return kovadb::unexpected(
          error::OpenWriteError::wrap_io_error(common::other_error("injected write failure"), p));
    }
    return WrappingDirectory::open_write(p);
  }

 private:
  std::shared_ptr<Faults> faults_;
};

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
