/*
 * Builds the failure values of the map and turns them into text. The raw factories fill in just
 * the fields their kind needs and display() reads those same fields back, so the two must change
 * together. The outer error holds either a raw error or an I/O error and passes each request on to
 * the one it holds.
 */
#include "text_engine/fst/error.h"

#include <fmt/format.h>

#include "text_engine/common/binary.h"

namespace brennox::fst {

namespace raw {

Error Error::version_mismatch(uint64_t expected, uint64_t got) {
  Error e;
  e.kind_ = Kind::kVersionMismatch;
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

// kind_ starts as kFormat, so a default-constructed error already is the format error.
Error Error::format() { return Error(); }

Error Error::duplicate_key(std::vector<uint8_t> key) {
  Error e;
  e.kind_ = Kind::kDuplicateKey;
  e.key_ = std::move(key);
  return e;
}

// Both arguments have the same type, so a swapped call compiles and would exchange the two keys in
// the message.
Error Error::out_of_order(std::vector<uint8_t> previous, std::vector<uint8_t> key) {
  Error e;
  e.kind_ = Kind::kOutOfOrder;
  e.key_ = std::move(key);
  e.previous_ = std::move(previous);
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::kVersionMismatch:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "It looks like the FST you're trying to open is either not an FST file or it\n"
          "was generated with a different version of the brennox fst library. You'll either need\n"
          "to change the version of the brennox fst library you're using, or re-generate the\n"
          "FST.",
          expected_, got_);
    case Kind::kFormat:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::kDuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", format_key(key_));
    case Kind::kOutOfOrder:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_key(key_), format_key(previous_));
  }
  return {};
}

}  // namespace raw

std::string format_key(const std::vector<uint8_t>& key) {
  if (common::is_valid_utf8(key)) return std::string(key.begin(), key.end());
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    // key[i] is promoted to int, so the byte 0xFF is written as 255 and not as a character.
    out += std::to_string(key[i]);
  }
  return out + "]";
}

std::string Error::display() const {
  if (const raw::Error* f = fst()) return f->display();
  return io()->message();
}

std::string Error::debug_string() const {
  if (const raw::Error* f = fst()) return "Fst(" + f->debug_string() + ")";
  return "Io(" + io()->message() + ")";
}

common::IoError Error::into_io_error() const {
  // An I/O error passes through unchanged; a format error keeps only its text and loses its kind
  // and keys.
  if (const common::IoError* e = io()) return *e;
  return common::other_error(display());
}

}  // namespace brennox::fst
