// Errors of the transducer map: format errors of building and opening a map, and the I/O
// errors of the sink it is written to.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/io.h"

namespace brennox::fst {

namespace raw {

class Error {
 public:
  enum class Kind : uint8_t { kVersionMismatch, kFormat, kDuplicateKey, kOutOfOrder };

  static Error version_mismatch(uint64_t expected, uint64_t got);
  // Also the error of node bytes found damaged while a map is read.
  static Error format();
  static Error duplicate_key(std::vector<uint8_t> key);
  static Error out_of_order(std::vector<uint8_t> previous, std::vector<uint8_t> key);

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug_string() const { return display(); }

 private:
  Kind kind_ = Kind::kFormat;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> previous_;
};

}  // namespace raw

// Either a format error of the map or an I/O error of its sink.
class Error {
 public:
  Error() = default;
  Error(raw::Error e) : v_(std::move(e)) {}       // NOLINT: implicit by design
  Error(common::IoError e) : v_(std::move(e)) {}  // NOLINT

  bool is_fst() const { return v_.index() == 0; }
  const raw::Error* fst() const { return std::get_if<raw::Error>(&v_); }
  const common::IoError* io() const { return std::get_if<common::IoError>(&v_); }

  std::string display() const;
  // "Fst(...)" or "Io(...)".
  std::string debug_string() const;
  // An I/O error of kind other carrying this error's text: how writers outside the package
  // report a failed build.
  common::IoError into_io_error() const;

 private:
  std::variant<raw::Error, common::IoError> v_;
};

template <typename T>
using Result = kovadb::Result<T, Error>;

// A key as text when it is UTF-8, else as the list of its byte values ("[255, 0]").
std::string format_key(const std::vector<uint8_t>& key);

}  // namespace brennox::fst
