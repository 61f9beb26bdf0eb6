/*
 * Builds readable debug text for strings, paths, I/O errors and records. debug_str decodes its
 * input one UTF-8 sequence at a time and escapes what would not print plainly, so arbitrary bytes
 * still give a quoted result. debug_io_error combines it with DebugStruct, whose field calls
 * append in call order and return the object for chaining.
 */
#include "text_engine/common/debug.h"

#include <cstdint>

#include <fmt/format.h>

namespace brennox::common {

namespace {

// Length of the valid UTF-8 sequence starting at s[i] and its code point, or 0 when the byte
// does not start one.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  // char may be signed, so bytes are widened through uint8_t to keep the mask tests and
  // comparisons correct from 0x80 up.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits, and min is the smallest code point that
    // needs this length. For C3 A9, 0x03 shifted by 6 and joined with 0x29 gives U+00E9.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop inside
  // the view.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode limit and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the next byte and a valid character
      // after a bad one survives.
      out += fmt::format("\\x{:02X}", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_str(path.native()); }

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kWouldBlock:
      return "WouldBlock";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kWriteZero:
      return "WriteZero";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kUnsupported:
      return "Unsupported";
    case IoErrorKind::kOutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::kOther:
      break;
  }
  return "Other";
}

std::string debug_io_error(const IoError& error) {
  DebugStruct d("IoError");
  d.field("kind", io_error_kind_name(error.kind()));
  // The code appears only when the error carries an OS errno.
  if (error.os_errno().has_value()) d.field("code", std::to_string(*error.os_errno()));
  d.field("message", debug_str(error.message()));
  return d.finish();
}

DebugTuple& DebugTuple::field(std::string_view debug_text) {
  // The first field opens the parenthesis and later ones add a comma, so has_fields_ must be set
  // after this choice.
  out_ += has_fields_ ? ", " : "(";
  out_ += debug_text;
  has_fields_ = true;
  return *this;
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_text) {
  out_ += has_fields_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += debug_text;
  has_fields_ = true;
  return *this;
}

}  // namespace brennox::common
