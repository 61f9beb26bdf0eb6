// RamDirectory: a Directory that keeps every file in memory, for indexes that are not stored
// on disk. Its lock is the exclusive-creation lock, whose release wakes its waiters, and its
// atomic_write of meta.json drives the change notification.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "text_engine/core/directory/directory.h"

namespace brennox::directory {

// A shared handle on one set of in-memory files; the files live as long as any handle (a
// copy, a writer or a lock guard). Thread-safe: one reader-writer lock guards the files.
class RamDirectory final : public Directory {
 public:
  // A new, empty directory.
  RamDirectory();

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_string() const override { return "RamDirectory"; }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const override;
  Result<FileSlice, OpenReadError> open_read(const Path& path) const override;
  Result<void, DeleteError> delete_file(const Path& path) const override;
  Result<bool, OpenReadError> exists(const Path& path) const override;
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(const Path& path) const override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  // Cannot fail. Replacing "meta.json" runs the watch callbacks on another thread.
  IoResult<void> atomic_write(const Path& path, Bytes bytes) const override;
  IoResult<void> sync_directory() const override { return {}; }
  Result<HeldLock, LockError> acquire_lock(const Lock& lock) const override;
  error::Result<WatchSubscription> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend class VecWriter;

  std::shared_ptr<Inner> inner_;
};

// The inner writer of a RamDirectory's WriteHandle. Each flush publishes everything written
// so far under its path; destroying it publishes nothing. The bytes are written once: they
// collect in a block that only grows at its end (large blocks in a memory mapping that grows
// without copying), and a flush publishes a view of the block's first bytes, which later
// writes never change.
class VecWriter final : public common::TerminatingWrite {
 public:
  VecWriter(Path path, RamDirectory directory);
  ~VecWriter() override;

  IoResult<size_t> write(Bytes bytes) override;
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override;
  // A flush; then the block gives back the memory it holds past the file's bytes.
  IoResult<void> terminate_ref() override;

  struct Block;

 private:
  // Makes room for `more` bytes after the first len_; throws std::bad_alloc when the memory
  // cannot be had.
  void reserve_more(size_t more);

  Path path_;
  std::shared_ptr<Block> block_;  // null until the first byte
  size_t len_ = 0;                // bytes written
  bool published_ = false;        // a flush handed out views of block_: it never moves
  RamDirectory directory_;
};

}  // namespace brennox::directory
