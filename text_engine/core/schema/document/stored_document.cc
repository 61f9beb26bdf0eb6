/*
 * Turns document values into a flat stream of tagged bytes and back. On the way out
 * serialize_value walks a value view depth first and appends to one borrowed vector, calling
 * itself for the contents of arrays and objects. On the way in read_type_code picks a branch of
 * read_payload, which consumes bytes from the front of a span shared by the nested reads. Nothing
 * separates the values, so each read must leave the span exactly at the next one. When a write
 * fails, the bytes already appended stay in the vector.
 */
#include "text_engine/core/schema/document/stored_document.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "text_engine/common/binary.h"

namespace brennox::schema::document {

using common::Bytes;
using error::DeserializeError;
using error::ValueType;

template <typename T>
using DResult = kovadb::Result<T, DeserializeError>;

namespace {

// These numbers are part of the stored data, so renumbering or reusing one would misread documents
// already written. They are independent of LeafKind and ValueType, which is why both directions
// map them through explicit switches.
enum Code : uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  kExtended = 7,
  kJsonObject = 8,
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};
constexpr uint8_t kExtPreTokStr = 0;

common::IoError entries_mismatch(uint64_t expected, uint64_t got) {
  return common::other_error(fmt::format(
      "Unexpected number of entries written to serializer, expected {} entries, got {} entries",
      expected, got));
}

void put8(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[8];
  std::memcpy(buf, &v, 8);
  out.insert(out.end(), buf, buf + 8);
}

void put_length_prefixed(std::vector<uint8_t>& out, Bytes bytes) {
  common::VInt::serialize_into_vec(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Compared as unsigned integers, the images sort like the numbers. Setting the top bit lifts
// positives above the negatives, and inverting a negative makes a larger magnitude come out
// smaller. 1.0 has the bits 3FF0... and becomes BFF0..., while -1.0 has BFF0... and becomes the
// lower 400F FFFF...
uint64_t f64_to_stored(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// A set top bit marks a number without a minus sign. The round trip is exact to the bit, which
// keeps -0.0 apart from 0.0.
double f64_from_stored(uint64_t stored) {
  return std::bit_cast<double>((stored >> 63) ? stored & ~(uint64_t{1} << 63) : ~stored);
}

// ---- writing ----

void BinaryValueSerializer::serialize_with_type_code(uint8_t code, Bytes payload) {
  out_->push_back(code);
  put_length_prefixed(*out_, payload);
}

common::IoResult<void> BinaryValueSerializer::serialize_value(ReferenceValue value) {
  std::vector<uint8_t>& out = *out_;
  if (value.is_array()) {
    // The count has to be written before the elements, and the iterator is only stepped with
    // next(), so the elements are gathered first.
    std::vector<Value> elements;
    while (auto e = value.array().next()) elements.push_back(*e);
    out.push_back(kArray);
    common::VInt::serialize_into_vec(elements.size(), out);
    uint64_t written = 0;
    for (const Value& e : elements) {
      KOVA_TRY(serialize_value(e.as_value()));
      ++written;
    }
    if (written != elements.size()) {
      return kovadb::unexpected(entries_mismatch(elements.size(), written));
    }
    return {};
  }
  if (value.is_object()) {
    std::vector<std::pair<std::string_view, Value>> entries;
    while (auto e = value.object().next()) entries.push_back(*e);
    out.push_back(kObject);
    // Keys and values count separately: an object with the one entry "k" starts with 0D 82, then
    // the key as 00 81 6B.
    common::VInt::serialize_into_vec(2 * entries.size(), out);
    uint64_t written = 0;
    for (const auto& [key, v] : entries) {
      serialize_with_type_code(kStr, common::as_bytes(key));
      KOVA_TRY(serialize_value(v.as_value()));
      written += 2;
    }
    if (written != 2 * entries.size()) {
      return kovadb::unexpected(entries_mismatch(2 * entries.size(), written));
    }
    return {};
  }
  const ReferenceValueLeaf& leaf = value.leaf();
  switch (leaf_kind(leaf)) {
    case LeafKind::kNull:
      out.push_back(kNull);
      break;
    case LeafKind::kString:
      serialize_with_type_code(kStr, common::as_bytes(std::get<std::string_view>(leaf)));
      break;
    case LeafKind::kU64:
      out.push_back(kU64);
      put8(out, std::get<uint64_t>(leaf));
      break;
    case LeafKind::kI64:
      out.push_back(kI64);
      put8(out, static_cast<uint64_t>(std::get<int64_t>(leaf)));
      break;
    case LeafKind::kF64:
      out.push_back(kF64);
      put8(out, f64_to_stored(std::get<double>(leaf)));
      break;
    case LeafKind::kDateTime:
      out.push_back(kDate);
      put8(out, static_cast<uint64_t>(std::get<common::DateTime>(leaf).into_timestamp_nanos()));
      break;
    case LeafKind::kFacet:
      serialize_with_type_code(kFacet, common::as_bytes(std::get<FacetStr>(leaf).encoded));
      break;
    case LeafKind::kBytes:
      serialize_with_type_code(kBytes, std::get<std::span<const uint8_t>>(leaf));
      break;
    case LeafKind::kIpAddr: {
      const IpAddrOctets& ip = std::get<IpAddrOctets>(leaf);
      out.push_back(kIpAddr);
      // Last octet first, as a 128-bit number is laid out in little-endian order.
      out.insert(out.end(), ip.rbegin(), ip.rend());
      break;
    }
    case LeafKind::kBool:
      out.push_back(kBool);
      out.push_back(std::get<bool>(leaf) ? 1 : 0);
      break;
    case LeafKind::kPreTokStr: {
      out.push_back(kExtended);
      serialize_with_type_code(kExtPreTokStr,
                               common::as_bytes(std::get<PreTokenizedString>(leaf).to_json()));
      break;
    }
  }
  return {};
}

// Runs over the document twice, since the count goes in front: the first pass only asks is_stored
// about each field, the second writes. is_stored must therefore give the same answer for a field
// both times, or the final check returns an error with the bytes already appended.
common::IoResult<void> StoredDocumentWriter::write_document(
    const CompactDoc& doc, kovadb::FunctionRef<bool(FieldId)> is_stored) {
  uint64_t expected = 0;
  for (const FieldValueAddr entry : doc.field_value_addrs()) {
    if (is_stored(entry.field)) ++expected;
  }
  common::VInt::serialize_into_vec(expected, *out_);
  BinaryValueSerializer values(*out_);
  uint64_t written = 0;
  for (auto [field, value] : doc) {
    if (!is_stored(field)) continue;
    const uint32_t id = field;
    uint8_t buf[4];
    std::memcpy(buf, &id, 4);
    out_->insert(out_->end(), buf, buf + 4);
    ReferenceValue view = value.as_value();
    // Handled here and not in serialize_value, since the same value inside an array or object
    // keeps its tokens under code 7. After loading, the top-level one is an ordinary string.
    if (view.is_leaf() && leaf_kind(view.leaf()) == LeafKind::kPreTokStr) {
      // The tokens of a top-level pre-tokenized text are not stored.
      const std::string& text = std::get<PreTokenizedString>(view.leaf()).text;
      values.serialize_with_type_code(kStr, common::as_bytes(text));
    } else {
      KOVA_TRY(values.serialize_value(std::move(view)));
    }
    ++written;
  }
  if (written != expected) return kovadb::unexpected(entries_mismatch(expected, written));
  return {};
}

// ---- reading ----

namespace {

DeserializeError corrupted(std::string message) {
  return DeserializeError(common::invalid_data(std::move(message)));
}

// Takes one byte from the span, or two for the extended code. An unknown code ends the reading,
// because without the type there is no telling how long the payload is.
DResult<ValueType> read_type_code(Bytes& r) {
  KOVA_ASSIGN_OR_RETURN(uint8_t code, common::deserialize<uint8_t>(r));
  switch (code) {
    case kStr:
      return ValueType::kString;
    case kU64:
      return ValueType::kU64;
    case kI64:
      return ValueType::kI64;
    case kFacet:
      return ValueType::kFacet;
    case kBytes:
      return ValueType::kBytes;
    case kDate:
      return ValueType::kDateTime;
    case kF64:
      return ValueType::kF64;
    case kExtended: {
      KOVA_ASSIGN_OR_RETURN(uint8_t ext, common::deserialize<uint8_t>(r));
      if (ext != kExtPreTokStr) {
        return kovadb::unexpected(
            corrupted(fmt::format("No extended field type is associated with code {}", ext)));
      }
      return ValueType::kPreTokStr;
    }
    case kJsonObject:
      return ValueType::kJSONObject;
    case kBool:
      return ValueType::kBool;
    case kIpAddr:
      return ValueType::kIpAddr;
    case kNull:
      return ValueType::kNull;
    case kArray:
      return ValueType::kArray;
    case kObject:
      return ValueType::kObject;
    default:
      return kovadb::unexpected(
          corrupted(fmt::format("No field type is associated with code {}", code)));
  }
}

DResult<OwnedValue> read_value(Bytes& r, uint32_t version, int depth);

// depth is the number of containers around this value, 0 at the top. On success the span has moved
// past the payload.
DResult<OwnedValue> read_payload(Bytes& r, ValueType type, uint32_t version, int depth) {
  switch (type) {
    case ValueType::kNull:
      return OwnedValue();
    case ValueType::kString: {
      KOVA_ASSIGN_OR_RETURN(std::string s, common::deserialize<std::string>(r));
      return OwnedValue(std::move(s));
    }
    case ValueType::kU64: {
      KOVA_ASSIGN_OR_RETURN(uint64_t v, common::deserialize<uint64_t>(r));
      return OwnedValue(v);
    }
    case ValueType::kI64: {
      KOVA_ASSIGN_OR_RETURN(int64_t v, common::deserialize<int64_t>(r));
      return OwnedValue(v);
    }
    case ValueType::kF64: {
      KOVA_ASSIGN_OR_RETURN(uint64_t v, common::deserialize<uint64_t>(r));
      return OwnedValue(f64_from_stored(v));
    }
    case ValueType::kBool: {
      KOVA_ASSIGN_OR_RETURN(bool v, common::deserialize<bool>(r));
      return OwnedValue(v);
    }
    case ValueType::kDateTime: {
      KOVA_ASSIGN_OR_RETURN(int64_t v, common::deserialize<int64_t>(r));
      // Version 1 microseconds are scaled to nanoseconds, 1 becoming 1000. Counts beyond about
      // 9.2e15 would not fit in 64 bits after that and are refused instead of wrapping to another
      // date.
      if (version == 1) {
        int64_t nanos;
        if (__builtin_mul_overflow(v, int64_t{1000}, &nanos)) {
          return kovadb::unexpected(corrupted(
              fmt::format("Corrupted value: the date of {} microseconds is out of range", v)));
        }
        v = nanos;
      }
      return OwnedValue(common::DateTime::from_timestamp_nanos(v));
    }
    case ValueType::kFacet: {
      KOVA_ASSIGN_OR_RETURN(std::string s, common::deserialize<std::string>(r));
      return OwnedValue(Facet::from_encoded_string(std::move(s)));
    }
    case ValueType::kBytes: {
      KOVA_ASSIGN_OR_RETURN(uint64_t n, common::read_vint(r));
      // The length is compared while still a uint64_t, before it is used for iterator arithmetic
      // or an allocation. On failure the rest of the span is consumed.
      if (n > r.size()) {
        r = r.subspan(r.size());
        return kovadb::unexpected(DeserializeError(common::fill_buffer_error()));
      }
      std::vector<uint8_t> bytes(r.begin(), r.begin() + static_cast<ptrdiff_t>(n));
      r = r.subspan(static_cast<size_t>(n));
      return OwnedValue(std::move(bytes));
    }
    case ValueType::kIpAddr: {
      if (r.size() < 16) {
        r = r.subspan(r.size());
        return kovadb::unexpected(DeserializeError(common::fill_buffer_error()));
      }
      IpAddrOctets ip;
      std::reverse_copy(r.begin(), r.begin() + 16, ip.begin());
      r = r.subspan(16);
      return OwnedValue(ip);
    }
    case ValueType::kPreTokStr: {
      KOVA_ASSIGN_OR_RETURN(std::string json, common::deserialize<std::string>(r));
      auto parsed = PreTokenizedString::from_json(json);
      if (!parsed) {
        return kovadb::unexpected(DeserializeError(
            common::other_error("Failed to parse string data as PreTokenizedString.")));
      }
      return OwnedValue(std::move(parsed).value());
    }
    case ValueType::kArray: {
      // Checked before the children are read, as each level costs stack and an array level takes
      // as little as two bytes of input. Depths 0 to 255 pass, which allows 256 containers inside
      // one another.
      if (depth >= kMaxStoredNesting) {
        return kovadb::unexpected(corrupted("Corrupted value: containers nest too deeply"));
      }
      // The count is whatever the data says and may be far larger than the data. With a count of
      // 4294967295 and one byte left, one slot is reserved and the loop fails on the second
      // element at the latest.
      KOVA_ASSIGN_OR_RETURN(uint64_t n, common::read_vint(r));
      OwnedValue::Array elements;
      // Every element takes at least one byte.
      elements.reserve(static_cast<size_t>(std::min<uint64_t>(n, r.size())));
      for (uint64_t i = 0; i < n; ++i) {
        KOVA_ASSIGN_OR_RETURN(OwnedValue e, read_value(r, version, depth + 1));
        elements.push_back(std::move(e));
      }
      return OwnedValue(std::move(elements));
    }
    case ValueType::kObject: {
      if (depth >= kMaxStoredNesting) {
        return kovadb::unexpected(corrupted("Corrupted value: containers nest too deeply"));
      }
      KOVA_ASSIGN_OR_RETURN(uint64_t count, common::read_vint(r));
      // An odd count would leave a key without its value. Being even also lets the loop below,
      // which steps by 2, land exactly on the count.
      if (count % 2 != 0) {
        return kovadb::unexpected(corrupted(
            fmt::format("Corrupted value: an object declares {} values, an odd number", count)));
      }
      OwnedValue::Object entries;
      entries.reserve(static_cast<size_t>(std::min<uint64_t>(count / 2, r.size() / 2)));
      for (uint64_t i = 0; i < count; i += 2) {
        KOVA_ASSIGN_OR_RETURN(ValueType key_type, read_type_code(r));
        if (key_type != ValueType::kString) {
          return kovadb::unexpected(
              DeserializeError(DeserializeError::TypeMismatch{ValueType::kString, key_type}));
        }
        KOVA_ASSIGN_OR_RETURN(std::string key, common::deserialize<std::string>(r));
        KOVA_ASSIGN_OR_RETURN(OwnedValue v, read_value(r, version, depth + 1));
        // Entries stay in stored order and repeated keys are kept; nothing is sorted or merged
        // here.
        entries.emplace_back(std::move(key), std::move(v));
      }
      return OwnedValue(std::move(entries));
    }
    case ValueType::kJSONObject: {
      size_t skip = 0;
      while (skip < r.size() &&
             (r[skip] == ' ' || r[skip] == '\t' || r[skip] == '\n' || r[skip] == '\r')) {
        ++skip;
      }
      // The text has no length, so the parser is given all that remains in the span, including any
      // fields that follow, and its position afterwards shows where the object ended.
      common::JsonReader json(common::as_string_view(r.subspan(skip)));
      OwnedValue object;
      const bool ok = json.peek_kind() == common::JsonKind::kObject
                          ? read_owned_value(json, object)
                          : json.fail_invalid_type("a map");
      if (!ok) {
        return kovadb::unexpected(
            DeserializeError(DeserializeError::Custom{json.error().display()}));
      }
      // The parser's offset counts from after the leading blanks, hence the added skip. A blank
      // behind the object must stay, because it can start the next field id: id 32 begins with 20.
      r = r.subspan(skip + json.mark().offset);
      // Re-encoded as an ordinary object and read back, so that it comes out as any stored
      // object does.
      std::vector<uint8_t> encoded;
      KOVA_TRY(BinaryValueSerializer(encoded).serialize_value(Value(object).as_value()));
      Bytes again(encoded);
      KOVA_ASSIGN_OR_RETURN(ValueType t, read_type_code(again));
      return read_payload(again, t, version, depth);
    }
  }
  return kovadb::unexpected(corrupted("unknown value type"));
}

DResult<OwnedValue> read_value(Bytes& r, uint32_t version, int depth) {
  KOVA_ASSIGN_OR_RETURN(ValueType type, read_type_code(r));
  return read_payload(r, type, version, depth);
}

}  // namespace

DResult<OwnedValue> deserialize_owned_value(Bytes& reader, uint32_t store_version) {
  return read_value(reader, store_version, 0);
}

// The span is taken by value, so the caller's own does not move. The count is not compared with
// the size; one that is too large shows up as an error in next_field_value.
DResult<StoredDocumentReader> StoredDocumentReader::from_reader(Bytes reader,
                                                                uint32_t store_version) {
  KOVA_ASSIGN_OR_RETURN(uint64_t count, common::read_vint(reader));
  return StoredDocumentReader(reader, count, store_version);
}

// Has three outcomes: an error, an empty optional at the end, or a pair. A failed read leaves
// position_ as it was although the span may have moved, so an error should end the iteration.
DResult<std::optional<std::pair<FieldId, OwnedValue>>> StoredDocumentReader::next_field_value() {
  if (position_ >= count_) return std::optional<std::pair<FieldId, OwnedValue>>();
  KOVA_ASSIGN_OR_RETURN(uint32_t field, common::deserialize<uint32_t>(reader_));
  KOVA_ASSIGN_OR_RETURN(OwnedValue value, read_value(reader_, store_version_, 0));
  ++position_;
  return std::optional<std::pair<FieldId, OwnedValue>>(
      std::pair<FieldId, OwnedValue>(field, std::move(value)));
}

DResult<CompactDoc> load_stored_document(Bytes bytes, uint32_t store_version) {
  KOVA_ASSIGN_OR_RETURN(StoredDocumentReader reader,
                        StoredDocumentReader::from_reader(bytes, store_version));
  CompactDoc doc;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(auto next, reader.next_field_value());
    if (!next) break;
    // The reader passes ids on at their full 32 bits, so the limit is applied here, before the
    // push: the bytes 00 00 01 00 give 65536.
    if (next->first > 0xFFFF) {
      return kovadb::unexpected(
          corrupted(fmt::format("Corrupted document: field id {} is above 65535", next->first)));
    }
    auto pushed = doc.push_field_value(next->first, next->second);
    if (!pushed) return kovadb::unexpected(corrupted("Corrupted document: " + pushed.error()));
  }
  return doc;
}

}  // namespace brennox::schema::document
