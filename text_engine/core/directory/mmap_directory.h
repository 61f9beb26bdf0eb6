// MmapDirectory: the Directory of an index stored in a directory of the file system. Reads go
// through read-only memory maps shared by all readers of a file, writes through plain file
// writes made durable at terminate, small files are replaced through a temporary file and a
// rename, locks are flock locks on lock files, and meta.json is watched by polling.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "text_engine/core/directory/directory.h"

namespace brennox::directory {

using error::OpenDirectoryError;

// A shared handle on one root. Thread-safe: the map cache has its own lock, everything else
// works on the file system directly. Destroying the last handle stops the watcher thread.
class MmapDirectory final : public Directory {
 public:
  // Opens an existing directory; symbolic links are resolved and the target is the root.
  // Creates nothing and starts no thread.
  static Result<MmapDirectory, OpenDirectoryError> open(const Path& path);

  // The canonical absolute root.
  const Path& root() const;

  std::unique_ptr<Directory> box_clone() const override;
  // MmapDirectory("/the/root")
  std::string debug_string() const override;
  // Errors carry the full path; the others carry the caller's relative path.
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const override;
  Result<void, DeleteError> delete_file(const Path& path) const override;
  Result<bool, OpenReadError> exists(const Path& path) const override;
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(const Path& path) const override;
  // Reads the file itself, never a cached map: a replaced file must not be served old.
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  // Through ".tmp" + 6 random characters (mode 0600), fsync, rename. The parent directory is
  // not synced; callers that need the rename durable call sync_directory.
  IoResult<void> atomic_write(const Path& path, Bytes bytes) const override;
  IoResult<void> sync_directory() const override;
  Result<HeldLock, LockError> acquire_lock(const Lock& lock) const override;
  error::Result<WatchSubscription> watch(WatchCallback callback) const override;

  // Number of cache entries, dead ones included (for tests).
  size_t cache_entry_count() const;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

// The inner writer of an MmapDirectory's WriteHandle: plain writes to the open file, nothing
// synchronised before terminate, which fsyncs. Destroying it closes the file.
class SafeFileWriter final : public common::TerminatingWrite {
 public:
  // Takes the descriptor over.
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  ~SafeFileWriter() override;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  IoResult<size_t> write(Bytes bytes) override;
  // Retries writes interrupted by a signal.
  IoResult<void> write_all(Bytes bytes) override;
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override;

 private:
  int fd_;
};

}  // namespace brennox::directory
