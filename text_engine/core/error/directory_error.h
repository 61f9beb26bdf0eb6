// The errors of the directory layer (opening files and directories, locks, deletion) and the
// reason why an index cannot be read by this build. Each error has a fixed debug form, which
// the engine's error texts embed.
//
// Every I/O error inside these types is held shared so that the errors can be copied; paths
// are owned copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "text_engine/common/io.h"
#include "text_engine/core/error/version.h"

namespace brennox::error {

using SharedIoError = std::shared_ptr<const common::IoError>;

inline SharedIoError share_io_error(common::IoError error) {
  return std::make_shared<const common::IoError>(std::move(error));
}

// Why this build cannot read an index. It has no display text of its own; wherever it is
// shown, its debug form is used.
class Incompatibility {
 public:
  struct CompressionFormatMismatch {
    std::string library_compression;  // the document-store compression this build supports
    std::string index_compression;    // the compression the index was written with
  };
  struct IndexFormatMismatch {
    Version library_version;  // this build
    Version index_version;    // read from a file's footer
  };

  Incompatibility(CompressionFormatMismatch v) : v_(std::move(v)) {}  // NOLINT: implicit
  Incompatibility(IndexFormatMismatch v) : v_(v) {}                  // NOLINT: implicit

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "Library version: 7, index version: 3. Change brennox to a version compatible with index
  // format 3 (e.g. 0.19.x) and rebuild your project."
  std::string debug_string() const;

 private:
  std::variant<CompressionFormatMismatch, IndexFormatMismatch> v_;
};

// Failure of the directory operations that open a file for reading or test for it.
class OpenReadError {
 public:
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };

  OpenReadError(FileDoesNotExist v) : v_(std::move(v)) {}   // NOLINT: implicit
  OpenReadError(IoError v) : v_(std::move(v)) {}            // NOLINT: implicit
  OpenReadError(IncompatibleIndex v) : v_(std::move(v)) {}  // NOLINT: implicit
  static OpenReadError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string display() const;
  // FileDoesNotExist("a/b.idx"), IoError { io_error: .., filepath: "a/b.idx" },
  // IncompatibleIndex(..).
  std::string debug_string() const;

 private:
  std::variant<FileDoesNotExist, IoError, IncompatibleIndex> v_;
};

// Failure of opening a file for writing.
class OpenWriteError {
 public:
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };

  OpenWriteError(FileAlreadyExists v) : v_(std::move(v)) {}  // NOLINT: implicit
  OpenWriteError(IoError v) : v_(std::move(v)) {}            // NOLINT: implicit
  static OpenWriteError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string display() const;
  std::string debug_string() const;

 private:
  std::variant<FileAlreadyExists, IoError> v_;
};

// Failure of opening a directory of the file system as an index directory.
class OpenDirectoryError {
 public:
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  struct FailedToCreateTempDir {
    SharedIoError io_error;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path directory_path;
  };

  OpenDirectoryError(DoesNotExist v) : v_(std::move(v)) {}           // NOLINT: implicit
  OpenDirectoryError(NotADirectory v) : v_(std::move(v)) {}          // NOLINT: implicit
  OpenDirectoryError(FailedToCreateTempDir v) : v_(std::move(v)) {}  // NOLINT: implicit
  OpenDirectoryError(IoError v) : v_(std::move(v)) {}                // NOLINT: implicit
  static OpenDirectoryError wrap_io_error(common::IoError error,
                                          std::filesystem::path directory_path) {
    return IoError{share_io_error(std::move(error)), std::move(directory_path)};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string display() const;
  std::string debug_string() const;

 private:
  std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError> v_;
};

// Failure of taking a named lock: the lock is taken (or a wait for it gave up), or an I/O
// error. It has no text of its own; the engine's error shows its debug form.
class LockError {
 public:
  struct LockBusy {};
  struct IoError {
    SharedIoError io_error;
  };

  LockError(LockBusy v) : v_(v) {}              // NOLINT: implicit
  LockError(IoError v) : v_(std::move(v)) {}    // NOLINT: implicit
  static LockError wrap_io_error(common::IoError error) {
    return IoError{share_io_error(std::move(error))};
  }

  bool is_lock_busy() const { return v_.index() == 0; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // LockBusy, or IoError(..).
  std::string debug_string() const;

 private:
  std::variant<LockBusy, IoError> v_;
};

// Failure of deleting a file. It has no text; callers tell the two kinds apart.
class DeleteError {
 public:
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };

  DeleteError(FileDoesNotExist v) : v_(std::move(v)) {}  // NOLINT: implicit
  DeleteError(IoError v) : v_(std::move(v)) {}           // NOLINT: implicit
  static DeleteError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string debug_string() const;

 private:
  std::variant<FileDoesNotExist, IoError> v_;
};

}  // namespace brennox::error
