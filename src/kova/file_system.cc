/*
 * Implements the storage engine's file-system seam with POSIX calls. PosixFileSystem opens a path
 * into a PosixFile, which owns the descriptor and, through it, the lock; map() turns that file
 * into a PosixRegion with a lifetime of its own, since closing a descriptor does not end its
 * mappings. Failed system calls come back as an IoError made from errno. The base-class defaults
 * near the end refuse directories, and read_exact_at() works on any File by checking the count
 * that read_at() returns.
 */
#include "src/kova/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "src/kova/errors.h"

namespace kovadb::kova {
namespace {

class PosixRegion final : public MappedRegion {
 public:
  PosixRegion(void* addr, size_t size) : addr_(addr), size_(size) {}
  ~PosixRegion() override {
    // The region of an empty file holds a null address and was never mapped, so it has nothing to
    // unmap.
    if (addr_ != nullptr) munmap(addr_, size_);
  }
  PosixRegion(const PosixRegion&) = delete;
  PosixRegion& operator=(const PosixRegion&) = delete;

  uint8_t* data() override { return static_cast<uint8_t*>(addr_); }
  size_t size() const override { return size_; }

 private:
  void* addr_;
  size_t size_;
};

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }  // closing releases the flock
  // A copy would close the descriptor twice, and the second close could hit another file that had
  // been given the same number meanwhile.
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    // pread may return less than was asked. If 4096 of 10000 bytes arrive, the next turn asks for
    // 5904 bytes at offset + 4096. An interrupted call leaves `done` as it was and repeats the
    // same range.
    while (done < out.size()) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
      }
      // Zero means the end of the file. The short count is a success here; read_exact_at() is what
      // turns it into an error.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<void, IoError> write_at(uint64_t offset, ByteSpan data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno));
      }
      // Without this a write that makes no progress would loop forever.
      if (n == 0)
        return unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<uint64_t, IoError> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void, IoError> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
    return {};
  }

  // SYNC_FILE_RANGE_WRITE starts writing dirty pages back without waiting for them and without the
  // file's metadata, so sync() is still needed for durability. The result is dropped because this
  // is only a hint.
  void start_writeback(uint64_t offset, uint64_t length) override {
#if defined(__linux__)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
  }

  Result<void, IoError> truncate(uint64_t length) override {
    // off_t is signed, so a larger length would turn negative in the cast below.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return unexpected(IoError(IoErrorKind::kInvalidInput, "file length out of range"));
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
    return {};
  }

  Result<void, IoError> lock_exclusive() override {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. A flock belongs to the
    // open file, not to the process, so a second open in this process conflicts too, while locking
    // again through the same descriptor succeeds.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return unexpected(IoError::from_errno(errno));
    }
    return {};
  }

  Result<std::unique_ptr<MappedRegion>, IoError> map() override {
    KOVA_ASSIGN_OR_RETURN(uint64_t length, size());
    // mmap refuses a length of 0, so an empty file gets a region with no address and size 0.
    if (length == 0) return std::unique_ptr<MappedRegion>(new PosixRegion(nullptr, 0));
    if (length > std::numeric_limits<size_t>::max())
      return unexpected(IoError(IoErrorKind::kOutOfMemory, "file too large to map"));
    // MAP_SHARED makes stores through the region reach the file; a private map would keep them in
    // this process.
    void* addr =
        ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (addr == MAP_FAILED) return unexpected(IoError::from_errno(errno));
    return std::unique_ptr<MappedRegion>(new PosixRegion(addr, static_cast<size_t>(length)));
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) override {
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which
    // would hold the lock after this File is closed.
    int flags = O_RDWR | O_CLOEXEC;
    if (mode == OpenMode::kCreate) flags |= O_CREAT;
    // O_TRUNC empties the file during the open itself, before a lock can be taken through the new
    // handle.
    if (mode == OpenMode::kCreateTruncate) flags |= O_CREAT | O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(IoError::from_errno(errno));
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  Result<void, IoError> rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return unexpected(IoError::from_errno(errno));
    return {};
  }

  Result<void, IoError> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return unexpected(IoError::from_errno(errno));
    return {};
  }

  Result<void, IoError> sync_directory(const std::string& path) override {
    const size_t slash = path.find_last_of('/');
    // The directory part of the path: "db.kova" gives ".", "/db.kova" gives "/", and "/a/db.kova"
    // gives "/a". The root needs its own case because substr(0, 0) would be empty.
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(IoError::from_errno(errno));
    const int rc = ::fsync(fd);
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return unexpected(IoError::from_errno(err));
    return {};
  }

  bool exists(const std::string& path) override {
    struct stat st;
    // Any failure of stat reads as missing, a denied permission included; a directory counts as
    // existing.
    return ::stat(path.c_str(), &st) == 0;
  }

  Result<void, IoError> create_directories(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return unexpected(IoError::from_errno(ec.value()));
    return {};
  }

  Result<void, IoError> remove_tree(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return unexpected(IoError::from_errno(ec.value()));
    return {};
  }
};

}  // namespace

Result<void, IoError> FileSystem::create_directories(const std::string& /*path*/) {
  return unexpected(IoError(IoErrorKind::kUnsupported, "no directories in this file system"));
}

Result<void, IoError> FileSystem::remove_tree(const std::string& /*path*/) {
  return unexpected(IoError(IoErrorKind::kUnsupported, "no directories in this file system"));
}

FileSystem& posix_file_system() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together.
  static PosixFileSystem fs;
  return fs;
}

Result<void, IoError> read_exact_at(File& file, uint64_t offset, std::span<uint8_t> out) {
  KOVA_ASSIGN_OR_RETURN(size_t n, file.read_at(offset, out));
  // Asking for 9 bytes at offset 0 of an 8-byte file gives n = 8 and so the error; by then the
  // first 8 bytes of `out` have been overwritten.
  if (n != out.size()) return unexpected(short_read());
  return {};
}

}  // namespace kovadb::kova
