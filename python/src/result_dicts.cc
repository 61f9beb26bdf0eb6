/*
 * Flattens search hits into a sequence of small ops and later replays it as Python dicts. Each hit
 * appends its id and then its metadata, containers ahead of their contents, with text in one
 * shared byte buffer; a hit "a" with metadata {"n": true} becomes kStr, kDict of 1, kStr, kTrue.
 * build reads the ops back with a single cursor that moves only forward, so the build functions
 * must consume exactly what the add functions wrote, in the same order. Building changes nothing
 * in the object, but adding during a build would invalidate the cursor.
 */
#include "python/src/result_dicts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "python/src/convert.h"

namespace kovadb::py {
namespace {

using nlohmann::json;

// Values nested deeper than this are copied and converted under the interpreter lock instead,
// so that preparing never recurses further.
constexpr int kAheadDepth = 64;
// Keys up to this many bytes are made once per build and shared by the dicts that use them.
constexpr size_t kSharedKeyBytes = 64;
// Bounds the linear search in build_key; once eight keys are kept, other keys are made afresh at
// each use.
constexpr size_t kSharedKeys = 8;

// Tests eight bytes at a time by their top bits, then the rest singly: 13 bytes take one word and
// five single steps. Empty text counts as ASCII. The memcpy allows a word to start at any address.
bool all_ascii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; p < end; ++p) {
    if ((static_cast<unsigned char>(*p) & 0x80u) != 0) return false;
  }
  return true;
}

// Reads the code point at p (p < end) into cp and advances p; false for a byte sequence that is
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included), which
// the interpreter's decoder refuses too.
bool next_code_point(const unsigned char*& p, const unsigned char* end, uint32_t& cp) {
  // On failure neither p nor cp has been changed.
  const unsigned char b0 = *p;
  if (b0 < 0x80) {
    cp = b0;
    ++p;
    return true;
  }
  auto continuation = [](unsigned char b) { return (b & 0xC0u) == 0x80u; };
  // Lead bytes C0 and C1 are left out, as they could only encode values below 0x80. C3 A9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (end - p < 2 || !continuation(p[1])) return false;
    cp = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    p += 2;
    return true;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (end - p < 3) return false;
    const unsigned char b1 = p[1];
    // After E0 a second byte below A0 would encode less than 0x800, and after ED one above 9F
    // would give a surrogate.
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high || !continuation(p[2])) return false;
    cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    p += 3;
    return true;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (end - p < 4) return false;
    const unsigned char b1 = p[1];
    // After F0 a second byte below 90 would encode less than 0x10000; after F4 one above 8F would
    // pass 0x10FFFF.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < low || b1 > high || !continuation(p[2]) || !continuation(p[3])) return false;
    cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    p += 4;
    return true;
  }
  return false;
}

// The text must have passed next_code_point in full before, and Unit must hold its largest code
// point. The result is not checked here: on malformed text p would stop advancing and the loop
// would not end.
template <typename Unit>
void write_code_points(std::string_view text, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  uint32_t cp = 0;
  while (p < end) {
    next_code_point(p, end, cp);
    const auto unit = static_cast<Unit>(cp);
    // Strings are packed without padding, so `out` may not be aligned for Unit.
    std::memcpy(out, &unit, sizeof(Unit));
    out += sizeof(Unit);
  }
}

// The largest code point of each storage kind: 0 stands for ASCII, 1 for other one-byte text.
Py_UCS4 max_char_of(uint8_t kind) {
  // PyUnicode_New chooses the storage from this value. ASCII strings have a layout of their own in
  // CPython, which is why kind 0 is kept apart from kind 1 though both use one byte.
  switch (kind) {
    case 0:
      return 0x7F;
    case 1:
      return 0xFF;
    case 2:
      return 0xFFFF;
    default:
      return 0x10FFFF;
  }
}

size_t unit_bytes(uint8_t kind) { return kind == 0 ? 1 : kind; }

PyRef optional_float(std::optional<float> v) {
  if (!v) return PyRef::borrow(Py_None);
  return PyRef::steal(PyFloat_FromDouble(static_cast<double>(*v)));
}

}  // namespace

void PreparedResults::reserve(size_t n) {
  results_.reserve(n);
  // Only an estimate of four ops and 256 bytes per result; larger results just make the buffers
  // grow.
  ops_.reserve(4 * n);
  bytes_.reserve(256 * n);
}

void PreparedResults::add(std::string_view id, float score, const nlohmann::json* metadata) {
  // The false leaves both sub-score keys out of the dict, while the other overload always has
  // them, with None for an absent score.
  add_result(Result{score, false, std::nullopt, std::nullopt}, id, metadata);
}

void PreparedResults::add(std::string_view id, float score, const nlohmann::json* metadata,
                          std::optional<float> keyword, std::optional<float> semantic) {
  add_result(Result{score, true, keyword, semantic}, id, metadata);
}

void PreparedResults::add_result(const Result& result, std::string_view id,
                                 const nlohmann::json* metadata) {
  // Each call appends one result, one id op and one metadata value; build relies on that pairing
  // to keep results_ and ops_ in step.
  results_.push_back(result);
  add_str(id);
  if (metadata == nullptr || (metadata->is_object() && metadata->empty())) {
    ops_.push_back(Op{Tag::kNoMetadata});
  } else {
    add_value(*metadata, 0);
  }
}

void PreparedResults::add_str(std::string_view text) {
  const size_t offset = bytes_.size();
  if (all_ascii(text)) {
    bytes_.append(text);
    ops_.push_back(Op{Tag::kStr, 0, text.size(), offset});
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  size_t count = 0;
  uint32_t max_cp = 0;
  while (p < end) {
    uint32_t cp = 0;
    if (!next_code_point(p, end, cp)) {
      // The first loop only measures and has written nothing yet, so the whole text can still be
      // stored raw.
      bytes_.append(text);
      ops_.push_back(Op{Tag::kRawStr, 0, text.size(), offset});
      return;
    }
    ++count;
    max_cp = std::max(max_cp, cp);
  }
  // CPython expects the narrowest storage that fits the largest code point. For "a€" that is
  // 0x20AC, so kind 2: two code points in four bytes.
  const uint8_t kind = max_cp <= 0xFF ? 1 : max_cp <= 0xFFFF ? 2 : 4;
  bytes_.resize(offset + count * kind);
  // Taken after the resize, which may move the buffer.
  char* out = bytes_.data() + offset;
  if (kind == 1) {
    write_code_points<uint8_t>(text, out);
  } else if (kind == 2) {
    write_code_points<uint16_t>(text, out);
  } else {
    write_code_points<uint32_t>(text, out);
  }
  ops_.push_back(Op{Tag::kStr, kind, count, offset});
}

void PreparedResults::add_value(const nlohmann::json& value, int depth) {
  // The metadata itself is depth 0, so a container at depth 65 is the first to be set aside.
  // Scalars that deep are still converted ahead, since they recurse no further.
  if (depth > kAheadDepth && (value.is_array() || value.is_object())) {
    // The index is the size before the push, which is where the copy lands on the next line.
    ops_.push_back(Op{Tag::kDeep, 0, 0, deep_.size()});
    deep_.push_back(std::make_unique<const json>(value));
    return;
  }
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      ops_.push_back(Op{Tag::kNone});
      return;
    case json::value_t::boolean:
      ops_.push_back(Op{value.get<bool>() ? Tag::kTrue : Tag::kFalse});
      return;
    case json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      // Past the range of a signed 64-bit integer the value reads as a float.
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        ops_.push_back(Op{Tag::kFloat, 0, 0, std::bit_cast<uint64_t>(static_cast<double>(u))});
      } else {
        ops_.push_back(Op{Tag::kUInt, 0, 0, u});
      }
      return;
    }
    case json::value_t::number_integer:
      ops_.push_back(Op{Tag::kInt, 0, 0, std::bit_cast<uint64_t>(value.get<int64_t>())});
      return;
    case json::value_t::number_float:
      ops_.push_back(Op{Tag::kFloat, 0, 0, std::bit_cast<uint64_t>(value.get<double>())});
      return;
    case json::value_t::string:
      add_str(value.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      // The count goes in ahead of the items, as the reader has no end marker to look for.
      ops_.push_back(Op{Tag::kList, 0, value.size()});
      for (const json& item : value) add_value(item, depth + 1);
      return;
    case json::value_t::object:
      ops_.push_back(Op{Tag::kDict, 0, value.size()});
      for (const auto& [key, item] : value.items()) {
        add_str(key);
        add_value(item, depth + 1);
      }
      return;
    case json::value_t::binary:
      break;
  }
  // No exception can be raised without the interpreter lock, so binary values are only marked and
  // fail in build_value.
  ops_.push_back(Op{Tag::kUnsupported});
}

PyRef PreparedResults::build_str(const Op& op) const {
  const char* data = bytes_.data() + op.bits;
  if (op.tag == Tag::kRawStr) {
    return PyRef::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(op.count), "replace"));
  }
  PyRef str = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(op.count), max_char_of(op.kind)));
  // For length 0 PyUnicode_New returns the shared empty string, which must not be written to.
  if (str && op.count != 0) {
    std::memcpy(PyUnicode_DATA(str.get()), data, op.count * unit_bytes(op.kind));
  }
  return str;
}

PyRef PreparedResults::build_key(const Op& op, SharedKeys& keys) const {
  // A kRawStr has kind 0, so its count is already in bytes.
  const size_t bytes = op.count * unit_bytes(op.kind);
  if (bytes > kSharedKeyBytes) return build_str(op);
  for (const auto& [seen, key] : keys) {
    // Equal text always yields the same tag, kind, count and bytes, so comparing these is enough
    // to share a key.
    if (seen->tag == op.tag && seen->kind == op.kind && seen->count == op.count &&
        std::memcmp(bytes_.data() + seen->bits, bytes_.data() + op.bits, bytes) == 0) {
      return key;
    }
  }
  PyRef key = build_str(op);
  if (key && keys.size() < kSharedKeys) keys.emplace_back(&op, key);
  return key;
}

// Leaves `op` just past the value and everything nested in it, which is what lets the loops below
// call it once per item. After a failure the cursor is left midway and the whole build is given
// up.
PyRef PreparedResults::build_value(const Op*& op, SharedKeys& keys) const {
  // A deep value converts itself, level by level as every value does.
  if (op->tag == Tag::kDeep) return json_to_pyobject(*deep_[(op++)->bits]);
  // Nesting is already limited by kAheadDepth, but the caller's own stack may be deep, so each
  // level can still be refused.
  RecursionGuard guard(" while converting metadata");
  if (!guard.ok()) return PyRef();
  const Op& o = *op++;
  switch (o.tag) {
    case Tag::kNone:
      return PyRef::borrow(Py_None);
    case Tag::kTrue:
      return PyRef::borrow(Py_True);
    case Tag::kFalse:
      return PyRef::borrow(Py_False);
    case Tag::kInt:
      return PyRef::steal(PyLong_FromLongLong(std::bit_cast<int64_t>(o.bits)));
    case Tag::kUInt:
      return PyRef::steal(PyLong_FromUnsignedLongLong(o.bits));
    case Tag::kFloat:
      return PyRef::steal(PyFloat_FromDouble(std::bit_cast<double>(o.bits)));
    case Tag::kStr:
    case Tag::kRawStr:
      return build_str(o);
    case Tag::kList: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(o.count)));
      if (!list) return list;
      for (uint64_t i = 0; i < o.count; ++i) {
        PyRef item = build_value(op, keys);
        if (!item) return PyRef();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case Tag::kDict: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (uint64_t i = 0; i < o.count; ++i) {
        PyRef key = build_key(*op++, keys);
        if (!key) return PyRef();
        PyRef item = build_value(op, keys);
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return PyRef();
      }
      return dict;
    }
    case Tag::kNoMetadata:
    case Tag::kDeep:
    case Tag::kUnsupported:
      break;
  }
  // Only kUnsupported gets here: kDeep returned at the top, and build consumes kNoMetadata itself.
  PyErr_SetString(PyExc_ValueError, "Unsupported JSON value");
  return PyRef();
}

PyRef PreparedResults::build(PyObject* score_key) const {
  static PyObject* kId = interned("id");
  static PyObject* kMetadata = interned("metadata");
  static PyObject* kKeyword = interned("keyword_score");
  static PyObject* kSemantic = interned("semantic_score");
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results_.size())));
  if (!list) return list;
  // Holds pointers into ops_, so it lives for one build only.
  SharedKeys keys;
  const Op* op = ops_.data();
  for (size_t i = 0; i < results_.size(); ++i) {
    const Result& r = results_[i];
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef id = build_str(*op++);
    PyRef score = PyRef::steal(PyFloat_FromDouble(static_cast<double>(r.score)));
    PyRef metadata;
    // This tag is written only in the metadata position, so it is handled here and not passed to
    // build_value.
    if (op->tag == Tag::kNoMetadata) {
      ++op;
      metadata = PyRef::steal(PyDict_New());
    } else {
      metadata = build_value(op, keys);
    }
    if (!dict || !id || !score || !metadata || PyDict_SetItem(dict.get(), kId, id.get()) < 0 ||
        PyDict_SetItem(dict.get(), score_key, score.get()) < 0 ||
        PyDict_SetItem(dict.get(), kMetadata, metadata.get()) < 0) {
      return PyRef();
    }
    if (r.subscores) {
      PyRef keyword = optional_float(r.keyword);
      PyRef semantic = optional_float(r.semantic);
      if (!keyword || !semantic || PyDict_SetItem(dict.get(), kKeyword, keyword.get()) < 0 ||
          PyDict_SetItem(dict.get(), kSemantic, semantic.get()) < 0) {
        return PyRef();
      }
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

}  // namespace kovadb::py
