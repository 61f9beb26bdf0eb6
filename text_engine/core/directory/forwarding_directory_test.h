// A test Directory that forwards every operation to an in-memory directory; tests derive from
// it and override the operations they watch or change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "text_engine/core/directory/ram_directory.h"

namespace brennox::directory::testing {

// Holds the in-memory directory by value and passes calls to it through a const interface that
// covers writes, deletes and locks as well as reads. Since each operation here is its own virtual
// override, a derived test can count, refuse or alter one of them while the others go on working
// with the stored bytes.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(RamDirectory inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override { return "ForwardingDirectory"; }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const Path& p) const override {
    return inner_.get_file_handle(p);
  }
  Result<FileSlice, OpenReadError> open_read(const Path& p) const override {
    return inner_.open_read(p);
  }
  Result<void, DeleteError> delete_file(const Path& p) const override {
    return inner_.delete_file(p);
  }
  Result<bool, OpenReadError> exists(const Path& p) const override { return inner_.exists(p); }
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(const Path& p) const override {
    return inner_.open_write(p);
  }
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const Path& p) const override {
    return inner_.atomic_read(p);
  }
  IoResult<void> atomic_write(const Path& p, Bytes bytes) const override {
    return inner_.atomic_write(p, bytes);
  }
  IoResult<void> sync_directory() const override { return inner_.sync_directory(); }
  Result<HeldLock, LockError> acquire_lock(const Lock& lock) const override {
    return inner_.acquire_lock(lock);
  }
  error::Result<WatchSubscription> watch(WatchCallback callback) const override {
    return inner_.watch(std::move(callback));
  }

 protected:
  // Lets a derived class reach the stored files without passing through its own overrides, for
  // instance to plant a file that a counting open_write should not see. A const reference is
  // enough, because the operations forwarded above are const.
  const RamDirectory& inner() const { return inner_; }

 private:
  RamDirectory inner_;
};

}  // namespace brennox::directory::testing
