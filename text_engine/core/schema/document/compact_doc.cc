/*
 * Flattens a tree of values into one byte buffer and rebuilds views of it on demand.
 * push_field_value runs add_value, which recurses through containers and sends leaves to
 * add_value_leaf; both append to value_bytes_ and return an address, and the top address becomes
 * an entry in field_value_addrs_. Reading goes the other way: view takes an address and yields a
 * leaf or an iterator over a child list. Text and byte views point into value_bytes_, so a later
 * push that reallocates it leaves them dangling.
 */
#include "text_engine/core/schema/document/compact_doc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/binary.h"

namespace brennox::schema::document {

using common::Bytes;

// Checks the type byte before the VInt, so a lone 255 fails on its type, not on a missing address.
// On success `bytes` has moved past the whole address, so repeated calls can walk a list.
common::IoResult<ValueAddr> read_value_addr(Bytes& bytes) {
  if (bytes.empty()) return kovadb::unexpected(common::fill_buffer_error());
  const uint8_t type_id = bytes[0];
  if (type_id >= kCompactTypeCount) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format("Invalid value type id: {}", type_id)));
  }
  bytes = bytes.subspan(1);
  KOVA_ASSIGN_OR_RETURN(uint64_t val, common::read_vint(bytes));
  return ValueAddr{type_id, static_cast<uint32_t>(val)};
}

CompactDoc::CompactDoc() : CompactDoc(kMaxValueBytes) {}

CompactDoc::CompactDoc(uint64_t max_value_bytes)
    : max_value_bytes_(std::min(max_value_bytes, kMaxValueBytes)) {
  value_bytes_.reserve(1024);
  field_value_addrs_.reserve(4);
}

kovadb::Result<void, std::string> CompactDoc::push_field_value(FieldId field, Value value) {
  if (field > 0xFFFF) {
    return kovadb::unexpected(std::string("support only up to u16::MAX field ids"));
  }
  const size_t before = value_bytes_.size();
  // The limit can only be tested after encoding, because the encoded length of a nested value is
  // not known until its children are written.
  const ValueAddr addr = add_value(value);
  // Positions are 32-bit: once the bytes reach the limit, the addresses written may have
  // wrapped, so the whole value is taken back.
  if (value_bytes_.size() >= max_value_bytes_) {
    value_bytes_.resize(before);
    // Truncating keeps the capacity the refused value made the buffer grow to, so this asks for
    // that memory back.
    value_bytes_.shrink_to_fit();
    return kovadb::unexpected(
        fmt::format("a document holds less than {} bytes of values", max_value_bytes_));
  }
  // The entry goes in last, so a refused value never shows up in size() or iteration. The cast
  // loses nothing because larger ids have already returned.
  field_value_addrs_.push_back(
      FieldValueAddr{static_cast<uint16_t>(field), addr.type_id, addr.val});
  return {};
}

std::optional<CompactDocValue> CompactDoc::get_first(FieldId field) const {
  for (const FieldValueAddr entry : field_value_addrs_) {
    if (entry.field == field) return CompactDocValue(*this, ValueAddr{entry.type_id, entry.val});
  }
  return std::nullopt;
}

uint32_t CompactDoc::write_bytes_into(std::vector<uint8_t>& buffer, Bytes bytes) {
  const auto start = static_cast<uint32_t>(buffer.size());
  common::VInt::serialize_into_vec(bytes.size(), buffer);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return start;
}

void CompactDoc::write_into(std::vector<uint8_t>& buffer, ValueAddr addr) {
  buffer.push_back(addr.type_id);
  common::VInt::serialize_into_vec(addr.val, buffer);
}

ValueAddr CompactDoc::add_value(Value value) {
  ReferenceValue view = value.as_value();
  if (view.is_leaf()) return add_value_leaf(view.leaf());
  // Children append to value_bytes_ while they are encoded, so their addresses are gathered in a
  // separate buffer; otherwise the list would be mixed with child bytes.
  std::vector<uint8_t> list;
  if (view.is_array()) {
    while (auto element = view.array().next()) write_into(list, add_value(*element));
    return ValueAddr{kCompactArray, write_bytes_into(value_bytes_, list)};
  }
  while (auto entry = view.object().next()) {
    // A key is stored as an ordinary string node. In an empty document, an object mapping "k" to
    // an unsigned 7 puts the key at 0, the number at 2 and the list at 10.
    const ValueAddr key{static_cast<uint8_t>(LeafKind::kString),
                        write_bytes_into(value_bytes_, common::as_bytes(entry->first))};
    const ValueAddr val = add_value(entry->second);
    write_into(list, key);
    write_into(list, val);
  }
  return ValueAddr{kCompactObject, write_bytes_into(value_bytes_, list)};
}

ValueAddr CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  // The variant index is the stored type id, so reordering the alternatives of ReferenceValueLeaf
  // would break the numbered cases in view.
  const auto type_id = static_cast<uint8_t>(leaf.index());
  const auto here = static_cast<uint32_t>(value_bytes_.size());
  auto append8 = [&](uint64_t v) {
    uint8_t buf[8];
    std::memcpy(buf, &v, 8);
    value_bytes_.insert(value_bytes_.end(), buf, buf + 8);
    return ValueAddr{type_id, here};
  };
  switch (leaf_kind(leaf)) {
    case LeafKind::kNull:
      return ValueAddr{type_id, 0};
    case LeafKind::kBool:
      return ValueAddr{type_id, std::get<bool>(leaf) ? 1u : 0u};
    case LeafKind::kString:
      return ValueAddr{type_id,
                       write_bytes_into(value_bytes_, common::as_bytes(std::get<1>(leaf)))};
    case LeafKind::kU64:
      return append8(std::get<uint64_t>(leaf));
    case LeafKind::kI64:
      // The cast keeps the two's complement bits: -2 is stored as 0xFFFFFFFFFFFFFFFE and view
      // casts it back.
      return append8(static_cast<uint64_t>(std::get<int64_t>(leaf)));
    case LeafKind::kF64:
      return append8(std::bit_cast<uint64_t>(std::get<double>(leaf)));
    case LeafKind::kDateTime:
      return append8(
          static_cast<uint64_t>(std::get<common::DateTime>(leaf).into_timestamp_nanos()));
    case LeafKind::kFacet: {
      const std::string_view encoded = std::get<FacetStr>(leaf).encoded;
      return ValueAddr{type_id, write_bytes_into(value_bytes_, common::as_bytes(encoded))};
    }
    case LeafKind::kBytes:
      return ValueAddr{type_id,
                       write_bytes_into(value_bytes_, std::get<std::span<const uint8_t>>(leaf))};
    case LeafKind::kIpAddr: {
      const IpAddrOctets& ip = std::get<IpAddrOctets>(leaf);
      // There is no length prefix because the size is fixed at 16; view reverses the octets again.
      value_bytes_.insert(value_bytes_.end(), ip.rbegin(), ip.rend());
      return ValueAddr{type_id, here};
    }
    case LeafKind::kPreTokStr: {
      const std::string json = std::get<PreTokenizedString>(leaf).to_json();
      return ValueAddr{type_id, write_bytes_into(value_bytes_, common::as_bytes(json))};
    }
  }
  KOVA_CHECK(false, "unknown leaf kind");
  return {};
}

Bytes CompactDoc::read_length_prefixed(uint32_t val) const {
  KOVA_CHECK(val < value_bytes_.size(), "value address outside the document");
  Bytes rest = Bytes(value_bytes_).subspan(val);
  auto len = common::read_vint(rest);
  // read_vint has moved `rest` past the prefix, so the length is compared with the payload bytes
  // that are left.
  KOVA_CHECK(len.has_value() && *len <= rest.size(), "broken value in a document");
  return rest.first(static_cast<size_t>(*len));
}

std::string_view CompactDoc::read_text(uint32_t val) const {
  return common::as_string_view(read_length_prefixed(val));
}

ReferenceValue CompactDoc::view(ValueAddr addr) const {
  auto read8 = [&] {
    // Widening first keeps the sum from wrapping: 0xFFFFFFFC + 8 is 4 in 32 bits and could pass
    // the check.
    KOVA_CHECK(uint64_t{addr.val} + 8 <= value_bytes_.size(), "value address outside the document");
    uint64_t v;
    std::memcpy(&v, value_bytes_.data() + addr.val, 8);
    return v;
  };
  switch (addr.type_id) {
    case 0:
      return ReferenceValueLeaf{};
    case 1:
      return ReferenceValueLeaf{read_text(addr.val)};
    case 2:
      return ReferenceValueLeaf{read8()};
    case 3:
      return ReferenceValueLeaf{static_cast<int64_t>(read8())};
    case 4:
      return ReferenceValueLeaf{std::bit_cast<double>(read8())};
    case 5:
      return ReferenceValueLeaf{
          common::DateTime::from_timestamp_nanos(static_cast<int64_t>(read8()))};
    case 6:
      return ReferenceValueLeaf{FacetStr{read_text(addr.val)}};
    case 7:
      return ReferenceValueLeaf{read_length_prefixed(addr.val)};
    case 8: {
      KOVA_CHECK(uint64_t{addr.val} + 16 <= value_bytes_.size(),
                 "value address outside the document");
      IpAddrOctets ip;
      std::reverse_copy(value_bytes_.begin() + addr.val, value_bytes_.begin() + addr.val + 16,
                        ip.begin());
      return ReferenceValueLeaf{ip};
    }
    case 9:
      return ReferenceValueLeaf{addr.val != 0};
    case 10: {
      // Parsing builds a new token list, so this leaf owns its data instead of referring to the
      // buffer, and each call pays for the parse.
      auto parsed = PreTokenizedString::from_json(read_text(addr.val));
      KOVA_CHECK(parsed.has_value(), "broken pre-tokenized text in a document");
      return ReferenceValueLeaf{std::move(parsed).value()};
    }
    case kCompactObject:
      // The list holds only addresses, so the iterator also needs the document to reach the
      // children, which lie earlier in the buffer.
      return ObjectIter::over(*this, read_length_prefixed(addr.val));
    case kCompactArray:
      return ArrayIter::over(*this, read_length_prefixed(addr.val));
    default:
      break;
  }
  KOVA_CHECK(false, "Invalid value type id");
  return ReferenceValueLeaf{};
}

}  // namespace brennox::schema::document
