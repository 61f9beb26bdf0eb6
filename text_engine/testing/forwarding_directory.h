// A Directory that forwards every operation to another one: the base of the test directories
// that watch or change some operations.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/core/directory/directory.h"

namespace brennox::testing {

// Owns the inner directory. A derived class overrides the operations it watches or changes, and
// box_clone, which must clone the derived type. Thread-safe as far as the inner directory is.
class ForwardingDirectory : public directory::Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<directory::Directory> inner)
      : inner_(std::move(inner)) {}

  std::string debug_string() const override { return "ForwardingDirectory"; }
  directory::Result<std::shared_ptr<const common::FileHandle>, error::OpenReadError>
  get_file_handle(const directory::Path& p) const override {
    return inner_->get_file_handle(p);
  }
  directory::Result<common::FileSlice, error::OpenReadError> open_read(
      const directory::Path& p) const override {
    return inner_->open_read(p);
  }
  directory::Result<void, error::DeleteError> delete_file(const directory::Path& p) const override {
    return inner_->delete_file(p);
  }
  directory::Result<bool, error::OpenReadError> exists(const directory::Path& p) const override {
    return inner_->exists(p);
  }
  directory::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> open_write(
      const directory::Path& p) const override {
    return inner_->open_write(p);
  }
  directory::Result<std::vector<uint8_t>, error::OpenReadError> atomic_read(
      const directory::Path& p) const override {
    return inner_->atomic_read(p);
  }
  common::IoResult<void> atomic_write(const directory::Path& p,
                                      common::Bytes bytes) const override {
    return inner_->atomic_write(p, bytes);
  }
  common::IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  directory::Result<directory::HeldLock, error::LockError> acquire_lock(
      const directory::Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  error::Result<directory::WatchSubscription> watch(
      directory::WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 protected:
  const directory::Directory& inner() const { return *inner_; }

 private:
  std::unique_ptr<directory::Directory> inner_;
};

}  // namespace brennox::testing
