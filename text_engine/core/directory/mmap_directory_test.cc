/*
 * Exercises MmapDirectory against a real temporary directory. The fixture opens a fresh root for
 * each test, and the tests change files behind the directory's back to tell cached maps from the
 * file system's current state. Expected paths differ by operation: opening reports the path as
 * given, read errors use the canonical root, and write errors keep the relative path. The lock
 * test forks, so that exclusion is checked between processes.
 */
#include "text_engine/core/directory/mmap_directory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"
#include "text_engine/core/directory/directory_test_util.h"

namespace brennox::directory {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;

// Bypasses the directory under test and truncates an existing file. The stream closes on return,
// so the bytes are written out before the caller maps or renames the file.
void put_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class MmapDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MmapDirectory::open(tmp_.path());
    // A fatal failure here makes gtest skip the test body, so no test dereferences an empty dir_.
    ASSERT_TRUE(opened);
    dir_.emplace(std::move(*opened));
  }
  // Canonical like MmapDirectory::root(), so comparisons hold even when the temporary path runs
  // through a symbolic link.
  fs::path root() const { return fs::canonical(tmp_.path()); }

  // Declared before dir_ and therefore destroyed after it.
  kovadb::testing::TempDir tmp_;
  std::optional<MmapDirectory> dir_;
};

TEST_F(MmapDirectoryTest, OpenChecksThePath) {
  auto missing = MmapDirectory::open(tmp_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            fmt::format("Directory does not exist: '{}'.", (tmp_.path() / "missing").string()));

  put_file(tmp_.path() / "plain", "x");
  auto plain = MmapDirectory::open(tmp_.path() / "plain");
  ASSERT_FALSE(plain);
  ASSERT_TRUE(plain.error().is<OpenDirectoryError::NotADirectory>());
  EXPECT_EQ(plain.error().get_if<OpenDirectoryError::NotADirectory>()->path, tmp_.path() / "plain");

  fs::create_directory(tmp_.path() / "target");
  fs::create_directory_symlink(tmp_.path() / "target", tmp_.path() / "link");
  auto linked = MmapDirectory::open(tmp_.path() / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->root(), root() / "target");
  EXPECT_EQ(linked->debug_string(),
            fmt::format("MmapDirectory(\"{}\")", (root() / "target").string()));
  // Opening creates nothing.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "target"));
}

TEST_F(MmapDirectoryTest, EmptyFileGetsAnEmptyHandleAndNoCacheEntry) {
  put_file(tmp_.path() / "empty", "");
  // The second pass would reveal anything the first one left in the cache.
  for (int i = 0; i < 2; ++i) {
    auto handle = dir_->get_file_handle("empty");
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->len(), 0u);
  }
  EXPECT_EQ(dir_->cache_entry_count(), 0u);
}

TEST_F(MmapDirectoryTest, LiveHandlesShareOneMapUntilAllAreGone) {
  put_file(tmp_.path() / "seg.idx", "old bytes");
  auto first = dir_->open_read("seg.idx").value();
  auto second = dir_->open_read("seg.idx").value();
  // Equal addresses, not just equal bytes, prove that the map is shared.
  EXPECT_EQ(first.read_bytes()->data(), second.read_bytes()->data());
  EXPECT_EQ(dir_->cache_entry_count(), 1u);

  // Replace the file on disk: while a map lives, the path is served from it.
  put_file(tmp_.path() / "seg.tmp", "new bytes!");
  // The rename puts a new inode under the name and leaves the mapped one intact; rewriting seg.idx
  // in place would alter the file under the live map.
  fs::rename(tmp_.path() / "seg.tmp", tmp_.path() / "seg.idx");
  EXPECT_EQ(testing::text_of(dir_->open_read("seg.idx").value()), "old bytes");
  // Both slices must go, since either alone keeps the old map alive.
  first = FileSlice::empty();
  second = FileSlice::empty();
  // All handles gone: the file is mapped anew.
  EXPECT_EQ(testing::text_of(dir_->open_read("seg.idx").value()), "new bytes!");
  // Still 1: the new map took the place of the dead entry for the same path.
  EXPECT_EQ(dir_->cache_entry_count(), 1u);
}

TEST_F(MmapDirectoryTest, ReadErrorsCarryTheFullPathOthersTheRelativeOne) {
  auto read = dir_->get_file_handle("gone.idx");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().get_if<OpenReadError::FileDoesNotExist>()->path, root() / "gone.idx");

  fs::create_directory(tmp_.path() / "sub");
  auto as_file = dir_->open_read("sub");  // a directory cannot be mapped
  ASSERT_FALSE(as_file);
  const auto* io = as_file.error().get_if<OpenReadError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->filepath, root() / "sub");

  auto write = dir_->open_write("nodir/x.idx");
  ASSERT_FALSE(write);
  const auto* wio = write.error().get_if<OpenWriteError::IoError>();
  ASSERT_NE(wio, nullptr);
  EXPECT_EQ(wio->filepath, fs::path("nodir/x.idx"));
  EXPECT_EQ(wio->io_error->kind(), common::IoErrorKind::kNotFound);
}

// Looks at the direct entries of dir only, and matches the prefix because the rest of the name is
// random.
bool has_temp_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) return true;
  }
  return false;
}

TEST_F(MmapDirectoryTest, AtomicWriteReplacesThroughAPrivateTemporary) {
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("{}\n")));
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("{\"v\":2}\n")));
  EXPECT_FALSE(has_temp_file(tmp_.path()));
  struct stat st;
  ASSERT_EQ(::stat((tmp_.path() / "meta.json").c_str(), &st), 0);
  // The mask drops the file type bits; the mode is the temporary's, carried over by the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = dir_->atomic_read("meta.json");
  EXPECT_EQ(std::string(read->begin(), read->end()), "{\"v\":2}\n");

  // A rename onto a directory fails; the temporary goes with the error.
  fs::create_directories(tmp_.path() / "taken" / "inner");
  auto failed = dir_->atomic_write("taken", bytes_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(has_temp_file(tmp_.path()));

  // A missing parent fails at the creation of the temporary, naming it.
  auto no_parent = dir_->atomic_write("nodir/meta.json", bytes_of("x"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), common::IoErrorKind::kNotFound);
  // Compares only up to ".tmp", as the random characters follow.
  EXPECT_NE(no_parent.error().message().find(" at path \"" + (root() / "nodir/.tmp").string()),
            std::string::npos)
      << no_parent.error().message();
}

TEST_F(MmapDirectoryTest, LockExcludesAForkedChildAndItsFileStays) {
  // The child's verdict: 0 busy, 1 acquired, 2 anything else.
  auto child_tries = [&]() -> int {
    // The child opens the directory itself, because flock conflicts arise between separate open
    // file descriptions, not between inherited copies of one. It leaves through _exit so that the
    // fixture's destructors and gtest's exit work run only in the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto dir = MmapDirectory::open(tmp_.path());
      if (!dir) ::_exit(2);
      auto lock = dir->acquire_lock(INDEX_WRITER_LOCK);
      if (lock) ::_exit(1);
      ::_exit(lock.error().is<LockError::LockBusy>() ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 3 means that the child ended without exiting normally, for example by a signal, and stays
    // distinct from its own verdicts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  };
  {
    auto held = dir_->acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(held);
    EXPECT_EQ(child_tries(), 0);
  }
  // The guard's scope has ended, so the lock is free although its file still exists.
  EXPECT_EQ(child_tries(), 1);
  EXPECT_TRUE(fs::exists(tmp_.path() / ".brennox-writer.lock"));
}

}  // namespace
}  // namespace brennox::directory
