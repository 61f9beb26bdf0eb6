// Composite files: one file holding one section per (field, index), followed by a table of
// where each section starts. CompositeWrite writes one; CompositeFile reads the table and
// hands out each section as a slice of the file.
//
//   sections | VInt n | n x (VInt start delta, field u32 LE, VInt index) | table length u32 LE
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/core/directory/directory.h"

namespace brennox::directory {

// The address of a section: the schema field's id and the section's number within the field
// (always 0 in the files this engine writes).
struct FileAddr {
  uint32_t field = 0;
  size_t index = 0;

  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const {
    return std::hash<uint64_t>{}((uint64_t{a.field} << 32) ^ a.index);
  }
};

// Writes a composite file into the WriteHandle it owns. Used by one thread.
class CompositeWrite {
 public:
  explicit CompositeWrite(std::unique_ptr<WriteHandle> handle);
  CompositeWrite(CompositeWrite&&) noexcept = default;
  CompositeWrite& operator=(CompositeWrite&&) noexcept = default;

  // Starts the section of (field, index) at the current offset and returns the writer for its
  // bytes. Starting one address twice is a broken invariant.
  common::CountingWriter& section_writer(uint32_t field, size_t index);

  // Writes the table and its length and terminates the file. Afterwards this writer must not
  // be used. A failed write leaves the file incomplete, without footer.
  common::IoResult<void> close();

 private:
  std::unique_ptr<WriteHandle> handle_;
  // Counts every byte written to handle_ since the file was opened; borrows *handle_.
  std::unique_ptr<common::CountingWriter> counting_writer_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

// The sections of a composite file. Immutable and shared freely between threads; the slices
// it hands out share the file's bytes.
class CompositeFile {
 public:
  // No sections and empty data, for a component that a segment does not have.
  static CompositeFile empty();

  // Reads the table at the end of the body. A table that cannot describe sections inside the
  // body (too short, too long, offsets past its start) is an I/O error.
  static common::IoResult<CompositeFile> open(const common::FileSlice& file);

  // The section at (field, index), or nothing when the file has none.
  std::optional<common::FileSlice> open_read_with_idx(uint32_t field, size_t index) const;

  const common::FileSlice& data() const { return data_; }
  size_t num_sections() const { return sections_.size(); }

 private:
  CompositeFile(common::FileSlice data,
                std::unordered_map<FileAddr, common::ByteRange, FileAddrHash> sections)
      : data_(std::move(data)), sections_(std::move(sections)) {}

  common::FileSlice data_;
  std::unordered_map<FileAddr, common::ByteRange, FileAddrHash> sections_;
};

}  // namespace brennox::directory
