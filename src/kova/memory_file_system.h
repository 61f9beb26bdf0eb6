// MemoryFileSystem: an in-memory FileSystem for tests. It can make chosen operations fail and
// can simulate a power loss by forgetting every byte written since each file's last sync.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/kova/file_system.h"

namespace kovadb::kova {

// The operations of the seam, for fault injection and call counts.
enum class FsOp : uint8_t { kOpen, kRead, kWrite, kSync, kTruncate, kRename, kLock, kMap };
inline constexpr size_t kFsOpCount = 8;

// Files live in a map by path. Each file keeps its current bytes and the bytes it had at its
// last sync. Semantics that differ from a disk, all on purpose:
// - the directory is always durable: a created or renamed file survives drop_unsynced(), a
//   file never synced survives as an empty file;
// - map() returns a private copy of the bytes; writing through it changes nothing;
// - an injected failure fails the whole call, nothing of a failed write is applied.
// Thread-safe: one mutex guards every file and counter. The FileSystem must outlive every
// File it opened.
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;

  Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) override;
  Result<void, IoError> rename(const std::string& from, const std::string& to) override;
  // Counted as a truncation: removing is cutting the file away.
  Result<void, IoError> remove(const std::string& path) override;
  // Counted as a sync; the directory is always durable here, so it changes nothing.
  Result<void, IoError> sync_directory(const std::string& path) override;
  bool exists(const std::string& path) override;

  // The next `skip` calls of `op` succeed and the one after fails with an I/O error (EIO);
  // with `sticky` every later call fails too, until clear_failures().
  void fail_after(FsOp op, uint64_t skip, bool sticky = false);
  // Simulates the process dying after `mutations` more writes, syncs, truncations and
  // renames: that call and every later call of any operation fails, until clear_failures().
  void crash_after(uint64_t mutations);
  void clear_failures();
  // Calls of `op` so far, failed ones included.
  uint64_t calls(FsOp op) const;

  // Simulates a power loss: every file goes back to the bytes and length of its last sync.
  // Open handles stay usable and see the reverted bytes.
  void drop_unsynced();

  // Test access that bypasses fault injection and counting.
  std::optional<std::vector<uint8_t>> contents(const std::string& path) const;
  // Replaces (or creates) a file with `bytes`, as if written and synced.
  void set_contents(const std::string& path, std::vector<uint8_t> bytes);

  struct Node;  // one file's bytes and lock owner

 private:
  friend class MemoryFile;
  // Counts a call of op; returns the injected error when this call is to fail.
  // REQUIRES: mu_ held.
  std::optional<IoError> tick(FsOp op);

  struct Fault {
    bool armed = false;
    uint64_t skip = 0;
    bool sticky = false;
    bool tripped = false;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;  // guarded by mu_
  std::array<Fault, kFsOpCount> faults_{};              // guarded by mu_
  std::array<uint64_t, kFsOpCount> calls_{};            // guarded by mu_
  std::optional<uint64_t> crash_countdown_;             // guarded by mu_
  bool crashed_ = false;                                // guarded by mu_
};

}  // namespace kovadb::kova
