// The file-system seam of the storage engine: every byte the data file and the write-ahead
// log read or write goes through a FileSystem, so tests can swap the real POSIX one for an
// in-memory one that injects failures and forgets unsynced bytes (memory_file_system.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"

namespace kovadb::kova {

// How FileSystem::open treats the path. Every mode opens for reading and writing; files are
// created with permission bits 0666 before the process's file-creation mask.
enum class OpenMode : uint8_t {
  kExisting,        // the file must exist
  kCreate,          // created when missing, kept as it is otherwise
  kCreateTruncate,  // created when missing, cut to length 0 otherwise
};

// A read-write view of a whole file. The view has the length the file had when it was made;
// it stays valid until the region is destroyed, whatever happens to the file afterwards
// (except for bytes cut off by a truncation, which must not be touched).
class MappedRegion {
 public:
  virtual ~MappedRegion() = default;
  virtual uint8_t* data() = 0;
  virtual size_t size() const = 0;
  ByteSpan bytes() { return ByteSpan(data(), size()); }
};

// An open file. Reads and writes are positional; the file has no cursor of its own.
// Not thread-safe: one owner uses it at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to out.size() bytes at offset into out; returns how many were read, which is
  // fewer only when the end of the file was reached.
  virtual Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes all of data at offset, growing the file as needed (a gap reads as zeros).
  virtual Result<void, IoError> write_at(uint64_t offset, ByteSpan data) = 0;
  virtual Result<uint64_t, IoError> size() = 0;
  // Forces data and length to stable storage.
  virtual Result<void, IoError> sync() = 0;
  // A hint that the bytes written in [offset, offset + length) will be synced soon: the file
  // system may start writing them back now, so that the sync waits for less. Failures are
  // left to the sync.
  virtual void start_writeback(uint64_t /*offset*/, uint64_t /*length*/) {}
  // Sets the length; a longer length reads as zeros.
  virtual Result<void, IoError> truncate(uint64_t length) = 0;
  // Takes a non-blocking exclusive advisory lock on the whole file. It conflicts with the
  // lock of any other open of the same file, in this process or another, and is released
  // when this File is destroyed.
  virtual Result<void, IoError> lock_exclusive() = 0;
  // Maps the whole file (at its current length) for reading and writing.
  virtual Result<std::unique_ptr<MappedRegion>, IoError> map() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) = 0;
  // Replaces `to` by `from` in one step: a reader of `to` finds the old file or the new one.
  virtual Result<void, IoError> rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file; a missing one is not an error.
  virtual Result<void, IoError> remove(const std::string& path) = 0;
  // Forces the directory that holds `path` to disk, so that a rename into it survives a power
  // loss.
  virtual Result<void, IoError> sync_directory(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  // Directories, for what lives beside the data file in directories of its own (the text
  // index): making `path` with its missing parents (an existing directory is no error), and
  // removing `path` with everything below it (a missing one is no error). A file system
  // without directories refuses both.
  virtual Result<void, IoError> create_directories(const std::string& path);
  virtual Result<void, IoError> remove_tree(const std::string& path);
};

// The process-wide POSIX file system (thread-safe; it holds no state).
FileSystem& posix_file_system();

// Reads exactly out.size() bytes at offset; a short read is the unexpected-end-of-file error
// "failed to fill whole buffer".
Result<void, IoError> read_exact_at(File& file, uint64_t offset, std::span<uint8_t> out);

}  // namespace kovadb::kova
