/*
 * Checks the File and FileSystem contract on the POSIX implementation and on the in-memory one.
 * Both run through the same two helpers, one for basic operations and one for locks, so a
 * difference in behaviour between them shows up as a failure. A forked child then tests the POSIX
 * lock across processes, and the last tests cover what only the in-memory system offers: injected
 * failures and the loss of unsynced bytes.
 */
#include "src/kova/file_system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/kova/memory_file_system.h"
#include "src/testing/temp_dir.h"

namespace kovadb::kova {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The same contract, checked on both implementations.
void check_basic_contract(FileSystem& fs, const std::string& path) {
  // The path must not exist yet: the kExisting open has to fail, and the sizes below count from an
  // empty file.
  EXPECT_FALSE(fs.exists(path));
  auto missing = fs.open(path, OpenMode::kExisting);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);

  auto file = fs.open(path, OpenMode::kCreate);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  File& f = **file;
  // Four bytes at offset 4 leave a gap at 0 to 3, so the size becomes 8.
  ASSERT_TRUE(f.write_at(4, bytes_of("data")).has_value());
  EXPECT_EQ(f.size().value(), 8u);
  // Filled with 0xFF so that the zeros read from the gap cannot be mistaken for an untouched
  // buffer.
  std::vector<uint8_t> out(16, 0xFF);
  EXPECT_EQ(f.read_at(0, out).value(), 8u);  // short only at the end of the file
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0, 'd', 'a', 't', 'a'}));
  // A read that starts past the end is a success with 0 bytes, not an error.
  EXPECT_EQ(f.read_at(100, out).value(), 0u);
  std::vector<uint8_t> exact(9);
  EXPECT_EQ(read_exact_at(f, 0, exact).error().kind(), IoErrorKind::kUnexpectedEof);

  auto region = f.map();
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ((*region)->size(), 8u);
  EXPECT_EQ((*region)->data()[4], 'd');

  // The region above still spans 8 bytes; it is not read again after this cut, since its tail may
  // no longer be backed by the file.
  ASSERT_TRUE(f.truncate(5).has_value());
  ASSERT_TRUE(f.sync().has_value());
  EXPECT_EQ(f.size().value(), 5u);

  // Truncating open.
  auto again = fs.open(path, OpenMode::kCreateTruncate);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->size().value(), 0u);
  // Mapping an empty file must succeed with an empty region, although mmap itself refuses a length
  // of 0.
  auto empty_map = (*again)->map();
  ASSERT_TRUE(empty_map.has_value());
  EXPECT_EQ((*empty_map)->size(), 0u);

  ASSERT_TRUE(fs.rename(path, path + ".moved").has_value());
  EXPECT_FALSE(fs.exists(path));
  EXPECT_TRUE(fs.exists(path + ".moved"));
}

// Two opens of one file: the second lock fails until the first File is gone.
void check_lock_contract(FileSystem& fs, const std::string& path) {
  auto a = fs.open(path, OpenMode::kCreate);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE((*a)->lock_exclusive().has_value());
  ASSERT_TRUE((*a)->lock_exclusive().has_value());  // the holder may lock again
  auto b = fs.open(path, OpenMode::kExisting);
  ASSERT_TRUE(b.has_value());
  auto locked = (*b)->lock_exclusive();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), IoErrorKind::kWouldBlock);
  // Destroying the File is what releases the lock; the handle that was refused can then take it
  // without being opened again.
  a->reset();
  EXPECT_TRUE((*b)->lock_exclusive().has_value());
}

TEST(PosixFileSystemTest, BasicContract) {
  testing::TempDir dir;
  check_basic_contract(posix_file_system(), dir.file("f").string());
}

TEST(PosixFileSystemTest, LockIsPerOpenEvenInOneProcess) {
  testing::TempDir dir;
  // A lock owned by the process, such as a classic fcntl record lock, would let the second open
  // succeed and fail this check.
  check_lock_contract(posix_file_system(), dir.file("f").string());
}

TEST(PosixFileSystemTest, LockHoldsAgainstAForkedChild) {
  testing::TempDir dir;
  const std::string path = dir.file("f").string();
  auto a = posix_file_system().open(path, OpenMode::kCreate);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE((*a)->lock_exclusive().has_value());
  // Forks a child that opens the file anew and tries the lock. Returns 0 when the child got it, 1
  // when it did not, and -1 when the child did not exit normally.
  auto child_locks = [&]() -> int {
    pid_t pid = fork();
    if (pid == 0) {
      auto f = posix_file_system().open(path, OpenMode::kExisting);
      // _exit skips destructors and exit handlers, so the child does not clean up the temporary
      // directory that the parent still uses.
      _exit(f.has_value() && (*f)->lock_exclusive().has_value() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_locks(), 1);
  // The first child inherited this descriptor but has already been waited for, so the parent
  // closes the last copy and the lock is freed.
  a->reset();
  EXPECT_EQ(child_locks(), 0);
}

TEST(MemoryFileSystemTest, BasicContract) {
  MemoryFileSystem fs;
  check_basic_contract(fs, "/f");
  MemoryFileSystem fs2;
  check_lock_contract(fs2, "/f");
}

TEST(MemoryFileSystemTest, InjectedFailures) {
  MemoryFileSystem fs;
  auto f = fs.open("/f", OpenMode::kCreate).value();
  // The number is how many calls still succeed: with 1, the first write passes and the second
  // fails.
  fs.fail_after(FsOp::kWrite, 1);
  EXPECT_TRUE(f->write_at(0, bytes_of("a")).has_value());
  auto failed = f->write_at(1, bytes_of("b"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_errno(), EIO);
  EXPECT_TRUE(f->write_at(1, bytes_of("c")).has_value());  // one-shot
  // The failed write left nothing behind, so "a" is followed by "c"; it still counts as a call,
  // which makes 3 writes.
  EXPECT_EQ(fs.contents("/f"), bytes_of("ac"));
  EXPECT_EQ(fs.calls(FsOp::kWrite), 3u);

  // A sticky failure repeats on every call until clear_failures().
  fs.fail_after(FsOp::kSync, 0, /*sticky=*/true);
  EXPECT_FALSE(f->sync().has_value());
  EXPECT_FALSE(f->sync().has_value());
  fs.clear_failures();
  EXPECT_TRUE(f->sync().has_value());

  // Failures are armed per operation, so all four can wait side by side until the matching call
  // uses each up.
  for (FsOp op : {FsOp::kRead, FsOp::kTruncate, FsOp::kLock, FsOp::kMap}) fs.fail_after(op, 0);
  std::vector<uint8_t> out(1);
  EXPECT_FALSE(f->read_at(0, out).has_value());
  EXPECT_FALSE(f->truncate(0).has_value());
  EXPECT_FALSE(f->lock_exclusive().has_value());
  EXPECT_FALSE(f->map().has_value());
  fs.fail_after(FsOp::kOpen, 0);
  EXPECT_FALSE(fs.open("/g", OpenMode::kCreate).has_value());
  fs.fail_after(FsOp::kRename, 0);
  EXPECT_FALSE(fs.rename("/f", "/g").has_value());
}

TEST(MemoryFileSystemTest, PowerLossKeepsOnlySyncedBytes) {
  MemoryFileSystem fs;
  auto f = fs.open("/f", OpenMode::kCreate).value();
  ASSERT_TRUE(f->write_at(0, bytes_of("durable")).has_value());
  ASSERT_TRUE(f->sync().has_value());
  ASSERT_TRUE(f->write_at(7, bytes_of("+lost")).has_value());
  // Cuts "durable+lost" to "dur" and appends 8 bytes, leaving 11. Losing power must undo the cut
  // and the overwritten bytes as well as the growth.
  ASSERT_TRUE(f->truncate(3).has_value() && f->write_at(3, bytes_of("ABCDEFGH")).has_value());
  auto never_synced = fs.open("/g", OpenMode::kCreate).value();
  ASSERT_TRUE(never_synced->write_at(0, bytes_of("gone")).has_value());
  fs.drop_unsynced();
  EXPECT_EQ(fs.contents("/f"), bytes_of("durable"));
  EXPECT_EQ(fs.contents("/g"), std::vector<uint8_t>{});
  EXPECT_EQ(f->size().value(), 7u);  // open handles see the reverted file
}

}  // namespace
}  // namespace kovadb::kova
