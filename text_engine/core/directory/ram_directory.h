// RamDirectory: a Directory that keeps every file in memory, for indexes that are not stored
// on disk. Its lock is the exclusive-creation lock and its atomic_write of meta.json drives
// the change notification.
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

// The inner writer of a RamDirectory's WriteHandle. Each flush publishes a copy of everything
// written so far under its path; destroying it publishes nothing.
class VecWriter final : public common::TerminatingWrite {
 public:
  VecWriter(Path path, RamDirectory directory) : path_(std::move(path)), directory_(directory) {}

  IoResult<size_t> write(Bytes bytes) override;
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override;
  IoResult<void> terminate_ref() override { return flush(); }

 private:
  Path path_;
  std::vector<uint8_t> data_;
  RamDirectory directory_;
  bool flushed_ = true;  // nothing written since the last flush
};

}  // namespace brennox::directory
