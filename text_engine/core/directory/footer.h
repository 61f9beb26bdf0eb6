// The footer that seals every file written through the managed directory: the engine version,
// the CRC-32 of the body and the name the file was written under as compact JSON, then the
// JSON's length and a magic number. FooterProxy writes it; Footer::read_from_end checks it and
// cuts it off; Footer::check_body compares the body with it.
//
//   body | footer JSON (n bytes) | n as u32 LE | 1337 as u32 LE
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/crc32.h"
#include "src/common/result.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/core/error/version.h"

namespace brennox::common {
class JsonWriter;
}  // namespace brennox::common

namespace brennox::directory {

using error::Version;

// The version of this build, stored in every footer it writes.
inline constexpr Version VERSION{0, 25, 0, 7};

// The JSON form of a Version: {"major":..,"minor":..,"patch":..,"index_format_version":..},
// read by the record rules (any member order, other members skipped, array form accepted).
bool read_version_json(common::JsonReader& reader, Version& out);
void write_version_json(common::JsonWriter& writer, const Version& version);

struct Footer {
  // The trailer after the JSON: its length and the magic, both u32 little-endian.
  static constexpr uint32_t kMagic = 1337;
  static constexpr uint64_t kTrailerBytes = 8;
  // A reader refuses a stated JSON length above this.
  static constexpr uint32_t kMaxJsonBytes = 50000;

  Version version;
  uint32_t crc = 0;  // CRC-32 (IEEE) of the body
  // The file's name in its directory when it was written; absent in files written by earlier
  // builds. Tells a file copied or renamed over another (of another segment) from its own.
  std::optional<std::string> file;

  // {"version":{...},"crc":C,"file":"name"} ("file" only when set), without whitespace.
  std::string to_json() const;
  static kovadb::Result<Footer, common::JsonError> from_json(std::string_view text);

  // Whether this build reads files of the footer's format version (4 to 7).
  bool is_readable() const { return (version.index_format_version & ~3u) == 4; }

  // Checks the trailer of a whole file and parses the footer; returns it with the body. Every
  // failure is an I/O error with a fixed text. The CRC is not compared here: that reads the
  // whole body (check_body).
  static common::IoResult<std::pair<Footer, common::FileSlice>> read_from_end(
      const common::FileSlice& file);

  // Compares a body read from the file named `name` with this footer: the name it records
  // (when it records one) and the CRC-32 of every byte. Returns what does not match, or
  // nothing; the body's read error as it is.
  common::IoResult<std::optional<std::string>> check_body(const common::FileSlice& body,
                                                          std::string_view name) const;

  bool operator==(const Footer&) const = default;
};

// A writer between a file's buffer and the directory's own writer: it hashes every byte the
// inner writer accepts and appends the footer on termination. Owned by one WriteHandle and
// used by one thread at a time; spent after its termination, whatever its outcome.
class FooterProxy final : public common::TerminatingWrite {
 public:
  // `file` goes into the footer when given; `on_sealed` runs once the footer is written and the
  // inner writer terminated without error.
  explicit FooterProxy(std::unique_ptr<common::TerminatingWrite> inner,
                       std::optional<std::string> file = std::nullopt,
                       std::function<void()> on_sealed = {})
      : crc_(kovadb::Crc32{}),
        inner_(std::move(inner)),
        file_(std::move(file)),
        on_sealed_(std::move(on_sealed)) {}

  // Hashes exactly the prefix that the inner writer accepted; an error leaves the CRC as it was.
  common::IoResult<size_t> write(common::Bytes bytes) override;
  // Loops over write, retrying interrupted writes; a write of 0 bytes fails with WriteZero.
  common::IoResult<void> write_all(common::Bytes bytes) override;
  common::IoResult<void> flush() override;
  // Writes the footer and terminates the inner writer. If writing the footer fails, the inner
  // writer is destroyed without its final step and the file stays incomplete.
  common::IoResult<void> terminate_ref() override;

 private:
  common::TerminatingWrite& inner();

  std::optional<kovadb::Crc32> crc_;                 // present until termination starts
  std::unique_ptr<common::TerminatingWrite> inner_;  // present until termination
  std::optional<std::string> file_;
  std::function<void()> on_sealed_;
};

}  // namespace brennox::directory
