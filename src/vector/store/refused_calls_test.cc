// Calls that are refused part way leave no trace: enabling text search whose text index cannot
// be made, and the creation of a new store (the module's new collection) whose files cannot be
// written. After the error, and after the store is opened again, everything reads as before.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/kova/memory_file_system.h"
#include "src/kova/paths.h"
#include "src/testing/temp_dir.h"
#include "src/text/text_index.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/store_test_util.h"
#include "src/vector/store/vector_store.h"
#include "text_engine/testing/fault_directory.h"
#include "text_engine/testing/forwarding_directory.h"

namespace kovadb::store {
namespace {

namespace fsys = std::filesystem;
using brennox::testing::FaultDirectory;
using brennox::testing::Faults;
using nlohmann::json;
using testutil::dims_options;
using testutil::ok;

text::DirectoryWrapper faulty(std::shared_ptr<Faults> faults) {
  return [faults](std::unique_ptr<brennox::directory::Directory> inner)
             -> std::unique_ptr<brennox::directory::Directory> {
    return std::make_unique<FaultDirectory>(std::move(inner), faults);
  };
}

// What a caller can see of a store: its records, its count, a metadata-filtered search and
// count, and whether it has text search.
struct Seen {
  std::map<std::string, std::pair<std::vector<float>, json>> records;
  uint64_t count = 0;
  std::vector<std::string> filtered;
  uint64_t filtered_count = 0;
  bool text_search = false;

  bool operator==(const Seen&) const = default;
};

Seen seen(const VectorStore& s) {
  Seen out;
  out.records = testutil::contents(s);
  out.count = s.len();
  const MetadataFilter filter = MetadataFilter::gte("n", 2);
  const std::vector<float> query = {0, 0, 0};
  auto hits = s.search_with_options_readonly(query, 10, &filter, std::nullopt, std::nullopt);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  if (hits.has_value()) out.filtered = testutil::result_ids(*hits);
  out.filtered_count = s.count_matching(filter);
  out.text_search = s.has_text_index();
  return out;
}

// The ways a text index directory fails the k-th call of one kind.
struct TextFault {
  const char* name;
  std::function<int(const Faults&)> count;  // calls of this kind so far
  std::function<void(Faults&, int)> fail_at;
};

const std::vector<TextFault>& text_faults() {
  static const std::vector<TextFault> kinds = {
      {"open for writing", [](const Faults& f) { return f.open_writes.load(); },
       [](Faults& f, int k) { f.fail_open_write_at(k); }},
      {"atomic write", [](const Faults& f) { return f.atomic_writes.load(); },
       [](Faults& f, int k) { f.fail_atomic_write_at(k); }},
      {"directory sync", [](const Faults& f) { return f.syncs.load(); },
       [](Faults& f, int k) { f.fail_sync_at(k); }},
  };
  return kinds;
}

// The call numbered `at` (counted over every call below) throws std::bad_alloc.
struct ThrowAt {
  std::atomic<int> calls{0};
  int at = -1;
  void tick() {
    if (calls++ == at) throw std::bad_alloc();
  }
};

// Throws in the calls of the text engine's directory as its ThrowAt says.
class ThrowingDirectory final : public brennox::testing::ForwardingDirectory {
 public:
  ThrowingDirectory(std::unique_ptr<brennox::directory::Directory> inner,
                    std::shared_ptr<ThrowAt> at)
      : ForwardingDirectory(std::move(inner)), at_(std::move(at)) {}
  std::unique_ptr<brennox::directory::Directory> box_clone() const override {
    return std::make_unique<ThrowingDirectory>(inner().box_clone(), at_);
  }
  brennox::directory::Result<std::vector<uint8_t>, brennox::error::OpenReadError> atomic_read(
      const brennox::directory::Path& p) const override {
    at_->tick();
    return inner().atomic_read(p);
  }
  brennox::common::IoResult<void> atomic_write(const brennox::directory::Path& p,
                                               brennox::common::Bytes bytes) const override {
    at_->tick();
    return inner().atomic_write(p, bytes);
  }
  brennox::common::IoResult<void> sync_directory() const override {
    at_->tick();
    return inner().sync_directory();
  }
  brennox::directory::Result<brennox::directory::HeldLock, brennox::error::LockError> acquire_lock(
      const brennox::directory::Lock& lock) const override {
    at_->tick();
    return inner().acquire_lock(lock);
  }
  brennox::directory::Result<bool, brennox::error::OpenReadError> exists(
      const brennox::directory::Path& p) const override {
    at_->tick();
    return inner().exists(p);
  }

 private:
  std::shared_ptr<ThrowAt> at_;
};

void disarm(Faults& f) {
  f.fail_open_write_at(-1);
  f.fail_atomic_write_at(-1);
  f.fail_sync_at(-1);
  f.set_lock_busy(false);
  f.on_open_write(nullptr);
}

// A store on disk with a few records (one only in the log) and no text search yet.
struct PlainStore {
  PlainStore() {
    VectorStore s = ok(VectorStore::open_with_options(path, dims_options(3)));
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(s.set(fmt::format("r{}", i), {static_cast<float>(i), 1, 0}, json{{"n", i}})
                      .has_value());
      if (i == 2) EXPECT_TRUE(s.flush().has_value());
    }
  }
  fsys::path text_dir() const { return kova::database_paths(path).text_index; }

  testing::TempDir dir;
  const std::string path = dir.file("db").string();
};

// Every call of every kind that enabling text search makes fails in turn, and so does the
// writer lock and an open that throws: the refused call leaves no text index behind, live or
// after reopening, and a later call succeeds.
TEST(RefusedCallTest, ARefusedEnableTextSearchLeavesNoTextIndex) {
  int refused = 0;
  const auto check = [&refused](const std::string& name, const std::function<void(Faults&)>& arm,
                                std::shared_ptr<ThrowAt> throwing = nullptr) -> bool {
    SCOPED_TRACE(name);
    PlainStore t;
    auto faults = std::make_shared<Faults>();
    text::DirectoryWrapper wrap = faulty(faults);
    if (throwing != nullptr) {
      wrap = [faults, throwing](std::unique_ptr<brennox::directory::Directory> inner)
          -> std::unique_ptr<brennox::directory::Directory> {
        return std::make_unique<ThrowingDirectory>(
            std::make_unique<FaultDirectory>(std::move(inner), faults), throwing);
      };
    }
    std::optional<VectorStore> s(ok(VectorStore::open(t.path, nullptr, wrap)));
    const Seen before = seen(*s);
    arm(*faults);
    Result<void, CoreError> enabled = [&]() -> Result<void, CoreError> {
      try {
        return s->enable_text_search_with_config(std::nullopt);
      } catch (const std::exception& e) {
        return unexpected(CoreError(std::string("threw: ") + e.what()));
      }
    }();
    disarm(*faults);
    if (enabled.has_value()) return false;
    ++refused;
    EXPECT_EQ(seen(*s), before) << enabled.error().message();
    EXPECT_EQ(s->text_index_error(), nullptr);
    EXPECT_FALSE(fsys::exists(t.text_dir())) << enabled.error().message();
    s.reset();
    s.emplace(ok(VectorStore::open(t.path)));
    EXPECT_EQ(seen(*s), before);
    EXPECT_EQ(s->text_index_error(), nullptr);
    auto again = s->enable_text_search_with_config(std::nullopt);
    EXPECT_TRUE(again.has_value()) << again.error().message();
    return true;
  };
  for (const TextFault& kind : text_faults()) {
    for (int k = 0;; ++k) {
      // The fault fires only while the call still makes calls of this kind.
      if (!check(fmt::format("{} {}", kind.name, k),
                 [&](Faults& f) { kind.fail_at(f, kind.count(f) + k); })) {
        break;
      }
      ASSERT_LT(k, 50) << kind.name;
    }
  }
  EXPECT_TRUE(check("writer lock busy", [](Faults& f) { f.set_lock_busy(true); }));
  // An exhausted heap in the k-th call of the directory.
  for (int k = 0;; ++k) {
    auto throwing = std::make_shared<ThrowAt>();
    throwing->at = k;
    const bool threw = check(fmt::format("call {} throws", k), [](Faults&) {}, throwing);
    if (!threw) break;
    ASSERT_LT(k, 50);
  }
  // A budget below the engine's minimum is refused once the directory and meta.json exist.
  {
    PlainStore t;
    VectorStore s = ok(VectorStore::open(t.path));
    const Seen before = seen(s);
    ASSERT_FALSE(s.enable_text_search_with_config(10).has_value());
    EXPECT_FALSE(fsys::exists(t.text_dir()));
    EXPECT_FALSE(fsys::exists(fsys::path(t.path)));  // "db/", made for the text index only
    EXPECT_EQ(seen(s), before);
  }
  EXPECT_GT(refused, 4);
}

// Every file call of the creation of a new store fails in turn (the k-th open, write, sync,
// truncation, ... of the memory file system): a refused creation leaves neither data file nor
// log, so no collection is listed, and opening the path again makes an empty store.
TEST(RefusedCallTest, ARefusedCreationLeavesNoStoreBehind) {
  const std::string path = "/c/collections/films";
  const kova::DatabasePaths files = kova::database_paths(path);
  using Open = std::function<Result<VectorStore, CoreError>(kova::MemoryFileSystem&)>;
  const std::vector<std::pair<const char*, Open>> opens = {
      {"open", [&](kova::MemoryFileSystem& fs) { return VectorStore::open(path, &fs); }},
      {"open with dimensions",
       [&](kova::MemoryFileSystem& fs) { return VectorStore::open_with_dimensions(path, 3, &fs); }},
      {"open with options",
       [&](kova::MemoryFileSystem& fs) {
         return VectorStore::open_with_options(path, dims_options(3), &fs);
       }},
  };
  int refused = 0;
  for (const auto& [open_name, open] : opens) {
    for (size_t op = 0; op < kova::kFsOpCount; ++op) {
      // A data file whose lock another holder has is that holder's: it stays.
      if (static_cast<kova::FsOp>(op) == kova::FsOp::kLock) continue;
      for (uint64_t k = 0;; ++k) {
        SCOPED_TRACE(fmt::format("{}: call {} of op {}", open_name, k, op));
        kova::MemoryFileSystem fs;
        const uint64_t calls_before = fs.calls(static_cast<kova::FsOp>(op));
        fs.fail_after(static_cast<kova::FsOp>(op), k);
        Result<VectorStore, CoreError> opened = open(fs);
        const bool fired = fs.calls(static_cast<kova::FsOp>(op)) > calls_before + k;
        fs.clear_failures();
        if (!fired) {
          EXPECT_TRUE(opened.has_value()) << opened.error().message();
          break;
        }
        if (opened.has_value()) continue;  // a call whose failure the creation rides out
        ++refused;
        EXPECT_FALSE(fs.exists(files.data_file)) << opened.error().message();
        EXPECT_FALSE(fs.exists(files.log)) << opened.error().message();
        VectorStore again = ok(open(fs));
        EXPECT_EQ(again.len(), 0u);
        ASSERT_TRUE(again.set("a", {1, 2, 3}, json{{"n", 1}}).has_value());
        ASSERT_TRUE(again.flush().has_value());
      }
    }
  }
  EXPECT_GT(refused, 6);
}

}  // namespace
}  // namespace kovadb::store
