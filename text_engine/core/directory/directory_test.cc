#include "text_engine/core/directory/directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"
#include "text_engine/core/directory/mmap_directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/testing/fault_directory.h"

namespace brennox::directory {
namespace {

using common::as_bytes;
using std::chrono::milliseconds;
using testing::bytes_of;
using testing::text_of;

TEST(PathKeyTest, EqualComponentsGiveEqualKeys) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"a/b/.", "a/b"},
      {"./meta.json", "./meta.json"},
      {"meta.json", "meta.json"},
      {"/x//y/", "/x/y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(path_key(c.path), c.key) << c.path;
  EXPECT_FALSE(same_path("./meta.json", META_FILEPATH));
  EXPECT_TRUE(same_path("a/./b/", "a//b"));
}

// Records what reaches it; optionally fails every write.
class RecordingWriter final : public common::TerminatingWrite {
 public:
  struct Log {
    std::string data;
    int flushes = 0;
    int terminates = 0;
  };
  RecordingWriter(Log& log, bool fail_writes) : log_(log), fail_writes_(fail_writes) {}
  IoResult<size_t> write(Bytes bytes) override {
    if (fail_writes_) return kovadb::unexpected(common::other_error("disk full"));
    log_.data.append(common::as_string_view(bytes));
    return bytes.size();
  }
  IoResult<void> flush() override {
    ++log_.flushes;
    return {};
  }
  IoResult<void> terminate_ref() override {
    ++log_.terminates;
    return {};
  }

 private:
  Log& log_;
  bool fail_writes_;
};

TEST(WriteHandleTest, DroppedHandleEmptiesBufferWithoutFlushOrTerminate) {
  RecordingWriter::Log log;
  {
    WriteHandle handle(std::make_unique<RecordingWriter>(log, false));
    ASSERT_TRUE(handle.write_all(as_bytes("hello")));
    EXPECT_EQ(log.data, "");  // still buffered
  }
  EXPECT_EQ(log.data, "hello");
  EXPECT_EQ(log.flushes, 0);
  EXPECT_EQ(log.terminates, 0);

  // A failing inner writer on drop is ignored.
  RecordingWriter::Log failing;
  {
    WriteHandle handle(std::make_unique<RecordingWriter>(failing, true));
    ASSERT_TRUE(handle.write_all(as_bytes("lost")));
  }
  EXPECT_EQ(failing.flushes, 0);
}

TEST(WriteHandleTest, SpillsLargeWritesAndTerminatesInOrder) {
  RecordingWriter::Log log;
  auto handle = std::make_unique<WriteHandle>(std::make_unique<RecordingWriter>(log, false));
  ASSERT_TRUE(handle->write_all(as_bytes("ab")));
  std::string big(WriteHandle::kBufferBytes, 'x');
  ASSERT_TRUE(handle->write_all(as_bytes(big)));  // empties "ab" first, then goes straight
  EXPECT_EQ(log.data, "ab" + big);
  EXPECT_EQ(handle->buffered(), 0u);
  ASSERT_TRUE(handle->write_all(as_bytes("z")));
  ASSERT_TRUE(common::terminate(std::move(handle)));
  EXPECT_EQ(log.data, "ab" + big + "z");
  EXPECT_EQ(log.flushes, 1);
  EXPECT_EQ(log.terminates, 1);
}

TEST(WriteHandleTest, IntoInnerHandsOverTheWriterAfterEmptyingTheBuffer) {
  RecordingWriter::Log log;
  std::unique_ptr<common::TerminatingWrite> inner;
  {
    WriteHandle handle(std::make_unique<RecordingWriter>(log, false));
    ASSERT_TRUE(handle.write_all(as_bytes("abc")));
    auto taken = handle.into_inner();
    ASSERT_TRUE(taken);
    inner = std::move(*taken);
  }  // dropping the spent handle touches nothing
  EXPECT_EQ(log.data, "abc");
  ASSERT_TRUE(inner->write_all(as_bytes("d")));
  ASSERT_TRUE(common::terminate(std::move(inner)));
  EXPECT_EQ(log.data, "abcd");
  EXPECT_EQ(log.terminates, 1);
}

TEST(ExclusiveCreationLockTest, BlockingGivesUpAfter101AttemptsNonBlockingAfterOne) {
  for (bool woken_at_release : {false, true}) {
    SCOPED_TRACE(woken_at_release ? "woken at release" : "polling");
    // Takes its locks through its own open_write, which it counts.
    ::brennox::testing::FaultDirectory dir;
    dir.faults().lock_by_exclusive_creation(
        milliseconds(1), woken_at_release ? std::make_shared<LockReleaseSignal>() : nullptr);
    std::atomic<int>& opens = dir.faults().open_writes;
    auto held = dir.acquire_lock(META_LOCK);
    ASSERT_TRUE(held);
    opens = 0;
    auto blocked = dir.acquire_lock(META_LOCK);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is<LockError::LockBusy>());
    EXPECT_EQ(opens, 101);
    opens = 0;
    auto busy = dir.acquire_lock(Lock{META_LOCK.path, false});
    ASSERT_FALSE(busy);
    EXPECT_EQ(opens, 1);
  }
}

// A blocking lock of an in-memory directory is taken when its holder lets go, not at the next
// retry (100 ms apart). The shortest of three waits after the release is what the test bounds,
// so that one slow wake-up of a busy machine does not decide it.
TEST(ExclusiveCreationLockTest, RamLockWaiterWakesAtRelease) {
  RamDirectory dir;
  auto shortest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    auto held = dir.acquire_lock(META_LOCK);
    ASSERT_TRUE(held);
    std::atomic<int64_t> released_at{0};
    std::thread holder([&] {
      std::this_thread::sleep_for(milliseconds(20));  // the waiter has failed once by then
      auto taken = std::move(held);
      released_at = std::chrono::steady_clock::now().time_since_epoch().count();
      taken = kovadb::unexpected(LockError(LockError::LockBusy{}));
    });
    auto waited = dir.acquire_lock(META_LOCK);
    const auto obtained_at = std::chrono::steady_clock::now();
    holder.join();
    ASSERT_TRUE(waited);
    shortest = std::min(shortest,
                        obtained_at - std::chrono::steady_clock::time_point(
                                          std::chrono::steady_clock::duration(released_at.load())));
  }
  EXPECT_LT(shortest, milliseconds(40));
}

// A file written in pieces well past the size from which its bytes live in a memory mapping,
// flushed on the way: each published version keeps its bytes while the writer goes on (growing
// in place or moving to a new block), a second terminate publishes the same file, and a write
// after terminating still lands past the published bytes.
TEST(RamWriterTest, PublishedBytesStayWhileTheFileGrows) {
  std::string content(3'000'000, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  RamDirectory dir;
  VecWriter writer("f.idx", dir);
  std::vector<std::pair<size_t, FileSlice>> published;
  size_t written = 0;
  size_t next_flush = 100'000;
  for (size_t piece = 1; written < content.size(); piece = piece * 7 % 65'521 + 1) {
    const size_t n = std::min(piece, content.size() - written);
    ASSERT_TRUE(writer.write_all(as_bytes(std::string_view(content).substr(written, n))));
    written += n;
    if (written >= next_flush) {
      ASSERT_TRUE(writer.flush());
      published.emplace_back(written, dir.open_read("f.idx").value());
      next_flush *= 4;
    }
  }
  ASSERT_GE(published.size(), 3u);
  ASSERT_TRUE(writer.terminate_ref());
  ASSERT_TRUE(writer.terminate_ref());
  EXPECT_TRUE(text_of(dir.open_read("f.idx").value()) == content);
  ASSERT_TRUE(writer.write_all(as_bytes("tail")));
  ASSERT_TRUE(writer.flush());
  EXPECT_TRUE(text_of(dir.open_read("f.idx").value()) == content + "tail");
  for (const auto& [len, slice] : published) {
    EXPECT_TRUE(text_of(slice) == content.substr(0, len)) << len;
  }
}

// Threads growing large files in directories of their own, with nothing shared between them:
// the pages a file's mapping leaves behind as it grows are soon taken by another thread's
// file. Every file keeps its bytes, and a ThreadSanitizer build sees no race between writers
// that never meet.
TEST(RamWriterTest, ConcurrentWritersOfLargeFilesKeepTheirBytes) {
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 4;
  constexpr size_t kFileBytes = size_t{5} << 19;
  constexpr size_t kPiece = size_t{64} << 10;
  std::vector<std::thread> threads;
  std::atomic<int> bad_files{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad_files] {
      RamDirectory dir;
      std::string piece(kPiece, '\0');
      for (int f = 0; f < kFilesPerThread; ++f) {
        const char fill = static_cast<char>('a' + t * kFilesPerThread + f);
        piece.assign(kPiece, fill);
        const std::string name = "f" + std::to_string(f) + ".idx";
        {
          VecWriter writer(name, dir);
          for (size_t written = 0; written < kFileBytes; written += kPiece) {
            (void)writer.write_all(as_bytes(piece));
          }
          (void)writer.terminate_ref();
        }
        const std::string text = text_of(dir.open_read(name).value());
        if (text.size() != kFileBytes || text.find_first_not_of(fill) != std::string::npos) {
          bad_files.fetch_add(1);
        }
        (void)dir.delete_file(name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_files.load(), 0);
}

// ---- The suite every directory passes. ----

enum class Kind { kRam, kMmap };

class DirectoryConformance : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_.path() / "a");
    if (GetParam() == Kind::kRam) {
      dir_ = std::make_unique<RamDirectory>();
    } else {
      auto opened = MmapDirectory::open(tmp_.path());
      ASSERT_TRUE(opened);
      dir_ = opened->box_clone();
    }
  }
  bool is_mmap() const { return GetParam() == Kind::kMmap; }
  // Where errors of open_read name the file.
  Path read_error_path(const Path& rel) const {
    return is_mmap() ? std::filesystem::canonical(tmp_.path()) / rel : rel;
  }
  void write_file(const Path& path, std::string_view text) {
    auto w = dir_->open_write(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(as_bytes(text)));
    ASSERT_TRUE(common::terminate(std::move(*w)));
  }

  kovadb::testing::TempDir tmp_;
  std::unique_ptr<Directory> dir_;
};

TEST_P(DirectoryConformance, NewFileExistsAndReadsEmptyUntilFlushed) {
  auto w = dir_->open_write("f.idx");
  ASSERT_TRUE(w);
  EXPECT_TRUE(dir_->exists("f.idx").value());
  EXPECT_EQ(dir_->open_read("f.idx")->len(), 0u);
  ASSERT_TRUE((*w)->write_all(as_bytes("0123456789")));
  EXPECT_EQ(dir_->open_read("f.idx")->len(), 0u);  // still in the buffer
  ASSERT_TRUE((*w)->flush());
  EXPECT_EQ(text_of(dir_->open_read("f.idx").value()), "0123456789");
  ASSERT_TRUE((*w)->write_all(as_bytes("abcde")));
  w->reset();
  // Dropping empties the buffer into the inner writer: a file gets the bytes, an in-memory
  // writer publishes nothing after its last flush.
  std::string expected = is_mmap() ? "0123456789abcde" : "0123456789";
  auto content = dir_->atomic_read("f.idx");
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), expected);
}

TEST_P(DirectoryConformance, TerminatedFileHoldsEveryByte) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += std::to_string(i);  // spills the buffer
  write_file("a/big.idx", content);
  EXPECT_EQ(text_of(dir_->open_read("a/big.idx").value()), content);
  // The same file under equal paths.
  for (const char* alias : {"a//big.idx", "a/./big.idx"}) {
    EXPECT_EQ(dir_->open_read(alias)->len(), content.size()) << alias;
  }
  if (is_mmap()) {
    // What reached the disk, read past the directory.
    std::ifstream in(tmp_.path() / "a/big.idx", std::ios::binary);
    std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, content);
  }
  EXPECT_TRUE(dir_->sync_directory());
}

TEST_P(DirectoryConformance, OpenWriteOfExistingNameFailsAndLeavesFile) {
  ASSERT_TRUE(dir_->atomic_write("a/b.idx", bytes_of("keep")));
  auto again = dir_->open_write("a/b.idx");
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<OpenWriteError::FileAlreadyExists>());
  EXPECT_EQ(again.error().display(), "File already exists: 'a/b.idx'");
  EXPECT_EQ(text_of(dir_->open_read("a/b.idx").value()), "keep");
}

TEST_P(DirectoryConformance, SliceOpenedBeforeReplaceOrDeleteKeepsItsBytes) {
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("v1")));
  FileSlice before_replace = dir_->open_read("meta.json").value();
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("v2 longer")));
  EXPECT_EQ(text_of(before_replace), "v1");
  // atomic_read sees the new content even while a map of the old one lives.
  auto now = dir_->atomic_read("meta.json");
  EXPECT_EQ(std::string(now->begin(), now->end()), "v2 longer");

  write_file("seg.idx", "segment bytes");
  FileSlice before_delete = dir_->open_read("seg.idx").value();
  auto handle = dir_->get_file_handle("seg.idx").value();
  ASSERT_TRUE(dir_->delete_file("seg.idx"));
  EXPECT_FALSE(dir_->exists("seg.idx").value());
  EXPECT_EQ(text_of(before_delete), "segment bytes");
  EXPECT_EQ(handle->len(), 13u);
}

TEST_P(DirectoryConformance, MissingFileErrors) {
  auto read = dir_->open_read("a/b.idx");
  ASSERT_FALSE(read);
  const auto* missing = read.error().get_if<OpenReadError::FileDoesNotExist>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->path, read_error_path("a/b.idx"));
  EXPECT_FALSE(dir_->get_file_handle("a/b.idx"));

  auto atomic = dir_->atomic_read("a/b.idx");
  ASSERT_FALSE(atomic);
  EXPECT_EQ(atomic.error().debug_string(), R"(FileDoesNotExist("a/b.idx"))");
  EXPECT_EQ(atomic.error().display(), R"(Files does not exist: "a/b.idx")");

  auto deleted = dir_->delete_file("a/b.idx");
  ASSERT_FALSE(deleted);
  const auto* del = deleted.error().get_if<DeleteError::FileDoesNotExist>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->path, Path("a/b.idx"));
  EXPECT_FALSE(dir_->exists("a/b.idx").value());
}

TEST_P(DirectoryConformance, NonBlockingLockIsBusyWhileHeldAndFreeAfter) {
  // Same path, whatever the blocking flag of the holder's definition.
  auto meta = dir_->acquire_lock(META_LOCK);
  ASSERT_TRUE(meta);
  auto meta_busy = dir_->acquire_lock(Lock{META_LOCK.path, false});
  ASSERT_FALSE(meta_busy);
  EXPECT_TRUE(meta_busy.error().is<LockError::LockBusy>());

  auto held = dir_->acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_TRUE(held);
  auto busy = dir_->acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().debug_string(), "LockBusy");
  held = kovadb::unexpected(LockError(LockError::LockBusy{}));  // releases
  // The exclusive-creation lock file goes with the lock; the OS lock file stays.
  EXPECT_EQ(dir_->exists(INDEX_WRITER_LOCK.path).value(), is_mmap());
  auto again = dir_->acquire_lock(INDEX_WRITER_LOCK);
  EXPECT_TRUE(again);
}

TEST_P(DirectoryConformance, BlockingLockIsObtainedSoonAfterRelease) {
  auto held = dir_->acquire_lock(META_LOCK);
  ASSERT_TRUE(held);
  std::atomic<int64_t> released_at{0};
  std::thread holder([&] {
    std::this_thread::sleep_for(milliseconds(30));
    auto taken = std::move(held);
    taken = kovadb::unexpected(LockError(LockError::LockBusy{}));
    released_at = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  auto waited = dir_->acquire_lock(META_LOCK);
  auto obtained_at = std::chrono::steady_clock::now();
  holder.join();
  ASSERT_TRUE(waited);
  auto delay = obtained_at - std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(released_at.load()));
  EXPECT_LT(delay, milliseconds(150));
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryConformance,
                         ::testing::Values(Kind::kRam, Kind::kMmap),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::kRam ? "Ram" : "Mmap";
                         });

}  // namespace
}  // namespace brennox::directory
