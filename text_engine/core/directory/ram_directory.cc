#include "text_engine/core/directory/ram_directory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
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
  // Wakes the waiters for a lock of this directory when one is released.
  const std::shared_ptr<LockReleaseSignal> lock_releases = std::make_shared<LockReleaseSignal>();
  // Set when an operation failed midway while holding the lock exclusively.
  bool poisoned = false;  // guarded by mutex

  // Stores a copy of the bytes under the path, replacing any entry. REQUIRES: mutex held
  // exclusively.
  void write(const Path& path, Bytes bytes) {
    publish(path, FileSlice::from(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  }
  // Stores the slice under the path, replacing any entry. REQUIRES: mutex held exclusively.
  void publish(const Path& path, FileSlice slice) {
    try {
      files.insert_or_assign(path_key(path), std::move(slice));
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};

namespace {

// Blocks from this size on are memory mappings; smaller ones come from the heap.
constexpr size_t kMapFromBytes = size_t{1} << 20;
constexpr size_t kFirstBlockBytes = size_t{16} << 10;

size_t page_bytes() {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return page;
}

size_t round_to_pages(size_t n) {
  const size_t page = page_bytes();
  return (n + page - 1) / page * page;
}

}  // namespace

// One file's bytes. Only the writer changes them, and only past the bytes it has published.
struct VecWriter::Block {
  Block(uint8_t* d, size_t cap, bool map) : data(d), capacity(cap), mapped(map) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (mapped) {
      ::munmap(data, capacity);
    } else {
      std::free(data);
    }
  }

  // A block of at least `capacity` bytes holding a copy of `len` bytes from `from`.
  static std::shared_ptr<Block> make(size_t capacity, const uint8_t* from, size_t len) {
    std::shared_ptr<Block> block;
    if (capacity >= kMapFromBytes) {
      capacity = round_to_pages(capacity);
      void* p =
          ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      block = std::make_shared<Block>(static_cast<uint8_t*>(p), capacity, true);
    } else {
      void* p = std::malloc(capacity);
      if (p == nullptr) throw std::bad_alloc();
      block = std::make_shared<Block>(static_cast<uint8_t*>(p), capacity, false);
    }
    if (len > 0) std::memcpy(block->data, from, len);
    return block;
  }

  // Resizes in place or moves the bytes; false when the memory cannot be had. REQUIRES: no view
  // of the block was ever handed out.
  bool resize(size_t new_capacity) {
    if (mapped) {
      new_capacity = round_to_pages(std::max(new_capacity, size_t{1}));
      if (new_capacity == capacity) return true;
#if defined(__linux__) && !defined(BRENNOX_RAM_DIRECTORY_COPY_GROWTH)
      // Moves the pages rather than the bytes; shrinking never moves.
      void* p = ::mremap(data, capacity, new_capacity, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;
      data = static_cast<uint8_t*>(p);
#else
      // A new mapping and one copy: where mremap is missing, and in ThreadSanitizer builds,
      // whose runtime does not see pages move under mremap and would keep the access history
      // of whatever lived at the addresses the pages come to.
      void* p =
          ::mmap(nullptr, new_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      std::memcpy(p, data, std::min(capacity, new_capacity));
      ::munmap(data, capacity);
      data = static_cast<uint8_t*>(p);
#endif
      capacity = new_capacity;
      return true;
    }
    void* p = std::realloc(data, std::max(new_capacity, size_t{1}));
    if (p == nullptr) return false;
    data = static_cast<uint8_t*>(p);
    capacity = std::max(new_capacity, size_t{1});
    return true;
  }

  // Gives back the whole pages of a mapping after its first `len` bytes, in place: views of
  // those bytes stay valid. REQUIRES: mapped.
  void trim_pages_after(size_t len) {
    const size_t keep = round_to_pages(std::max(len, size_t{1}));
    if (keep >= capacity) return;
    if (::munmap(data + keep, capacity - keep) == 0) capacity = keep;
  }

  uint8_t* data;
  size_t capacity;
  bool mapped;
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
  return acquire_lock_by_exclusive_creation(*this, lock, kLockRetryWait, inner_->lock_releases);
}

error::Result<WatchSubscription> RamDirectory::watch(WatchCallback callback) const {
  std::unique_lock<std::shared_mutex> lock(inner_->mutex);
  return inner_->watchers.subscribe(std::move(callback));
}

VecWriter::VecWriter(Path path, RamDirectory directory)
    : path_(std::move(path)), directory_(std::move(directory)) {}

VecWriter::~VecWriter() = default;

void VecWriter::reserve_more(size_t more) {
  const size_t needed = len_ + more;
  if (needed < len_) throw std::bad_alloc();
  if (block_ != nullptr && needed <= block_->capacity) return;
  const size_t doubled = block_ == nullptr ? 0 : 2 * block_->capacity;
  const size_t capacity = std::max({needed, doubled, kFirstBlockBytes});
  if (block_ != nullptr && !published_ && block_->mapped == (capacity >= kMapFromBytes) &&
      block_->resize(capacity)) {
    return;
  }
  // Published views may read the old block, or the block changes kind: the bytes move once.
  block_ = Block::make(capacity, block_ == nullptr ? nullptr : block_->data, len_);
  published_ = false;
}

IoResult<size_t> VecWriter::write(Bytes bytes) {
  if (bytes.empty()) return size_t{0};
  reserve_more(bytes.size());
  std::memcpy(block_->data + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return bytes.size();
}

IoResult<void> VecWriter::write_all(Bytes bytes) {
  (void)write(bytes);
  return {};
}

IoResult<void> VecWriter::flush() {
  // Writes after this one go past the published bytes, into the room the block has left.
  FileSlice slice = FileSlice::empty();
  if (block_ != nullptr) {
    slice = FileSlice(std::make_shared<const common::SharedBytes>(
        std::shared_ptr<const void>(block_), block_->data, len_));
    published_ = true;
  }
  std::unique_lock<std::shared_mutex> lock(directory_.inner_->mutex);
  directory_.inner_->publish(path_, std::move(slice));
  return {};
}

IoResult<void> VecWriter::terminate_ref() {
  KOVA_TRY(flush());
  // The file is complete: the pages of a mapping past its bytes go back, which leaves every
  // published byte where it is.
  if (block_ != nullptr && block_->mapped) block_->trim_pages_after(len_);
  return {};
}

}  // namespace brennox::directory
