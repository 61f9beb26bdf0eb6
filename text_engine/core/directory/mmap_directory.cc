/*
 * Serves the files under one root directory as shared read-only memory maps, and writes them
 * through create-only handles or by atomic replacement. Directories made by box_clone share one
 * Inner, and with it the root, the map cache and the watcher. A read first looks for a live map in
 * the cache; otherwise it maps the file and stores a weak reference, so the readers' handles
 * decide how long a map lives. An atomic write fills a temporary file beside the target,
 * synchronises it and renames it over the target.
 */
#include "text_engine/core/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "text_engine/common/debug.h"
#include "text_engine/core/directory/watch.h"

namespace brennox::directory {

using common::IoError;
using common::IoErrorKind;

namespace {

// Reads errno at once, so it must run before any other call that may change errno. That is why
// error paths build the IoError first and close the descriptor afterwards.
IoError last_os_error() { return IoError::from_errno(errno); }

// Writes every byte, retrying writes interrupted by a signal.
IoResult<void> write_all_fd(int fd, Bytes bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kovadb::unexpected(last_os_error());
    }
    // No progress on a non-empty buffer is an error; going round again could loop forever.
    if (n == 0) {
      return kovadb::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    // A write may be partial: if 4096 of 10000 bytes are taken, the loop goes on with the
    // remaining 5904.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Synchronises the file's data and metadata, retrying when interrupted by a signal.
IoResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return kovadb::unexpected(last_os_error());
  }
  return {};
}

// Drops the result of close. atomic_write calls ::close directly instead, because there a failure
// must stop the rename.
void close_fd(int fd) { (void)::close(fd); }

// The error with the path it concerns appended: "<message> at path \"<path>\"".
IoError at_path(const IoError& e, const Path& path) {
  return IoError(e.kind(), fmt::format("{} at path {}", e.message(), common::debug_path(path)),
                 e.os_errno());
}

// One read-only shared map of a whole file; unmapped when the last reader lets it go.
class MmapArc {
 public:
  MmapArc(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  ~MmapArc() { ::munmap(const_cast<uint8_t*>(data_), len_); }
  // A copy would unmap the same range twice, so sharing goes through shared_ptr.
  MmapArc(const MmapArc&) = delete;
  MmapArc& operator=(const MmapArc&) = delete;

  const uint8_t* data() const { return data_; }
  size_t len() const { return len_; }

 private:
  const uint8_t* data_;
  size_t len_;
};

// Passes ownership of the map along with its pointer and length, because the pointer is valid only
// while some reference to the MmapArc remains.
std::shared_ptr<const FileHandle> handle_of(std::shared_ptr<const MmapArc> map) {
  const uint8_t* data = map->data();
  size_t len = map->len();
  return std::make_shared<const common::SharedBytes>(std::move(map), data, len);
}

// The holder of an flock lock: closing the descriptor releases it; the file stays.
class ReleaseLockFile final : public LockGuard {
 public:
  ReleaseLockFile(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  ~ReleaseLockFile() override { close_fd(fd_); }

 private:
  int fd_;
  Path path_;
};

// A fast generator for temporary names, reseeded from the OS entropy source on request.
class NameGenerator {
 public:
  // Mixes time, thread and address so that generators tend to start apart. A repeated seed costs
  // only retries, since atomic_write opens with O_EXCL and rejects a name already taken.
  NameGenerator() {
    auto tid = std::hash<std::thread::id>()(std::this_thread::get_id());
    state_ = static_cast<uint64_t>(std::time(nullptr)) ^ (tid * 0x9E3779B97F4A7C15ULL) ^
             reinterpret_cast<uintptr_t>(this);
  }
  // If getrandom fails or returns too few bytes, the old state is kept and the generator still
  // works.
  void reseed() {
    uint64_t seed;
    if (::getrandom(&seed, sizeof(seed), 0) == static_cast<ssize_t>(sizeof(seed))) state_ ^= seed;
  }
  // wyrand
  uint64_t next() {
    // Unsigned addition wraps, so the state may step forever. The two halves of the 128-bit
    // product are then folded together with XOR.
    state_ += 0xa0761d6478bd642fULL;
    __uint128_t t = static_cast<__uint128_t>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
  }
  std::string temp_name() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) {
      // Multiply-shift gives a uniform pick among the 62 characters.
      uint64_t r = next();
      // The top 64 bits of r * 62 are the index: r = 2^63 gives 31, which is 'f', and the largest
      // r gives 61, which is '9'. The index never reaches 62, the terminating null.
      name += kAlphabet[static_cast<uint64_t>((static_cast<__uint128_t>(r) * 62) >> 64)];
    }
    return name;
  }

 private:
  uint64_t state_;
};

// One generator per thread, so it needs no lock; the reference must not be handed to another
// thread.
NameGenerator& name_generator() {
  thread_local NameGenerator generator;
  return generator;
}

constexpr int kTempNameAttempts = 65536;

}  // namespace

struct MmapDirectory::Inner {
  explicit Inner(Path canonical_root)
      : root(std::move(canonical_root)), watcher(root / META_FILEPATH) {}

  // The root joined with the normalised relative path, so that a/b/ names the file a/b.
  Path full_path(const Path& path) const { return root / path_key(path); }

  // Must stay declared before watcher, whose initialiser reads it, as members are built in
  // declaration order.
  const Path root;
  // Taken by every get_file_handle, hit or miss: a lookup may drop a dead entry or map the file
  // and insert it, so a file is mapped once however many threads ask at the same time. The
  // handle is allocated after the lock is released, which keeps the hold short.
  std::mutex cache_mutex;
  // Keyed by the path key of the relative path (the root is fixed, so this is one key per full
  // path). Never keeps a map alive. Guarded by cache_mutex.
  std::unordered_map<std::string, std::weak_ptr<const MmapArc>, PathKeyHash, PathKeyEq> cache;
  // Set when inserting into the cache throws and never reset, so every later get_file_handle on
  // this Inner returns an error.
  bool cache_poisoned = false;  // guarded by cache_mutex
  FileWatcher watcher;
};

Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return kovadb::unexpected(OpenDirectoryError(OpenDirectoryError::DoesNotExist{path}));
  }
  std::error_code ec;
  // Resolves symbolic links and relative parts, so a later change of working directory does not
  // move the root. Errors still name the path as the caller gave it.
  Path canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return kovadb::unexpected(
        OpenDirectoryError::wrap_io_error(IoError::from_errno(ec.value()), path));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return kovadb::unexpected(OpenDirectoryError(OpenDirectoryError::NotADirectory{path}));
  }
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical)));
}

const Path& MmapDirectory::root() const { return inner_->root; }

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug_string() const {
  return fmt::format("MmapDirectory({})", common::debug_path(inner_->root));
}

// Counts dead entries too: one whose map is gone stays until its path is looked up again.
size_t MmapDirectory::cache_entry_count() const {
  std::lock_guard<std::mutex> lock(inner_->cache_mutex);
  return inner_->cache.size();
}

Result<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const Path& path) const {
  std::string storage;
  // The key is a view, so path and storage must stay unchanged until the cache insertion below has
  // copied it.
  std::string_view key = path_key_view(path, storage);
  const HashedKey hashed(key);
  std::unique_lock<std::mutex> lock(inner_->cache_mutex);
  if (inner_->cache_poisoned) {
    // A previous holder failed midway (out of memory).
    return kovadb::unexpected(OpenReadError::wrap_io_error(
        common::other_error(
            fmt::format("Failed to acquired write lock on mmap cache while reading {}",
                        common::debug_path(path))),
        path));
  }
  auto it = inner_->cache.find(hashed);
  if (it != inner_->cache.end()) {
    // Promotes the weak reference in one step, so the map cannot vanish between check and use.
    // While a reader holds a map, lookups return its bytes even if the file has since been deleted
    // or replaced.
    if (auto map = it->second.lock()) {
      lock.unlock();
      return handle_of(std::move(map));
    }
    inner_->cache.erase(it);
  }
  Path full = inner_->root / key;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return kovadb::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{full}));
    }
    return kovadb::unexpected(OpenReadError::wrap_io_error(last_os_error(), full));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    IoError e = last_os_error();
    close_fd(fd);
    return kovadb::unexpected(OpenReadError::wrap_io_error(std::move(e), full));
  }
  // mmap rejects a length of zero, so an empty file gets an empty handle and no cache entry.
  if (st.st_size == 0) {
    close_fd(fd);
    return std::shared_ptr<const FileHandle>(std::make_shared<const common::SharedBytes>());
  }
  // Matters where file sizes are wider than pointers; it keeps the cast to size_t below from
  // cutting the length.
  if (static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(PTRDIFF_MAX)) {
    close_fd(fd);
    return kovadb::unexpected(OpenReadError::wrap_io_error(
        IoError(IoErrorKind::kInvalidData, "memory map length overflows isize"), full));
  }
  size_t len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    IoError e = last_os_error();
    close_fd(fd);
    return kovadb::unexpected(OpenReadError::wrap_io_error(std::move(e), full));
  }
  // The mapping stays valid after its descriptor is closed, so cached maps hold no descriptors.
  close_fd(fd);
  auto map = std::make_shared<const MmapArc>(static_cast<const uint8_t*>(addr), len);
  try {
    // The cache keeps only a weak reference; the local map keeps the mapping alive until the
    // handle takes it over.
    inner_->cache.insert_or_assign(std::string(key), map);
  } catch (...) {
    inner_->cache_poisoned = true;
    throw;
  }
  lock.unlock();
  return handle_of(std::move(map));
}

Result<void, DeleteError> MmapDirectory::delete_file(const Path& path) const {
  Path full = inner_->full_path(path);
  // Removes only the name. Existing maps stay readable, and the cache is left as it is.
  if (::unlink(full.c_str()) != 0) {
    if (errno == ENOENT) {
      return kovadb::unexpected(DeleteError(DeleteError::FileDoesNotExist{path}));
    }
    return kovadb::unexpected(DeleteError::wrap_io_error(last_os_error(), path));
  }
  return {};
}

Result<bool, OpenReadError> MmapDirectory::exists(const Path& path) const {
  Path full = inner_->full_path(path);
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is not a directory: with a regular file a, a/b cannot
  // exist.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return kovadb::unexpected(OpenReadError::wrap_io_error(last_os_error(), path));
}

Result<std::unique_ptr<WriteHandle>, OpenWriteError> MmapDirectory::open_write(
    const Path& path) const {
  Path full = inner_->full_path(path);
  // O_EXCL makes the check and the creation one step, so an existing file is never opened or
  // truncated here.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      return kovadb::unexpected(OpenWriteError(OpenWriteError::FileAlreadyExists{path}));
    }
    return kovadb::unexpected(OpenWriteError::wrap_io_error(last_os_error(), path));
  }
  return std::make_unique<WriteHandle>(std::make_unique<SafeFileWriter>(fd));
}

Result<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const Path& path) const {
  Path full = inner_->full_path(path);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return kovadb::unexpected(OpenReadError(OpenReadError::FileDoesNotExist{path}));
    }
    return kovadb::unexpected(OpenReadError::wrap_io_error(last_os_error(), path));
  }
  std::vector<uint8_t> content;
  struct stat st;
  // The size is only a hint for the allocation; the loop reads to end of file even if the size has
  // changed. Reading bypasses the map cache, so the current file is seen.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = last_os_error();
      close_fd(fd);
      return kovadb::unexpected(OpenReadError::wrap_io_error(std::move(e), path));
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  close_fd(fd);
  return content;
}

// Readers opening the path get either the old content or the whole new one. Each failure after the
// temporary file is created goes through fail, which removes it and leaves the target alone.
IoResult<void> MmapDirectory::atomic_write(const Path& path, Bytes bytes) const {
  Path full = inner_->full_path(path);
  Path parent = full.parent_path();
  if (parent.empty()) {
    return kovadb::unexpected(IoError(IoErrorKind::kInvalidInput, "path has no parent directory"));
  }
  // 2. Create the temporary file.
  NameGenerator& names = name_generator();
  Path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    // After three collisions, at attempts 0 to 2, fresh entropy separates generators that may be
    // stepping through the same names.
    if (attempt == 3) names.reseed();
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems.
    temp = parent / names.temp_name();
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return kovadb::unexpected(at_path(last_os_error(), temp));
    }
  }
  if (fd < 0) {
    return kovadb::unexpected(IoError(
        IoErrorKind::kAlreadyExists,
        fmt::format("too many temporary files exist at path {}", common::debug_path(parent))));
  }
  // The open flag says whether fd still has to be closed. After ::close it must be false, even if
  // that call failed, since the number may already belong to another thread's file.
  auto fail = [&](IoError e, bool open) -> IoResult<void> {
    if (open) close_fd(fd);
    (void)::unlink(temp.c_str());
    return kovadb::unexpected(std::move(e));
  };
  // 3. to 5. Write, synchronise, close.
  if (auto written = write_all_fd(fd, bytes); !written) {
    return fail(at_path(written.error(), temp), true);
  }
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (auto synced = fsync_fd(fd); !synced) return fail(synced.error(), true);
  if (::close(fd) != 0) return fail(last_os_error(), false);
  // 6. Replace the target.
  if (::rename(temp.c_str(), full.c_str()) != 0) return fail(last_os_error(), false);
  return {};
}

// Synchronising the directory itself makes created, renamed and removed names in the root durable,
// which fsync on a file need not do. Subdirectories are not covered.
IoResult<void> MmapDirectory::sync_directory() const {
  int fd = ::open(inner_->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kovadb::unexpected(last_os_error());
  IoResult<void> synced = fsync_fd(fd);
  close_fd(fd);
  return synced;
}

Result<HeldLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  Path full = inner_->full_path(lock.path);
  // Each request opens the file anew, so two requests of one process exclude each other.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kovadb::unexpected(LockError::wrap_io_error(last_os_error()));
  if (lock.blocking) {
    // Waits until the lock is free; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      IoError e = last_os_error();
      close_fd(fd);
      return kovadb::unexpected(LockError::wrap_io_error(std::move(e)));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close_fd(fd);
    return kovadb::unexpected(LockError(LockError::LockBusy{}));
  }
  // The guard now owns fd, so the lock lasts as long as the returned HeldLock keeps it.
  return HeldLock(std::make_unique<ReleaseLockFile>(fd, lock.path));
}

error::Result<WatchSubscription> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

// Closes without synchronising, so data that must survive a crash needs terminate_ref first.
SafeFileWriter::~SafeFileWriter() { close_fd(fd_); }

// Makes a single system call that may take fewer bytes than given; the caller must check the count
// or use write_all.
IoResult<size_t> SafeFileWriter::write(Bytes bytes) {
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return kovadb::unexpected(last_os_error());
  return static_cast<size_t>(n);
}

IoResult<void> SafeFileWriter::write_all(Bytes bytes) { return write_all_fd(fd_, bytes); }

IoResult<void> SafeFileWriter::terminate_ref() { return fsync_fd(fd_); }

}  // namespace brennox::directory
