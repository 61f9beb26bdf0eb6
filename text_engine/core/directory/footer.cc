/*
 * Seals a file by appending a JSON footer and an 8-byte trailer, and checks that seal when the
 * file is read. On the write side, FooterProxy::write hashes what the inner writer took, and
 * terminate_ref turns the running CRC into a Footer, appends it and ends the inner writer. On the
 * read side, read_from_end works backwards from the end of the file, trailer first and JSON
 * second, and returns the footer with a slice of the body for check_body.
 */
#include "text_engine/core/directory/footer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"
#include "text_engine/common/json_writer.h"

namespace brennox::directory {

using common::Bytes;
using common::FileSlice;
using common::IoError;
using common::IoErrorKind;
using common::IoResult;
using common::JsonMember;
using common::JsonReader;
using common::JsonRecord;
using common::JsonWriter;

namespace {

// The order here fixes the index that read_version_json switches on and the positions in the array
// form: `[0,25,0,7]` gives major 0, minor 25, patch 0 and format version 7. Reordering this table
// without the switch would store values in the wrong fields.
constexpr JsonMember kVersionMembers[] = {
    {"major"}, {"minor"}, {"patch"}, {"index_format_version"}};
constexpr JsonRecord kVersionRecord{"struct Version", kVersionMembers};

// The array form holds the version and the CRC only.
constexpr JsonMember kFooterMembers[] = {{"version"}, {"crc"}, {"file", false}};
// The 2 is the length of the array form: `[[0,25,0,7],42]` parses, and a third element is an
// error, so a name can only come from the object form.
constexpr JsonRecord kFooterRecord{"struct Footer", kFooterMembers, 2};

// Bodies are hashed in pieces of this size, so that a directory whose reads copy never holds
// a whole large file for it.
constexpr uint64_t kCheckChunkBytes = 1 << 20;

// `file` is emplaced only when its member turns up, so a footer without a name leaves the optional
// empty.
bool read_footer_json(JsonReader& reader, Footer& out) {
  return reader.read_record(kFooterRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return read_version_json(reader, out.version);
      case 1:
        return reader.read_u32(out.crc);
      default:
        return reader.read_string(out.file.emplace());
    }
  });
}

// Copies instead of casting the pointer, since the trailer bytes need not be aligned for a
// uint32_t.
uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);  // little-endian targets
  return v;
}

}  // namespace

bool read_version_json(JsonReader& reader, Version& out) {
  return reader.read_record(kVersionRecord, [&](size_t member) {
    switch (member) {
      case 0:
        return reader.read_u32(out.major);
      case 1:
        return reader.read_u32(out.minor);
      case 2:
        return reader.read_u32(out.patch);
      default:
        return reader.read_u32(out.index_format_version);
    }
  });
}

void write_version_json(JsonWriter& writer, const Version& version) {
  writer.begin_object();
  writer.key("major").u64(version.major);
  writer.key("minor").u64(version.minor);
  writer.key("patch").u64(version.patch);
  writer.key("index_format_version").u64(version.index_format_version);
  writer.end_object();
}

// The member order is fixed, so equal footers give equal bytes. An unset `file` leaves no member
// at all, not a null.
std::string Footer::to_json() const {
  JsonWriter writer(JsonWriter::Style::kCompact, 128);
  writer.begin_object();
  writer.key("version");
  write_version_json(writer, version);
  writer.key("crc").u64(crc);
  if (file) writer.key("file").string(*file);
  writer.end_object();
  return writer.take();
}

kovadb::Result<Footer, common::JsonError> Footer::from_json(std::string_view text) {
  return common::read_json<Footer>(text, read_footer_json);
}

// Works on unsigned offsets, so each length is checked before it is subtracted. For a 96-byte file
// holding "abc", the trailer is bytes 88 to 96 and states 85, `total` is 93, the JSON is bytes 3
// to 88 and the body is bytes 0 to 3.
IoResult<std::pair<Footer, FileSlice>> Footer::read_from_end(const FileSlice& file) {
  const uint64_t len = file.len();
  if (len < 4) {
    return kovadb::unexpected(common::unexpected_eof(
        fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len)));
  }
  if (len < kTrailerBytes) {
    return kovadb::unexpected(common::unexpected_eof(fmt::format(
        "File corrupted. The file is too small to hold a footer length and magic (len={}).", len)));
  }
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes trailer,
                        file.read_bytes_slice(len - kTrailerBytes, len));
  if (trailer.size() != kTrailerBytes) return kovadb::unexpected(common::fill_buffer_error());
  const uint32_t json_len = load_u32_le(trailer.data());
  const uint32_t magic = load_u32_le(trailer.data() + 4);
  // Tested before the length, which means nothing unless the magic shows that this is a footer.
  if (magic != kMagic) {
    return kovadb::unexpected(common::invalid_data(
        "Footer magic byte mismatch. File corrupted or index was created using old an brennox "
        "version which is not supported anymore. Please use brennox 0.15 or above to recreate "
        "the index."));
  }
  // Bounds the read of the JSON before it happens: 50000 passes, 50001 does not.
  if (json_len > kMaxJsonBytes) {
    return kovadb::unexpected(common::invalid_data(fmt::format(
        "Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the index "
        "was created with a different & old version of brennox.",
        json_len)));
  }
  const uint64_t total = uint64_t{json_len} + kTrailerBytes;
  if (len < total) {
    return kovadb::unexpected(common::unexpected_eof(fmt::format(
        "File corrupted. The file is smaller than it's footer bytes (len={}).", total)));
  }
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes json,
                        file.read_bytes_slice(len - total, len - kTrailerBytes));
  auto footer = from_json(common::as_string_view(json.as_slice()));
  if (!footer) {
    const common::JsonError& e = footer.error();
    // JSON that stops too early is reported like a truncated file; other parse errors count as bad
    // data.
    return kovadb::unexpected(
        IoError(e.is_eof() ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData, e.display()));
  }
  return std::pair<Footer, FileSlice>(*footer, file.slice_to(len - total));
}

IoResult<std::optional<std::string>> Footer::check_body(const FileSlice& body,
                                                        std::string_view name) const {
  // Compared first because it needs no read: a misplaced file is reported without hashing its
  // body.
  if (file && *file != name) {
    return std::optional<std::string>(
        fmt::format("The file was written as {}", common::debug_str(*file)));
  }
  kovadb::Crc32 hash;
  // The last piece ends at the body's end: 3145731 bytes are read as three pieces of 1 MiB and one
  // of 3 bytes. An empty body skips the loop and hashes to 0.
  for (uint64_t at = 0; at < body.len(); at += kCheckChunkBytes) {
    KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes,
                          body.read_bytes_slice(at, std::min(body.len(), at + kCheckChunkBytes)));
    hash.update(bytes.data(), bytes.size());
  }
  if (hash.value() != crc) {
    return std::optional<std::string>(
        fmt::format("The checksum of the file's {} bytes is {}, its footer records {}", body.len(),
                    hash.value(), crc));
  }
  return std::optional<std::string>();
}

common::TerminatingWrite& FooterProxy::inner() {
  KOVA_CHECK(inner_ != nullptr, "footer writer used after its termination");
  return *inner_;
}

// Hashes after the inner write and only `n` bytes: if 7 of 20 are accepted, those 7 enter the CRC
// and the caller offers the other 13 again. The check in inner() covers `crc_` as well, since
// terminate_ref empties both together.
IoResult<size_t> FooterProxy::write(Bytes bytes) {
  KOVA_ASSIGN_OR_RETURN(size_t n, inner().write(bytes));
  KOVA_CHECK(n <= bytes.size(), "writer accepted more bytes than it was given");
  crc_->update(bytes.data(), n);
  return n;
}

IoResult<void> FooterProxy::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    IoResult<size_t> n = write(bytes);
    if (!n) {
      // Retrying is correct because the failed write hashed nothing and `bytes` has not moved.
      if (n.error().kind() == IoErrorKind::kInterrupted) continue;
      return kovadb::unexpected(std::move(n.error()));
    }
    // Without this, a writer that accepts nothing would keep the loop running forever.
    if (*n == 0) {
      return kovadb::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> FooterProxy::flush() { return inner().flush(); }

IoResult<void> FooterProxy::terminate_ref() {
  KOVA_CHECK(crc_.has_value() && inner_ != nullptr, "footer writer terminated twice");
  const uint32_t crc = crc_->value();
  // Both members are emptied before anything can fail. On an early return below, the local `inner`
  // is destroyed and the proxy stays spent, so a second footer can't follow part of a first.
  crc_.reset();
  std::unique_ptr<common::TerminatingWrite> inner = std::move(inner_);
  const std::string json = Footer{VERSION, crc, std::move(file_)}.to_json();
  uint8_t trailer[Footer::kTrailerBytes];
  const uint32_t json_len = static_cast<uint32_t>(json.size());
  const uint32_t magic = Footer::kMagic;
  std::memcpy(trailer, &json_len, 4);
  std::memcpy(trailer + 4, &magic, 4);
  // The JSON goes first and the magic last, as read_from_end expects. Each KOVA_TRY returns on
  // error, so the inner writer is terminated only behind a complete footer.
  KOVA_TRY(inner->write_all(common::as_bytes(json)));
  KOVA_TRY(inner->write_all(Bytes(trailer, 4)));
  KOVA_TRY(inner->write_all(Bytes(trailer + 4, 4)));
  KOVA_TRY(common::terminate(std::move(inner)));
  // Calling an empty std::function would throw, and the callback is optional.
  if (on_sealed_) on_sealed_();
  return {};
}

}  // namespace brennox::directory
