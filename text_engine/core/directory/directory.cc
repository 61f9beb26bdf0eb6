/*
 * Gives paths one spelling for use as map keys, tracks when a buffered file handle is finished,
 * and builds a lock from the creation of a file. To take the lock, a loop tries to create the file
 * and waits between failures. The guard it returns deletes the file when destroyed and then raises
 * a release count, which wakes the waiting loops.
 */
#include "text_engine/core/directory/directory.h"

#include <thread>
#include <utility>

namespace brennox::directory {

// Works on the text alone, so ".." is kept as an ordinary component and no link is followed. An
// empty path gives an empty key.
std::string path_key(const Path& path) {
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  const bool absolute = !text.empty() && text[0] == '/';
  if (absolute) key.push_back('/');
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const size_t begin = pos;
    pos = end + 1;
    if (end == begin) continue;
    if (end - begin == 1 && text[begin] == '.' && !first) continue;
    // Separators go in front of a component, never after it, so "a//b/" ends as "a/b". The root
    // slash already serves the first component of an absolute path.
    if (!first || (absolute && key.size() > 1)) key.push_back('/');
    for (size_t i = begin; i < end; ++i) key.push_back(text[i]);
    first = false;
  }
  return key;
}

namespace {

// True when the text is its own key: relative, no empty component, no "." after the first
// component, no trailing separator.
bool is_key_form(std::string_view text) {
  if (text.empty()) return true;
  // An absolute path such as "/a" is turned down although path_key would return it unchanged; that
  // costs a copy, not a different key.
  if (text.front() == '/' || text.back() == '/') return false;
  size_t begin = 0;
  bool first = true;
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end == begin) return false;
    // This must match the "." rule in path_key, or one file could end up under two keys.
    if (!first && end - begin == 1 && text[begin] == '.') return false;
    first = false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

// The view points into either path or storage, so both must outlive it and stay unchanged while it
// is used.
std::string_view path_key_view(const Path& path, std::string& storage) {
  const std::string& text = path.native();
  if (is_key_form(text)) return text;
  storage = path_key(path);
  return storage;
}

WriteHandle::WriteHandle(std::unique_ptr<common::TerminatingWrite> inner)
    : buf_(std::move(inner), kBufferBytes) {}

WriteHandle::~WriteHandle() {
  if (!spent_) (void)buf_.flush_buffer();
}

IoResult<void> WriteHandle::terminate_ref() {
  // Set before the attempt, so that even after a failed termination the destructor writes nothing
  // more.
  spent_ = true;
  return buf_.terminate_ref();
}

IoResult<std::unique_ptr<common::TerminatingWrite>> WriteHandle::into_inner() {
  auto inner = buf_.into_inner();
  // Set only on success: after a failure the inner writer is still here, and the destructor tries
  // the buffer once more.
  if (inner) spent_ = true;
  return inner;
}

Result<FileSlice, OpenReadError> Directory::open_read(const Path& path) const {
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const FileHandle> handle, get_file_handle(path));
  return FileSlice(std::move(handle));
}

namespace {

// Deletes the lock file through its own copy of the directory when destroyed, then tells the
// waiters; a failed delete leaves the lock taken.
class DirectoryLockGuard final : public LockGuard {
 public:
  // Owning a directory handle lets the guard delete the file even after the caller's directory
  // object is gone.
  DirectoryLockGuard(std::unique_ptr<Directory> directory, Path path,
                     std::shared_ptr<LockReleaseSignal> signal)
      : directory_(std::move(directory)), path_(std::move(path)), signal_(std::move(signal)) {}
  ~DirectoryLockGuard() override {
    (void)directory_->delete_file(path_);
    // Comes after the delete, so that a woken waiter can find the name free.
    if (signal_ != nullptr) signal_->notify_release();
  }

 private:
  std::unique_ptr<Directory> directory_;
  Path path_;
  std::shared_ptr<LockReleaseSignal> signal_;
};

}  // namespace

uint64_t LockReleaseSignal::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

void LockReleaseSignal::notify_release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

bool LockReleaseSignal::wait_for_release(uint64_t seen,
                                         std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Comparing counts catches a release that came before the wait: with seen at 3 and the count
  // already at 4, this returns true at once. It also ignores spurious wakeups.
  return released_.wait_until(lock, deadline, [&] { return releases_ != seen; });
}

Result<HeldLock, LockError> acquire_lock_by_exclusive_creation(
    const Directory& directory, const Lock& lock, std::chrono::milliseconds retry_wait,
    std::shared_ptr<LockReleaseSignal> signal) {
  using Clock = std::chrono::steady_clock;
  // With a budget of 0, a lock that does not block gets one attempt and then reports LockBusy.
  int budget = lock.blocking ? kLockRetries : 0;
  const Clock::time_point give_up = Clock::now() + kLockRetries * retry_wait;
  bool woken = false;  // the last wait ended with a release
  for (;;) {
    // Read before the attempt, so that a release between the attempt and the wait is seen.
    const uint64_t releases = signal != nullptr ? signal->releases() : 0;
    // Creating the file is what takes the lock, so two callers cannot both succeed while it
    // exists.
    auto writer = directory.open_write(lock.path);
    if (writer) {
      IoResult<void> flushed = (*writer)->flush();
      if (!flushed) return kovadb::unexpected(LockError::wrap_io_error(flushed.error()));
      HeldLock held(std::make_unique<DirectoryLockGuard>(directory.box_clone(), lock.path, signal));
      // The lock depends on the file existing, not on an open handle, so the handle can be closed
      // here.
      writer->reset();
      return held;
    }
    // An I/O error ends the attempt at once; the other failures go on to the wait.
    if (const auto* io = writer.error().get_if<OpenWriteError::IoError>()) {
      return kovadb::unexpected(LockError(LockError::IoError{io->io_error}));
    }
    // Losing the lock to others again and again ends at the time the waits would have taken.
    if (budget == 0 || (woken && Clock::now() >= give_up)) {
      return kovadb::unexpected(LockError(LockError::LockBusy{}));
    }
    if (signal == nullptr) {
      std::this_thread::sleep_for(retry_wait);
    } else {
      // A timeout sets woken back to false, so the give_up time is tested only after a release,
      // while timed-out waits are limited by the budget.
      woken = signal->wait_for_release(releases, Clock::now() + retry_wait);
      if (woken) continue;
    }
    --budget;
  }
}

}  // namespace brennox::directory
