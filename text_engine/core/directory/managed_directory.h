// ManagedDirectory: the Directory through which an index reaches its files. It records every
// file the index creates in ".managed.json", seals files written with open_write with a
// footer, checks and strips that footer on open_read (and with open_read_checked also the
// body against it), and deletes the managed files that the index no longer uses
// (garbage_collect).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text_engine/core/directory/directory.h"
#include "text_engine/core/error/error.h"

namespace brennox::directory {

// The file that holds the managed set: a compact JSON array of paths and a line feed.
inline const Path MANAGED_FILEPATH{".managed.json"};

// The set of managed files. Members are equal when their components are (path_key).
struct MetaInformation {
  std::unordered_map<std::string, Path> managed_paths;  // path_key -> path

  // MetaInformation { managed_paths: {"a.idx", "b.idx"} }
  std::string debug_string() const;
};

// Writes the whole set into `directory` as ".managed.json", with atomic_write. A path that is
// not valid UTF-8 fails with InvalidData.
IoResult<void> save_managed_paths(const Directory& directory,
                                  const MetaInformation& meta_information);

// What a garbage collection did.
struct GarbageCollectionResult {
  // Deleted, or already gone, in the order they were tried.
  std::vector<Path> deleted_paths;
  // Their deletion failed, or they lie outside the directory (absolute, or with a ".."
  // component) and are never deleted; they stay managed.
  std::vector<Path> undeletable_paths;
};

// Wraps a directory; copies made with box_clone share one managed set. Thread-safe: the set is
// guarded by its reader-writer lock; reads take no lock of this class.
class ManagedDirectory final : public Directory {
 public:
  // Reads the managed set from ".managed.json" of `directory` (an empty set when the file does
  // not exist; nothing is written). A file that does not parse is DataCorruption.
  static error::Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;

  std::unique_ptr<Directory> box_clone() const override;
  // ManagedDirectory { directory: <inner>, meta_informations: MetaInformation { .. } }
  std::string debug_string() const override;
  // The body of open_read as the handle.
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& path) const override;
  // Checks the footer and returns the body without it. A footer of a format version this
  // build cannot read gives IncompatibleIndex.
  Result<FileSlice, OpenReadError> open_read(const Path& path) const override;
  // open_read, and the body checked against the footer: a footer naming another file, or a body
  // whose CRC-32 differs from the footer's, is DataCorruption naming the file. Each file is read
  // for this once per managed set (the first call, or never for files written through this set
  // since they were created), so reopening a segment after a commit costs no read.
  error::Result<FileSlice> open_read_checked(const Path& path) const;
  // The path stays in the managed set; a later file of the same name is checked anew.
  Result<void, DeleteError> delete_file(const Path& path) const override;
  Result<bool, OpenReadError> exists(const Path& path) const override;
  // Registers the path, then writes through a FooterProxy behind a fresh 8192-byte buffer.
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(const Path& path) const override;
  // The whole file; no footer is expected.
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& path) const override;
  // Registers the path, then writes without a footer.
  IoResult<void> atomic_write(const Path& path, Bytes bytes) const override;
  IoResult<void> sync_directory() const override;
  Result<HeldLock, LockError> acquire_lock(const Lock& lock) const override;
  error::Result<WatchSubscription> watch(WatchCallback callback) const override;

  // Adds the path to the managed set and saves the set; the first managed file also syncs the
  // directory. Paths that begin with a period (".managed.json", lock files) are never managed.
  // A failed save leaves the path in the set in memory.
  IoResult<void> register_file_as_managed(const Path& path) const;
  // The same for several paths at once, with one save of the set: for the files of a segment
  // about to be written, whose later open_write then finds them registered.
  IoResult<void> register_files_as_managed(const std::vector<Path>& paths) const;

  // Deletes every managed file that `get_living_files` (called once, under META_LOCK) does not
  // list, and forgets the deleted ones.
  error::Result<GarbageCollectionResult> garbage_collect(
      const std::function<std::vector<Path>()>& get_living_files) const;

  // A copy of the managed set, for callers that list the index's files.
  std::vector<Path> managed_paths() const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    MetaInformation meta;  // guarded by mutex
    // Path keys of the files whose bodies match their footers: checked by open_read_checked,
    // or sealed by a writer of this set.
    void set_checked(const std::string& key, bool is_checked);
    bool checked(const std::string& key);

   private:
    std::mutex checked_mutex;
    std::unordered_set<std::string> checked_keys;  // guarded by checked_mutex
  };

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<Shared> shared)
      : directory_(std::move(directory)), meta_informations_(std::move(shared)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<Shared> meta_informations_;
};

}  // namespace brennox::directory
