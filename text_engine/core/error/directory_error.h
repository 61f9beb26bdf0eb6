// The errors of the directory layer (opening files and directories, locks, deletion) and the
// reason why an index cannot be read by this build. Each error has a fixed debug form, which
// the engine's error texts embed.
//
// Every I/O error inside these types is held shared so that the errors can be copied; paths
// are owned copies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "text_engine/common/io.h"
#include "text_engine/core/error/error_enum.h"
#include "text_engine/core/error/version.h"

namespace brennox::error {

using SharedIoError = std::shared_ptr<const common::IoError>;

inline SharedIoError share_io_error(common::IoError error) {
  return std::make_shared<const common::IoError>(std::move(error));
}

// The kinds of the errors below. Each error names the kinds it uses (OpenReadError::IoError
// is FileIoError); kinds shared by two errors are one type.
namespace kinds {

struct CompressionFormatMismatch {
  std::string library_compression;  // the document-store compression this build supports
  std::string index_compression;    // the compression the index was written with
};
struct IndexFormatMismatch {
  Version library_version;  // this build
  Version index_version;    // read from a file's footer
};

struct FileDoesNotExist {
  std::filesystem::path path;
};
struct FileAlreadyExists {
  std::filesystem::path path;
};
struct FileIoError {
  SharedIoError io_error;
  std::filesystem::path filepath;
};
struct DirectoryDoesNotExist {
  std::filesystem::path path;
};
struct NotADirectory {
  std::filesystem::path path;
};
struct FailedToCreateTempDir {
  SharedIoError io_error;
};
struct DirectoryIoError {
  SharedIoError io_error;
  std::filesystem::path directory_path;
};
struct LockBusy {};
struct LockIoError {
  SharedIoError io_error;
};

}  // namespace kinds

// Why this build cannot read an index. It has no display text of its own; wherever it is
// shown, its debug form is used.
class Incompatibility
    : public ErrorEnum<kinds::CompressionFormatMismatch, kinds::IndexFormatMismatch> {
 public:
  using CompressionFormatMismatch = kinds::CompressionFormatMismatch;
  using IndexFormatMismatch = kinds::IndexFormatMismatch;
  using ErrorEnum::ErrorEnum;

  // "Library version: 7, index version: 3. Change brennox to a version compatible with index
  // format 3 (e.g. 0.19.x) and rebuild your project."
  std::string debug_string() const;
};

namespace kinds {
struct IncompatibleIndex {
  Incompatibility incompatibility;
};
}  // namespace kinds

// Failure of the directory operations that open a file for reading or test for it.
class OpenReadError
    : public ErrorEnum<kinds::FileDoesNotExist, kinds::FileIoError, kinds::IncompatibleIndex> {
 public:
  using FileDoesNotExist = kinds::FileDoesNotExist;
  using IoError = kinds::FileIoError;
  using IncompatibleIndex = kinds::IncompatibleIndex;
  using ErrorEnum::ErrorEnum;

  static OpenReadError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  std::string display() const;
  // FileDoesNotExist("a/b.idx"), IoError { io_error: .., filepath: "a/b.idx" },
  // IncompatibleIndex(..).
  std::string debug_string() const;
};

// Failure of opening a file for writing.
class OpenWriteError : public ErrorEnum<kinds::FileAlreadyExists, kinds::FileIoError> {
 public:
  using FileAlreadyExists = kinds::FileAlreadyExists;
  using IoError = kinds::FileIoError;
  using ErrorEnum::ErrorEnum;

  static OpenWriteError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  std::string display() const;
  std::string debug_string() const;
};

// Failure of opening a directory of the file system as an index directory.
class OpenDirectoryError : public ErrorEnum<kinds::DirectoryDoesNotExist, kinds::NotADirectory,
                                            kinds::FailedToCreateTempDir, kinds::DirectoryIoError> {
 public:
  using DoesNotExist = kinds::DirectoryDoesNotExist;
  using NotADirectory = kinds::NotADirectory;
  using FailedToCreateTempDir = kinds::FailedToCreateTempDir;
  using IoError = kinds::DirectoryIoError;
  using ErrorEnum::ErrorEnum;

  static OpenDirectoryError wrap_io_error(common::IoError error,
                                          std::filesystem::path directory_path) {
    return IoError{share_io_error(std::move(error)), std::move(directory_path)};
  }

  std::string display() const;
  std::string debug_string() const;
};

// Failure of taking a named lock: the lock is taken (or a wait for it gave up), or an I/O
// error. It has no text of its own; the engine's error shows its debug form.
class LockError : public ErrorEnum<kinds::LockBusy, kinds::LockIoError> {
 public:
  using LockBusy = kinds::LockBusy;
  using IoError = kinds::LockIoError;
  using ErrorEnum::ErrorEnum;

  static LockError wrap_io_error(common::IoError error) {
    return IoError{share_io_error(std::move(error))};
  }

  // LockBusy, or IoError(..).
  std::string debug_string() const;
};

// Failure of deleting a file. It has no text; callers tell the two kinds apart.
class DeleteError : public ErrorEnum<kinds::FileDoesNotExist, kinds::FileIoError> {
 public:
  using FileDoesNotExist = kinds::FileDoesNotExist;
  using IoError = kinds::FileIoError;
  using ErrorEnum::ErrorEnum;

  static DeleteError wrap_io_error(common::IoError error, std::filesystem::path filepath) {
    return IoError{share_io_error(std::move(error)), std::move(filepath)};
  }

  std::string debug_string() const;
};

}  // namespace brennox::error
