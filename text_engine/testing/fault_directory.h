// FaultDirectory: a test directory over another one (in memory by default) that fails, counts
// or holds back operations as its switches say.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "text_engine/core/directory/directory.h"
#include "text_engine/core/directory/ram_directory.h"
#include "text_engine/testing/forwarding_directory.h"

namespace brennox::testing {

// The switches and counters of a FaultDirectory, shared by all its clones (an index clones its
// directory for each of its parts). A switch set while the directory is in use applies to the
// operations that start after it. Thread-safe.
class Faults {
 public:
  // Wraps the writer of a file opened for writing.
  using WriteWrapper = std::function<std::unique_ptr<common::TerminatingWrite>(
      const directory::Path&, std::unique_ptr<directory::WriteHandle>)>;
  // Wraps the handle a file is read through.
  using ReadWrapper = std::function<std::shared_ptr<const common::FileHandle>(
      std::shared_ptr<const common::FileHandle>)>;

  // open_write of a file whose name ends with `suffix` fails with an I/O error ("" = none), or
  // throws std::runtime_error when `by_throwing`.
  void fail_open_write(std::string suffix, bool by_throwing = false) {
    std::lock_guard lock(mutex_);
    failing_open_suffix_ = std::move(suffix);
    open_throws_ = by_throwing;
  }
  // Files with one of these extensions (".term") open for writing, but a write that would take
  // a file past `after_bytes` bytes fails, and so does every write, flush and close of that
  // file from then on. With 0, every write, flush and close fails.
  void fail_writes(std::set<std::string> extensions, uint64_t after_bytes = 0) {
    std::lock_guard lock(mutex_);
    failing_write_extensions_ = std::move(extensions);
    write_limit_ = after_bytes;
  }
  // delete_file of these paths fails with a permission error.
  void fail_deletes_of(std::set<std::string> paths) {
    std::lock_guard lock(mutex_);
    failing_deletes_ = std::move(paths);
  }
  // The sync_directory call of this index (0 = the first) fails; -1 = none.
  void fail_sync_at(int index) {
    std::lock_guard lock(mutex_);
    fail_sync_at_ = index;
  }
  // The open_write call of this index (as open_writes counts them) fails with an I/O error;
  // -1 = none.
  void fail_open_write_at(int index) {
    std::lock_guard lock(mutex_);
    fail_open_write_at_ = index;
  }
  // The atomic_write call (a write to a temporary file renamed over the target) of this index
  // (as atomic_writes counts them) fails with an I/O error; -1 = none.
  void fail_atomic_write_at(int index) {
    std::lock_guard lock(mutex_);
    fail_atomic_write_at_ = index;
  }
  // From the call of this index on (as calls counts them), every call fails with an I/O
  // error, as on a failing device: every operation of the directory, and every call of a seam
  // beside it that asks call_fails(); -1 = none.
  void fail_calls_from(int index) {
    std::lock_guard lock(mutex_);
    fail_calls_from_ = index;
  }
  // Counts a call and says whether fail_calls_from() fails it.
  bool call_fails() {
    const int call = calls++;
    std::lock_guard lock(mutex_);
    return fail_calls_from_ >= 0 && call >= fail_calls_from_;
  }
  // acquire_lock reports every lock busy.
  void set_lock_busy(bool busy) {
    std::lock_guard lock(mutex_);
    lock_busy_ = busy;
  }
  // acquire_lock creates the lock file through this directory, retrying every `retry_wait`,
  // instead of asking the inner directory.
  void lock_by_exclusive_creation(std::chrono::milliseconds retry_wait,
                                  std::shared_ptr<directory::LockReleaseSignal> signal = nullptr) {
    std::lock_guard lock(mutex_);
    lock_retry_wait_ = retry_wait;
    lock_signal_ = std::move(signal);
  }
  // Runs before every open_write, outside any lock of the directory: it may block or throw.
  void on_open_write(std::function<void(const directory::Path&)> hook) {
    std::lock_guard lock(mutex_);
    before_open_write_ = std::move(hook);
  }
  // Every file opened for writing is written through `wrapper`.
  void wrap_writes(WriteWrapper wrapper) {
    std::lock_guard lock(mutex_);
    write_wrapper_ = std::move(wrapper);
  }
  // open_read of a file with this extension reads through `wrapper` (get_file_handle does not).
  void wrap_reads_of(std::string extension, ReadWrapper wrapper) {
    std::lock_guard lock(mutex_);
    read_wrapped_extension_ = std::move(extension);
    read_wrapper_ = std::move(wrapper);
  }

  // Counters of calls, failed ones included.
  std::atomic<int> open_writes{0};
  std::atomic<int> atomic_writes{0};
  std::atomic<int> syncs{0};
  std::atomic<int> calls{0};  // as call_fails() counts them

  // Every path delete_file was called with.
  std::set<std::string> deletes() const {
    std::lock_guard lock(mutex_);
    return deletes_;
  }
  // The saves and syncs in their order: "write <path>" per atomic_write, "sync" or
  // "failed sync" per sync_directory.
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }

 private:
  friend class FaultDirectory;

  mutable std::mutex mutex_;
  std::string failing_open_suffix_;                                // guarded by mutex_
  bool open_throws_ = false;                                       // guarded by mutex_
  std::set<std::string> failing_write_extensions_;                 // guarded by mutex_
  uint64_t write_limit_ = 0;                                       // guarded by mutex_
  std::set<std::string> failing_deletes_;                          // guarded by mutex_
  int fail_sync_at_ = -1;                                          // guarded by mutex_
  int fail_open_write_at_ = -1;                                    // guarded by mutex_
  int fail_atomic_write_at_ = -1;                                  // guarded by mutex_
  int fail_calls_from_ = -1;                                       // guarded by mutex_
  bool lock_busy_ = false;                                         // guarded by mutex_
  std::optional<std::chrono::milliseconds> lock_retry_wait_;       // guarded by mutex_
  std::shared_ptr<directory::LockReleaseSignal> lock_signal_;      // guarded by mutex_
  std::function<void(const directory::Path&)> before_open_write_;  // guarded by mutex_
  WriteWrapper write_wrapper_;                                     // guarded by mutex_
  std::string read_wrapped_extension_;                             // guarded by mutex_
  ReadWrapper read_wrapper_;                                       // guarded by mutex_
  std::set<std::string> deletes_;                                  // guarded by mutex_
  std::vector<std::string> ops_;                                   // guarded by mutex_
};

// Forwards to an inner directory, failing, counting and wrapping operations as its Faults say.
// Thread-safe as far as the inner directory is.
class FaultDirectory final : public ForwardingDirectory {
 public:
  explicit FaultDirectory(
      std::unique_ptr<directory::Directory> inner = std::make_unique<directory::RamDirectory>(),
      std::shared_ptr<Faults> faults = std::make_shared<Faults>())
      : ForwardingDirectory(std::move(inner)), faults_(std::move(faults)) {}

  Faults& faults() const { return *faults_; }

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FaultDirectory>(inner().box_clone(), faults_);
  }
  std::string debug_string() const override { return "FaultDirectory"; }

  directory::Result<std::shared_ptr<const common::FileHandle>, error::OpenReadError>
  get_file_handle(const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::OpenReadError::wrap_io_error(failing_device(), p));
    }
    return inner().get_file_handle(p);
  }

  directory::Result<bool, error::OpenReadError> exists(const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::OpenReadError::wrap_io_error(failing_device(), p));
    }
    return inner().exists(p);
  }

  directory::Result<std::vector<uint8_t>, error::OpenReadError> atomic_read(
      const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::OpenReadError::wrap_io_error(failing_device(), p));
    }
    return inner().atomic_read(p);
  }

  directory::Result<common::FileSlice, error::OpenReadError> open_read(
      const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::OpenReadError::wrap_io_error(failing_device(), p));
    }
    Faults::ReadWrapper wrapper;
    {
      std::lock_guard lock(faults_->mutex_);
      if (faults_->read_wrapper_ && p.extension() == faults_->read_wrapped_extension_) {
        wrapper = faults_->read_wrapper_;
      }
    }
    if (!wrapper) return inner().open_read(p);
    KOVA_ASSIGN_OR_RETURN(auto handle, inner().get_file_handle(p));
    return common::FileSlice(wrapper(std::move(handle)));
  }

  directory::Result<void, error::DeleteError> delete_file(const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::DeleteError::wrap_io_error(failing_device(), p));
    }
    {
      std::lock_guard lock(faults_->mutex_);
      faults_->deletes_.insert(p.native());
      if (faults_->failing_deletes_.contains(p.native())) {
        return kovadb::unexpected(error::DeleteError::wrap_io_error(
            common::IoError(common::IoErrorKind::kPermissionDenied, "read-only"), p));
      }
    }
    return inner().delete_file(p);
  }

  directory::Result<std::unique_ptr<directory::WriteHandle>, error::OpenWriteError> open_write(
      const directory::Path& p) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::OpenWriteError::wrap_io_error(failing_device(), p));
    }
    const int call = faults_->open_writes++;
    std::function<void(const directory::Path&)> before;
    Faults::WriteWrapper wrapper;
    bool fails = false;
    bool throws = false;
    std::optional<uint64_t> write_limit;
    {
      std::lock_guard lock(faults_->mutex_);
      before = faults_->before_open_write_;
      wrapper = faults_->write_wrapper_;
      const std::string& suffix = faults_->failing_open_suffix_;
      fails =
          (!suffix.empty() && p.string().ends_with(suffix)) || call == faults_->fail_open_write_at_;
      throws = faults_->open_throws_;
      if (faults_->failing_write_extensions_.contains(p.extension().string())) {
        write_limit = faults_->write_limit_;
      }
    }
    if (before) before(p);
    if (fails) {
      if (throws) throw std::runtime_error("injected exception");
      return kovadb::unexpected(
          error::OpenWriteError::wrap_io_error(common::other_error("injected write failure"), p));
    }
    KOVA_ASSIGN_OR_RETURN(std::unique_ptr<directory::WriteHandle> handle, inner().open_write(p));
    if (wrapper) {
      handle = std::make_unique<directory::WriteHandle>(wrapper(p, std::move(handle)));
    }
    if (write_limit) {
      handle = std::make_unique<directory::WriteHandle>(
          std::make_unique<LimitedWriter>(std::move(handle), *write_limit));
    }
    return handle;
  }

  common::IoResult<void> atomic_write(const directory::Path& p,
                                      common::Bytes bytes) const override {
    if (faults_->call_fails()) return kovadb::unexpected(failing_device());
    const int call = faults_->atomic_writes++;
    {
      std::lock_guard lock(faults_->mutex_);
      faults_->ops_.push_back("write " + p.string());
      if (call == faults_->fail_atomic_write_at_) {
        return kovadb::unexpected(common::other_error("injected atomic write failure"));
      }
    }
    return inner().atomic_write(p, bytes);
  }

  common::IoResult<void> sync_directory() const override {
    if (faults_->call_fails()) return kovadb::unexpected(failing_device());
    {
      std::lock_guard lock(faults_->mutex_);
      if (faults_->syncs++ == faults_->fail_sync_at_) {
        faults_->ops_.push_back("failed sync");
        return kovadb::unexpected(common::other_error("sync refused"));
      }
      faults_->ops_.push_back("sync");
    }
    return inner().sync_directory();
  }

  directory::Result<directory::HeldLock, error::LockError> acquire_lock(
      const directory::Lock& lock) const override {
    if (faults_->call_fails()) {
      return kovadb::unexpected(error::LockError::wrap_io_error(failing_device()));
    }
    std::optional<std::chrono::milliseconds> retry_wait;
    std::shared_ptr<directory::LockReleaseSignal> signal;
    {
      std::lock_guard guard(faults_->mutex_);
      if (faults_->lock_busy_) {
        return kovadb::unexpected(error::LockError(error::LockError::LockBusy{}));
      }
      retry_wait = faults_->lock_retry_wait_;
      signal = faults_->lock_signal_;
    }
    if (!retry_wait) return inner().acquire_lock(lock);
    return directory::acquire_lock_by_exclusive_creation(*this, lock, *retry_wait,
                                                         std::move(signal));
  }

 private:
  static common::IoError failing_device() { return common::other_error("injected device failure"); }

  // Passes writes on until the file would hold more than `limit` bytes; fails from then on.
  class LimitedWriter final : public common::TerminatingWrite {
   public:
    LimitedWriter(std::unique_ptr<directory::WriteHandle> inner, uint64_t limit)
        : inner_(std::move(inner)), limit_(limit), failed_(limit == 0) {}
    common::IoResult<size_t> write(common::Bytes bytes) override {
      if (failed_ || written_ + bytes.size() > limit_) return fail();
      KOVA_ASSIGN_OR_RETURN(size_t n, inner_->write(bytes));
      written_ += n;
      return n;
    }
    common::IoResult<void> flush() override {
      if (failed_) return kovadb::unexpected(error());
      return inner_->flush();
    }
    common::IoResult<void> terminate_ref() override {
      if (failed_) return kovadb::unexpected(error());
      return inner_->terminate_ref();
    }

   private:
    static common::IoError error() { return common::other_error("injected write failure"); }
    common::IoResult<size_t> fail() {
      failed_ = true;
      return kovadb::unexpected(error());
    }

    std::unique_ptr<directory::WriteHandle> inner_;
    uint64_t limit_;
    uint64_t written_ = 0;
    bool failed_;
  };

  std::shared_ptr<Faults> faults_;
};

}  // namespace brennox::testing
