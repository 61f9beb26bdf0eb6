/*
 * Renders the errors of opening, writing, locking and deleting in a directory. The three open
 * errors have both a display() message and a structural debug_string(); the lock and delete errors
 * get only the latter here. Most methods visit the alternative held with one lambda each, while
 * the lock and delete errors test for IoError first and treat what remains as the other case. I/O
 * errors that carry a path share one helper for their debug form.
 */
#include "text_engine/core/error/directory_error.h"

#include <fmt/format.h>

#include "text_engine/common/debug.h"

namespace brennox::error {

using common::debug_io_error;
using common::debug_path;
using common::DebugStruct;
using common::DebugTuple;
using common::Overloaded;

namespace {

// Gives the path without the quoting of debug_path, for messages that supply their own
// punctuation. native() is a std::string only on POSIX systems, so this does not compile where
// paths are wide strings.
std::string plain(const std::filesystem::path& path) { return path.native(); }

// IoError { io_error: .., <path_name>: ".." }
std::string debug_io_with_path(const SharedIoError& io_error, std::string_view path_name,
                               const std::filesystem::path& path) {
  // The caller names the path field because it differs: "filepath" for file errors,
  // "directory_path" for errors of opening a directory.
  return DebugStruct("IoError")
      .field("io_error", debug_io_error(*io_error))
      .field(path_name, debug_path(path))
      .finish();
}

}  // namespace

std::string Incompatibility::debug_string() const {
  return visit(Overloaded{
      [](const CompressionFormatMismatch& m) {
        // The index's compression is passed twice, the second time as the feature to switch to:
        // the advice is to adapt the library to the existing index, not the reverse.
        return fmt::format(
            "Library was compiled with {} compression, index was compressed with {}. Change "
            "the feature flag to {} and rebuild the library",
            common::debug_str(m.library_compression), common::debug_str(m.index_compression),
            common::debug_str(m.index_compression));
      },
      [](const IndexFormatMismatch& m) {
        const Version& index = m.index_version;
        // The index's format number fills both the second and the third place. The example version
        // comes from the release that wrote the index, with the patch number left open: major 0
        // and minor 22 give 0.22.x.
        return fmt::format(
            "Library version: {}, index version: {}. Change brennox to a version compatible "
            "with index format {} (e.g. {}.{}.x) and rebuild your project.",
            m.library_version.index_format_version, index.index_format_version,
            index.index_format_version, index.major, index.minor);
      },
  });
}

std::string OpenReadError::display() const {
  return visit(Overloaded{
      [](const FileDoesNotExist& e) { return "Files does not exist: " + debug_path(e.path); },
      [](const IoError& e) {
        // The I/O error appears here in its debug form, not as its bare message.
        return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                           debug_io_error(*e.io_error), plain(e.filepath));
      },
      [](const IncompatibleIndex& e) {
        // The incompatibility's debug_string() is already a full sentence with advice, so it
        // serves as message text here and, unchanged, as the field in debug_string() below.
        return "Index version unsupported: " + e.incompatibility.debug_string();
      },
  });
}

std::string OpenReadError::debug_string() const {
  return visit(Overloaded{
      [](const FileDoesNotExist& e) {
        return DebugTuple("FileDoesNotExist").field(debug_path(e.path)).finish();
      },
      [](const IoError& e) { return debug_io_with_path(e.io_error, "filepath", e.filepath); },
      [](const IncompatibleIndex& e) {
        return DebugTuple("IncompatibleIndex").field(e.incompatibility.debug_string()).finish();
      },
  });
}

std::string OpenWriteError::display() const {
  return visit(Overloaded{
      [](const FileAlreadyExists& e) {
        // The single quotes come from the format string and the path is inserted unescaped: /a/b
        // gives File already exists: '/a/b'.
        return fmt::format("File already exists: '{}'", plain(e.path));
      },
      [](const IoError& e) {
        return fmt::format("IoError '{}' while opening file for write: '{}'.",
                           debug_io_error(*e.io_error), plain(e.filepath));
      },
  });
}

std::string OpenWriteError::debug_string() const {
  return visit(Overloaded{
      [](const FileAlreadyExists& e) {
        return DebugTuple("FileAlreadyExists").field(debug_path(e.path)).finish();
      },
      [](const IoError& e) { return debug_io_with_path(e.io_error, "filepath", e.filepath); },
  });
}

std::string OpenDirectoryError::display() const {
  return visit(Overloaded{
      [](const DoesNotExist& e) {
        return fmt::format("Directory does not exist: '{}'.", plain(e.path));
      },
      [](const NotADirectory& e) {
        return fmt::format("Path exists but is not a directory: '{}'.", plain(e.path));
      },
      [](const FailedToCreateTempDir& e) {
        // No path is available for this alternative, so the message consists of the I/O error's
        // own text.
        return fmt::format("Failed to create a temporary directory: '{}'.", e.io_error->message());
      },
      [](const IoError& e) {
        return fmt::format("IoError '{}' while create directory in: '{}'.",
                           debug_io_error(*e.io_error), debug_path(e.directory_path));
      },
  });
}

std::string OpenDirectoryError::debug_string() const {
  return visit(Overloaded{
      [](const DoesNotExist& e) {
        return DebugTuple("DoesNotExist").field(debug_path(e.path)).finish();
      },
      [](const NotADirectory& e) {
        return DebugTuple("NotADirectory").field(debug_path(e.path)).finish();
      },
      [](const FailedToCreateTempDir& e) {
        return DebugTuple("FailedToCreateTempDir").field(debug_io_error(*e.io_error)).finish();
      },
      [](const IoError& e) {
        // Passes the other field name, so the path prints as directory_path and not as filepath.
        return debug_io_with_path(e.io_error, "directory_path", e.directory_path);
      },
  });
}

std::string LockError::debug_string() const {
  // An error that is not an I/O error is reported as LockBusy, which has no fields to print.
  if (const IoError* e = get_if<IoError>()) {
    return DebugTuple("IoError").field(debug_io_error(*e->io_error)).finish();
  }
  return "LockBusy";
}

std::string DeleteError::debug_string() const {
  if (const IoError* e = get_if<IoError>()) {
    return debug_io_with_path(e->io_error, "filepath", e->filepath);
  }
  // Relies on DeleteError having no alternative besides IoError and FileDoesNotExist: get_if
  // yields a null pointer for one that is not held, so a third alternative needs its own branch
  // before this line.
  const FileDoesNotExist* e = get_if<FileDoesNotExist>();
  return DebugTuple("FileDoesNotExist").field(debug_path(e->path)).finish();
}

}  // namespace brennox::error
