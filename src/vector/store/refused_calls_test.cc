// Calls that are refused part way leave no trace: enabling text search whose text index cannot
// be made, and the creation of a new store (the module's new collection) whose files cannot be
// written. After the error, and after the store is opened again, everything reads as before.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/check.h"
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
using testutil::faulty;
using testutil::ok;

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

// The call numbered `at` (counted over every call that ticks) throws: std::bad_alloc, as an
// exhausted heap would, or with `assertion` an AssertionFailure, as a broken invariant would.
struct ThrowAt {
  std::atomic<int> calls{0};
  int at = -1;
  bool assertion = false;
  void tick() {
    if (calls++ != at) return;
    if (assertion) throw AssertionFailure("injected assertion");
    throw std::bad_alloc();
  }
};

// A file system that passes every call to a memory file system, the calls of its files
// included, after ticking its ThrowAt.
class ThrowingFileSystem final : public kova::FileSystem {
 public:
  ThrowingFileSystem(kova::MemoryFileSystem& inner, std::shared_ptr<ThrowAt> at)
      : inner_(inner), at_(std::move(at)) {}

  Result<std::unique_ptr<kova::File>, IoError> open(const std::string& path,
                                                    kova::OpenMode mode) override {
    at_->tick();
    KOVA_ASSIGN_OR_RETURN(std::unique_ptr<kova::File> file, inner_.open(path, mode));
    return std::unique_ptr<kova::File>(std::make_unique<ThrowingFile>(std::move(file), at_));
  }
  Result<void, IoError> rename(const std::string& from, const std::string& to) override {
    at_->tick();
    return inner_.rename(from, to);
  }
  Result<void, IoError> remove(const std::string& path) override {
    at_->tick();
    return inner_.remove(path);
  }
  Result<void, IoError> sync_directory(const std::string& path) override {
    at_->tick();
    return inner_.sync_directory(path);
  }
  bool exists(const std::string& path) override {
    at_->tick();
    return inner_.exists(path);
  }

 private:
  class ThrowingFile final : public kova::File {
   public:
    ThrowingFile(std::unique_ptr<kova::File> inner, std::shared_ptr<ThrowAt> at)
        : inner_(std::move(inner)), at_(std::move(at)) {}
    Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
      at_->tick();
      return inner_->read_at(offset, out);
    }
    Result<void, IoError> write_at(uint64_t offset, ByteSpan data) override {
      at_->tick();
      return inner_->write_at(offset, data);
    }
    Result<uint64_t, IoError> size() override {
      at_->tick();
      return inner_->size();
    }
    Result<void, IoError> sync() override {
      at_->tick();
      return inner_->sync();
    }
    Result<void, IoError> truncate(uint64_t length) override {
      at_->tick();
      return inner_->truncate(length);
    }
    Result<void, IoError> lock_exclusive() override {
      at_->tick();
      return inner_->lock_exclusive();
    }
    Result<std::unique_ptr<kova::MappedRegion>, IoError> map() override {
      at_->tick();
      return inner_->map();
    }

   private:
    std::unique_ptr<kova::File> inner_;
    std::shared_ptr<ThrowAt> at_;
  };

  kova::MemoryFileSystem& inner_;
  std::shared_ptr<ThrowAt> at_;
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

// The store's own calls on the text index's directory (making it, renaming it, removing it), on
// the disk, failing with the text index's fault directory as on a failing device: from the call
// Faults::fail_calls_from() names on, every call of either fails. Notes whether the index was
// last renamed into its place or out of it.
class DeviceFiles final : public kova::FileSystem {
 public:
  DeviceFiles(std::shared_ptr<Faults> faults, std::string place)
      : faults_(std::move(faults)), place_(std::move(place)) {}

  Result<std::unique_ptr<kova::File>, IoError> open(const std::string& path,
                                                    kova::OpenMode mode) override {
    return unless_failing([&] { return disk().open(path, mode); });
  }
  Result<void, IoError> rename(const std::string& from, const std::string& to) override {
    KOVA_TRY(unless_failing([&] { return disk().rename(from, to); }));
    if (to == place_) in_place_ = true;
    if (from == place_) in_place_ = false;
    return {};
  }
  Result<void, IoError> remove(const std::string& path) override {
    return unless_failing([&] { return disk().remove(path); });
  }
  Result<void, IoError> sync_directory(const std::string& path) override {
    return unless_failing([&] { return disk().sync_directory(path); });
  }
  bool exists(const std::string& path) override {
    return !faults_->call_fails() && disk().exists(path);
  }
  Result<void, IoError> create_directories(const std::string& path) override {
    return unless_failing([&] { return disk().create_directories(path); });
  }
  Result<void, IoError> remove_tree(const std::string& path) override {
    return unless_failing([&] { return disk().remove_tree(path); });
  }

  bool in_place() const { return in_place_; }

 private:
  static kova::FileSystem& disk() { return kova::posix_file_system(); }
  // What `call` returns, or an I/O error when the device fails this call.
  template <typename Call>
  auto unless_failing(Call&& call) -> decltype(call()) {
    if (faults_->call_fails()) return unexpected(IoError::from_errno(EIO));
    return call();
  }

  std::shared_ptr<Faults> faults_;
  const std::string place_;
  bool in_place_ = false;
};

void disarm(Faults& f) {
  f.fail_calls_from(-1);
  f.fail_open_write_at(-1);
  f.fail_atomic_write_at(-1);
  f.fail_sync_at(-1);
  f.set_lock_busy(false);
  f.on_open_write(nullptr);
}

// A store on disk with `records` records (the last only in the log) and no text search yet.
struct PlainStore {
  explicit PlainStore(int records) {
    VectorStore s = ok(VectorStore::open_with_options(path, dims_options(3)));
    for (int i = 0; i < records; ++i) {
      EXPECT_TRUE(
          s.set(fmt::format("r{}", i), {static_cast<float>(i), 1, 0}, json{{"n", i}}).has_value());
      if (i == records - 2) {
        EXPECT_TRUE(s.flush().has_value());
      }
    }
  }
  fsys::path text_dir() const { return kova::database_paths(path).text_index; }

  testing::TempDir dir;
  const std::string path = dir.file("db").string();
};

// Enables text search on a store on disk with `records` records while the text index's
// directory fails as `arm` and `throwing` say. When the call is refused it must leave no text
// index behind, live or after reopening, and a later call succeeds. On a failing `device`
// (every call from one on fails) the index may stay once it was renamed into its place, which
// is the call's last step: the next opening then has text search, and only then. Returns
// whether the call was refused.
bool refused_enable_changes_nothing(const std::string& name, int records,
                                    const std::function<void(Faults&)>& arm,
                                    std::shared_ptr<ThrowAt> throwing = nullptr,
                                    bool device = false) {
  SCOPED_TRACE(name);
  PlainStore t(records);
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
  DeviceFiles files(faults, t.text_dir().string());
  VectorStoreTestPeer::set_text_files(*s, &files);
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
  const bool placed = files.in_place();
  if (!device) {
    EXPECT_FALSE(placed);
  }
  EXPECT_EQ(seen(*s), before) << enabled.error().message();
  EXPECT_EQ(s->text_index_error(), nullptr);
  EXPECT_EQ(fsys::exists(t.text_dir()), placed) << enabled.error().message();
  s.reset();
  s.emplace(ok(VectorStore::open(t.path)));
  Seen after = seen(*s);
  EXPECT_EQ(after.text_search, placed);
  after.text_search = before.text_search;
  EXPECT_EQ(after, before);
  EXPECT_EQ(s->text_index_error(), nullptr);
  // Nothing the call made aside is left beside the text index's place.
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(t.text_dir().parent_path(), ec)) {
    EXPECT_EQ(entry.path(), t.text_dir());
  }
  auto again = s->enable_text_search_with_config(std::nullopt);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  return true;
}

// Fails the k-th call of every kind of the text engine's directory in turn (k from 0 until
// the call makes no k-th such call), then the writer lock, then every call from the k-th on,
// then throws in the k-th call of the directory (an assertion with `assertion`, else an
// exhausted heap). Returns the refused cases.
int refuse_every_enable(int records, bool assertion) {
  int refused = 0;
  for (const TextFault& kind : text_faults()) {
    for (int k = 0; k < 50; ++k) {
      const auto arm = [&](Faults& f) { kind.fail_at(f, kind.count(f) + k); };
      if (!refused_enable_changes_nothing(fmt::format("{} {}", kind.name, k), records, arm)) break;
      ++refused;
    }
  }
  refused += refused_enable_changes_nothing("writer lock busy", records,
                                            [](Faults& f) { f.set_lock_busy(true); });
  // A failing device: every call from the k-th on fails, the clean-up's included.
  for (int k = 0; k < 100; ++k) {
    const auto arm = [k](Faults& f) { f.fail_calls_from(f.calls + k); };
    if (!refused_enable_changes_nothing(fmt::format("every call from {} on fails", k), records, arm,
                                        nullptr, /*device=*/true)) {
      break;
    }
    ++refused;
  }
  for (int k = 0; k < 50; ++k) {
    auto throwing = std::make_shared<ThrowAt>();
    throwing->at = k;
    throwing->assertion = assertion;
    if (!refused_enable_changes_nothing(
            fmt::format("call {} throws", k), records, [](Faults&) {}, throwing)) {
      break;
    }
    ++refused;
  }
  return refused;
}

// Every call of every kind that enabling text search makes fails in turn, and so does the
// writer lock, a call that throws, and every call from one on (a failing device, where the
// call cannot clean up): the refused call leaves no text index behind, unless it failed after
// the index was renamed into its place.
TEST(RefusedCallTest, ARefusedEnableTextSearchLeavesNoTextIndex) {
  EXPECT_GT(refuse_every_enable(4, /*assertion=*/false), 4);
  // A budget below the engine's minimum is refused once the directory and meta.json exist.
  PlainStore t(4);
  VectorStore s = ok(VectorStore::open(t.path));
  const Seen before = seen(s);
  ASSERT_FALSE(s.enable_text_search_with_config(10).has_value());
  EXPECT_FALSE(fsys::exists(t.text_dir()));
  EXPECT_FALSE(fsys::exists(fsys::path(t.path)));  // "db/", made for the text index only
  EXPECT_EQ(seen(s), before);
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

// A database on the memory file system with records (the last only in its log) and a
// collection "books", beside which the collection "films" is made.
struct ParentDatabase {
  explicit ParentDatabase(int records) {
    db.emplace(ok(VectorStore::open_with_options(kPath, dims_options(3), &fs)));
    for (int i = 0; i < records; ++i) {
      EXPECT_TRUE(db->set(fmt::format("r{}", i), {static_cast<float>(i), 1, 0}, json{{"n", i}})
                      .has_value());
      if (i == records - 2) {
        EXPECT_TRUE(db->flush().has_value());
      }
    }
    VectorStore books = ok(VectorStore::open(collection("books"), &fs));
    EXPECT_TRUE(books.set("b", {1, 1, 1}, json{{"n", 5}}).has_value());
  }
  static std::string collection(const std::string& name) {
    return kova::database_paths(kPath).collections + "/" + name;
  }
  // The collections listed: the names tried whose data file exists.
  std::vector<std::string> collections() {
    std::vector<std::string> out;
    for (const char* name : {"books", "films"}) {
      if (fs.exists(kova::database_paths(collection(name)).data_file)) out.emplace_back(name);
    }
    return out;
  }
  void reopen() {
    db.reset();
    db.emplace(ok(VectorStore::open(kPath, &fs)));
  }

  static constexpr const char* kPath = "/db";
  kova::MemoryFileSystem fs;
  std::optional<VectorStore> db;
};

// Makes the collection "films" of a database while its files fail: the k-th call of one
// operation of the file system (`op`), or the k-th call of any (`throwing`) throws. A refused
// creation leaves the database as it was, its collections included, live and after
// reopening; so does a creation after it. Returns whether the fault fired, and counts the
// refused calls.
bool refused_collection_changes_nothing(const std::string& name, std::optional<kova::FsOp> op,
                                        uint64_t k, std::shared_ptr<ThrowAt> throwing,
                                        int& refused) {
  SCOPED_TRACE(name);
  ParentDatabase p(50);
  const Seen before = seen(*p.db);
  const std::vector<std::string> listed = p.collections();
  ThrowingFileSystem throwing_fs(p.fs,
                                 throwing != nullptr ? throwing : std::make_shared<ThrowAt>());
  kova::FileSystem& files = throwing != nullptr ? static_cast<kova::FileSystem&>(throwing_fs)
                                                : static_cast<kova::FileSystem&>(p.fs);
  const uint64_t calls_before = op.has_value() ? p.fs.calls(*op) : 0;
  if (op.has_value()) p.fs.fail_after(*op, k);
  Result<VectorStore, CoreError> made = [&]() -> Result<VectorStore, CoreError> {
    try {
      return VectorStore::open(ParentDatabase::collection("films"), &files);
    } catch (const std::exception& e) {
      return unexpected(CoreError(std::string("threw: ") + e.what()));
    }
  }();
  const bool fired =
      op.has_value() ? p.fs.calls(*op) > calls_before + k : throwing->calls.load() > throwing->at;
  p.fs.clear_failures();
  if (!fired) {
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return false;
  }
  if (made.has_value()) return true;  // a call whose failure the creation rides out
  ++refused;
  EXPECT_EQ(p.collections(), listed) << made.error().message();
  EXPECT_FALSE(p.fs.exists(kova::database_paths(ParentDatabase::collection("films")).log));
  EXPECT_EQ(seen(*p.db), before);
  p.reopen();
  EXPECT_EQ(seen(*p.db), before);
  EXPECT_EQ(p.collections(), listed);
  EXPECT_EQ(ok(VectorStore::open(ParentDatabase::collection("books"), &p.fs)).len(), 1u);
  VectorStore films = ok(VectorStore::open(ParentDatabase::collection("films"), &p.fs));
  EXPECT_EQ(films.len(), 0u);
  return true;
}

// Every failure kind of the seams in every call of enabling text search and of making a new
// collection: each call of each kind of the text engine's directory and of the file system
// fails with an I/O error in turn, and an exhausted heap or a broken invariant is thrown from
// each call. Every refused call leaves the database as it was, live and after reopening: its
// records, count, a metadata-filtered search and count, its text search and its collections.
TEST(SlowRefusedCallTest, EveryFailureOfEnablingTextOrMakingACollectionChangesNothing) {
  const int enable_heap = refuse_every_enable(300, /*assertion=*/false);
  const int enable_assertion = refuse_every_enable(300, /*assertion=*/true);
  EXPECT_GT(enable_heap, 4);
  EXPECT_GT(enable_assertion, 4);
  int refused = 0;
  for (size_t op = 0; op < kova::kFsOpCount; ++op) {
    // A data file whose lock another holder has is that holder's: it stays.
    if (static_cast<kova::FsOp>(op) == kova::FsOp::kLock) continue;
    for (uint64_t k = 0; k < 100; ++k) {
      const std::string name = fmt::format("call {} of op {} fails", k, op);
      if (!refused_collection_changes_nothing(name, static_cast<kova::FsOp>(op), k, nullptr,
                                              refused)) {
        break;
      }
    }
  }
  for (const bool assertion : {false, true}) {
    for (int k = 0; k < 200; ++k) {
      auto throwing = std::make_shared<ThrowAt>();
      throwing->at = k;
      throwing->assertion = assertion;
      const std::string name =
          fmt::format("call {} throws {}", k, assertion ? "an assertion" : "bad_alloc");
      if (!refused_collection_changes_nothing(name, std::nullopt, 0, throwing, refused)) break;
    }
  }
  EXPECT_GT(refused, 20);
  std::cout << "refused: " << enable_heap << " + " << enable_assertion
            << " calls enabling text search, " << refused << " creations\n";
}

}  // namespace
}  // namespace kovadb::store
