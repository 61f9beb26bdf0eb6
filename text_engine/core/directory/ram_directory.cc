#include "text_engine/core/directory/ram_directory.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "text_engine/core/directory/watch.h"

namespace brennox::directory {

struct RamDirectory::Inner {
  mutable std::shared_mutex mutex;
  // Guarded by mutex, keyed by path_key.
  std::unordered_map<std::string, FileSlice, PathKeyHash, PathKeyEq> files;
  WatchCallbackList watchers;
  // Set when an operation failed midway while holding the lock exclusively.
  bool poisoned = false;  // guarded by mutex

  // Stores a copy of the bytes under the path, replacing any entry. REQUIRES: mutex held
  // exclusively.
  void write(const Path& path, Bytes bytes) {
    try {
      files.insert_or_assign(path_key(path),
                             FileSlice::from(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};

RamDirectory::RamDirectory() : inner_(std::make_shared<Inner>()) {}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(inner_));
}

Result<FileSlice, OpenReadError> RamDirectory::open_read(const Path& path) const {
  std::shared_lock<std::shared_mutex> lock(inner_->mutex);
  std::string storage;
  auto it = inner_->files.find(path_key_view(path, storage));
  if (it == inner_->files.end()) {
    return kovadb::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
  }
  return it->second;
}

Result<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(FileSlice slice, open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(slice)));
}

Result<void, DeleteError> RamDirectory::delete_file(const Path& path) const {
  std::unique_lock<std::shared_mutex> lock(inner_->mutex);
  auto it = inner_->files.find(path_key(path));
  if (it == inner_->files.end()) {
    return kovadb::unexpected(DeleteError(DeleteError::FileDoesNotExist{path}));
  }
  inner_->files.erase(it);
  return {};
}

Result<bool, OpenReadError> RamDirectory::exists(const Path& path) const {
  std::shared_lock<std::shared_mutex> lock(inner_->mutex);
  if (inner_->poisoned) {
    return kovadb::unexpected(OpenReadError::wrap_io_error(
        common::other_error("poisoned lock: another task failed inside"), path));
  }
  std::string storage;
  return inner_->files.contains(path_key_view(path, storage));
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> RamDirectory::open_write(
    const Path& path) const {
  {
    std::unique_lock<std::shared_mutex> lock(inner_->mutex);
    if (inner_->files.contains(path_key(path))) {
      return kovadb::unexpected(OpenWriteError(OpenWriteError::FileAlreadyExists{path}));
    }
    inner_->write(path, {});
  }
  return std::make_unique<WriteHandle>(std::make_unique<VecWriter>(path, *this));
}

Result<std::vector<uint8_t>, OpenReadError> RamDirectory::atomic_read(const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(FileSlice slice, open_read(path));
  auto bytes = slice.read_bytes();
  if (!bytes) return kovadb::unexpected(OpenReadError::wrap_io_error(bytes.error(), path));
  common::Bytes view = bytes->as_slice();
  return std::vector<uint8_t>(view.begin(), view.end());
}

IoResult<void> RamDirectory::atomic_write(const Path& path, Bytes bytes) const {
  {
    std::unique_lock<std::shared_mutex> lock(inner_->mutex);
    inner_->write(path, bytes);
  }
  if (path_key(path) == META_FILEPATH.native()) {
    std::unique_lock<std::shared_mutex> lock(inner_->mutex);
    // The callbacks run on their own thread; nobody waits for them.
    (void)inner_->watchers.broadcast();
  }
  return {};
}

Result<HeldLock, LockError> RamDirectory::acquire_lock(const Lock& lock) const {
  return acquire_lock_by_exclusive_creation(*this, lock);
}

error::Result<WatchSubscription> RamDirectory::watch(WatchCallback callback) const {
  std::unique_lock<std::shared_mutex> lock(inner_->mutex);
  return inner_->watchers.subscribe(std::move(callback));
}

IoResult<size_t> VecWriter::write(Bytes bytes) {
  flushed_ = false;
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> VecWriter::write_all(Bytes bytes) {
  (void)write(bytes);
  return {};
}

IoResult<void> VecWriter::flush() {
  flushed_ = true;
  std::unique_lock<std::shared_mutex> lock(directory_.inner_->mutex);
  directory_.inner_->write(path_, data_);
  return {};
}

}  // namespace brennox::directory
