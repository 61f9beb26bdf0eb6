// The byte form of the metadata index: writing it in pieces and reading it from untrusted bytes.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/kova/errors.h"
#include "src/kova/metadata.h"
#include "src/kova/metadata_impl.h"
#include "src/kova/utf8.h"

namespace kovadb::kova {
namespace {

// Error texts of the byte form (the short-read text is shared, see errors.h).
constexpr char kExceedsU32Format[] = "{} exceeds u32::MAX: {}";
constexpr char kTooLargeFormat[] = "{} too large: {} > {}";
constexpr char kUnknownTagFormat[] = "Unknown field index type: {}";
constexpr char kBadBitmapMessage[] = "invalid Roaring bitmap";

// Limits of the reader on announced counts and lengths.
constexpr uint32_t kMaxFieldCount = 10000;
constexpr uint32_t kMaxNameBytes = 65536;
constexpr uint32_t kMaxTermCount = 100000000;
constexpr uint32_t kMaxTermBytes = 65536;
constexpr uint32_t kMaxBitmapBytes = 16777216;
constexpr uint32_t kMaxEntryCount = 100000000;
constexpr uint32_t kMaxCommonValueCount = 100000000;
// Room reserved up front for terms, entries and common values, whatever the bytes announce.
constexpr size_t kMaxReserve = 1024;
// A stored entry: f64 value, u32 slot.
constexpr size_t kEntryBytes = 12;

// Appends a count or length as u32, refusing values that do not fit.
Result<void, IoError> put_u32(std::vector<uint8_t>& out, const char* label, size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    return unexpected(invalid_data(fmt::format(kExceedsU32Format, label, value)));
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(value));
  return {};
}

// Bounds-checked reads of the byte form with its fixed error texts.
class Input {
 public:
  explicit Input(ByteSpan bytes) : r_(bytes) {}

  size_t remaining() const { return r_.remaining(); }

  template <typename T>
  Result<T, IoError> fixed() {
    auto v = r_.read_le<T>();
    if (!v.has_value()) return unexpected(eof());
    return *v;
  }

  // A u32 count or length, refused above `limit`.
  Result<uint32_t, IoError> limited(const char* label, uint32_t limit) {
    KOVA_ASSIGN_OR_RETURN(uint32_t v, fixed<uint32_t>());
    if (v > limit) return unexpected(invalid_data(fmt::format(kTooLargeFormat, label, v, limit)));
    return v;
  }

  // A UTF-8 text, viewed in the bytes read.
  Result<std::string_view, IoError> text(uint32_t length) {
    auto bytes = r_.read_bytes(length);
    if (!bytes.has_value()) return unexpected(eof());
    if (auto err = utf8_error(*bytes)) return unexpected(invalid_data(*err));
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  Result<SlotSet, IoError> bitmap(uint32_t length) {
    auto bytes = r_.read_bytes(length);
    if (!bytes.has_value()) return unexpected(eof());
    auto set = SlotSet::deserialize_portable(*bytes);
    if (!set.has_value()) return unexpected(invalid_data(kBadBitmapMessage));
    return std::move(*set);
  }

 private:
  static IoError eof() { return short_read(); }
  ByteReader r_;
};

}  // namespace

Result<std::vector<uint8_t>, IoError> MetadataIndex::to_bytes(MetadataOf records) const {
  std::vector<uint8_t> all;
  KOVA_TRY(write_to([&](ByteSpan piece) { all.insert(all.end(), piece.begin(), piece.end()); },
                    records));
  return all;
}

namespace {

// Where the byte form goes: pieces handed to a sink (about kPieceBytes each), or only counted.
class IndexOut {
 public:
  explicit IndexOut(std::optional<FunctionRef<void(ByteSpan)>> sink) : sink_(sink) {
    if (sink_) out_.reserve(MetadataIndex::kPieceBytes + 64);
  }

  Result<void, IoError> u32(const char* label, size_t value) {
    if (!sink_) {
      if (value > std::numeric_limits<uint32_t>::max())
        return unexpected(invalid_data(fmt::format(kExceedsU32Format, label, value)));
      size_ += 4;
      return {};
    }
    return put_u32(out_, label, value);
  }
  void bytes(const void* data, size_t n) {
    size_ += n;
    if (sink_) append_bytes(out_, data, n);
  }
  void byte(uint8_t b) { bytes(&b, 1); }
  template <typename T>
  void le(T value) {
    size_ += sizeof(T);
    if (sink_) append_le<T>(out_, value);
  }
  Result<void, IoError> bitmap(const char* label, const SlotSet& set) {
    const size_t n = set.portable_size();
    KOVA_TRY(u32(label, n));
    size_ += n;
    if (sink_) set.serialize_portable_into(out_);
    return {};
  }
  // The bitmap of a compact set: counting a single slot's needs no set made for it (its
  // portable form has the same size whatever the slot).
  Result<void, IoError> bitmap(const char* label, const CompactSlots& slots) {
    if (sink_ || slots.more) return bitmap(label, slots.to_set());
    static const size_t one_slot = SlotSet::range(0, 1).portable_size();
    KOVA_TRY(u32(label, one_slot));
    size_ += one_slot;
    return {};
  }
  // Hands the buffer on once it holds a piece.
  void spill(bool last = false) {
    if (!sink_ || out_.empty() || (!last && out_.size() < MetadataIndex::kPieceBytes)) return;
    (*sink_)(out_);
    out_.clear();
  }
  uint64_t size() const { return size_; }

 private:
  std::optional<FunctionRef<void(ByteSpan)>> sink_;
  std::vector<uint8_t> out_;
  uint64_t size_ = 0;
};

}  // namespace

Result<void, IoError> MetadataIndex::write_to(FunctionRef<void(ByteSpan)> sink,
                                              MetadataOf records) const {
  IndexOut out(sink);
  return write_form(out, records);
}

Result<uint64_t, IoError> MetadataIndex::byte_size(MetadataOf records) const {
  IndexOut out(std::nullopt);
  KOVA_TRY(write_form(out, records));
  return out.size();
}

template <typename Out>
Result<void, IoError> MetadataIndex::write_form(Out& out, MetadataOf records) const {
  KOVA_TRY(out.u32("field count", field_count()));
  if (impl_) {
    for (const auto& [name, f] : impl_->fields) {
      KOVA_TRY(out.u32("field name", name.size()));
      out.bytes(name.data(), name.size());
      out.byte(static_cast<uint8_t>(f.kind()));
      if (const auto* k = f.keyword()) {
        if (!k->impl_) {
          KOVA_TRY(out.u32("term count", 0));
          continue;
        }
        const KeywordField::Impl& terms = *k->impl_;
        // A long term none of whose slots holds its text any more is left out, as indexing the
        // records again would leave it.
        size_t long_terms = 0;
        for (const auto& [hash, entry] : terms.long_terms) {
          entry.for_each([&](const CompactSlots& t) {
            long_terms += terms.text_of(t, records) ? 1 : 0;
            return true;
          });
        }
        KOVA_TRY(out.u32("term count", terms.terms.size() + long_terms));
        auto put_term = [&](std::string_view term, const auto& slots) -> Result<void, IoError> {
          KOVA_TRY(out.u32("term length", term.size()));
          out.bytes(term.data(), term.size());
          KOVA_TRY(out.bitmap("bitmap length", slots));
          out.spill();
          return {};
        };
        for (const auto& [term, slots] : terms.terms) KOVA_TRY(put_term(term, slots));
        for (const auto& [hash, entry] : terms.long_terms) {
          Result<void, IoError> put;
          entry.for_each([&](const CompactSlots& t) {
            std::optional<std::string_view> text = terms.text_of(t, records);
            if (text.has_value()) put = put_term(*text, t);
            return put.has_value();
          });
          KOVA_TRY(std::move(put));
        }
      } else if (const auto* b = f.boolean()) {
        KOVA_TRY(out.bitmap("true bitmap", b->true_bitmap_));
        KOVA_TRY(out.bitmap("false bitmap", b->false_bitmap_));
      } else if (const auto* n = f.numeric()) {
        KOVA_TRY(out.u32("entries count", n->entry_count()));
        if (n->impl_) {
          for (const NumericEntry& e : n->impl_->entries) {
            out.template le<double>(e.value());
            out.template le<uint32_t>(e.slot);
            out.spill();
          }
        }
        KOVA_TRY(out.u32("common values", n->common_value_count()));
        if (n->impl_) {
          for (const auto& [key, slots] : n->impl_->common) {
            out.template le<int64_t>(key);
            KOVA_TRY(out.bitmap("bitmap length", slots));
            out.spill();
          }
        }
      }
      out.spill();
    }
  }
  out.spill(/*last=*/true);
  return {};
}

Result<MetadataIndex, IoError> MetadataIndex::from_bytes(ByteSpan bytes) {
  Input in(bytes);
  KOVA_ASSIGN_OR_RETURN(uint32_t field_count, in.limited("field count", kMaxFieldCount));
  MetadataIndex index;
  index.impl_->fields.reserve(field_count);
  for (uint32_t i = 0; i < field_count; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint32_t name_length, in.limited("field name length", kMaxNameBytes));
    KOVA_ASSIGN_OR_RETURN(std::string_view name_bytes, in.text(name_length));
    std::string name(name_bytes);
    KOVA_ASSIGN_OR_RETURN(uint8_t tag, in.fixed<uint8_t>());
    switch (tag) {
      case static_cast<uint8_t>(FieldKind::kKeyword): {
        FieldIndex f(FieldKind::kKeyword);
        auto& impl = *std::get<KeywordField>(f.v_).impl_;
        KOVA_ASSIGN_OR_RETURN(uint32_t count, in.limited("term count", kMaxTermCount));
        impl.terms.reserve(std::min<size_t>(count, kMaxReserve));
        // The long terms read so far by hash, as views of the bytes, so that a term given twice
        // keeps its last slots as a short one does.
        absl::flat_hash_map<uint64_t, absl::InlinedVector<std::string_view, 1>> long_seen;
        for (uint32_t t = 0; t < count; ++t) {
          KOVA_ASSIGN_OR_RETURN(uint32_t term_length, in.limited("term length", kMaxTermBytes));
          KOVA_ASSIGN_OR_RETURN(std::string_view term, in.text(term_length));
          KOVA_ASSIGN_OR_RETURN(uint32_t bitmap_length,
                                in.limited("bitmap length", kMaxBitmapBytes));
          KOVA_ASSIGN_OR_RETURN(SlotSet slots, in.bitmap(bitmap_length));
          if (term.size() < KeywordField::kLongTermBytes) {
            impl.terms.insert_or_assign(std::string(term), std::move(slots));
            continue;
          }
          const uint64_t hash = long_term_hash(term);
          auto& seen = long_seen[hash];
          CompactSlots held(std::move(slots));
          auto [entry, added] = impl.long_terms.try_emplace(hash, held.first);
          LongEntry::Bucket& bucket = entry->second.bucket();
          auto at = std::find(seen.begin(), seen.end(), term);
          if (added) {
            bucket.front() = std::move(held);
            seen.push_back(term);
          } else if (at != seen.end()) {
            bucket[static_cast<size_t>(at - seen.begin())] = std::move(held);
          } else {
            seen.push_back(term);
            bucket.push_back(std::move(held));
          }
          entry->second.settle();
        }
        impl.rebuild_slot_terms();
        impl.count_long_terms();
        Impl::name_keyword(name, f);
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kBoolean): {
        FieldIndex f(FieldKind::kBoolean);
        auto& b = std::get<BooleanField>(f.v_);
        KOVA_ASSIGN_OR_RETURN(uint32_t true_length, in.limited("true bitmap", kMaxBitmapBytes));
        KOVA_ASSIGN_OR_RETURN(b.true_bitmap_, in.bitmap(true_length));
        KOVA_ASSIGN_OR_RETURN(uint32_t false_length, in.limited("false bitmap", kMaxBitmapBytes));
        KOVA_ASSIGN_OR_RETURN(b.false_bitmap_, in.bitmap(false_length));
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kNumeric): {
        FieldIndex f(FieldKind::kNumeric);
        auto& impl = *std::get<NumericField>(f.v_).impl_;
        KOVA_ASSIGN_OR_RETURN(uint32_t count, in.limited("entries count", kMaxEntryCount));
        // Entries have a fixed size: fail before reading when the bytes cannot hold them.
        if (static_cast<uint64_t>(count) * kEntryBytes > in.remaining()) {
          return unexpected(short_read());
        }
        std::vector<NumericEntry> entries;
        entries.reserve(std::min<size_t>(count, kMaxReserve));
        for (uint32_t e = 0; e < count; ++e) {
          KOVA_ASSIGN_OR_RETURN(double value, in.fixed<double>());
          KOVA_ASSIGN_OR_RETURN(uint32_t slot, in.fixed<uint32_t>());
          entries.push_back(NumericEntry::of(value, slot));
        }
        // Written entries are already in order; sorting keeps range lookups exact even for
        // bytes that are not.
        if (!std::is_sorted(entries.begin(), entries.end(), NumericEntryLess())) {
          std::stable_sort(entries.begin(), entries.end(), NumericEntryLess());
        }
        impl.entries.insert(entries.begin(), entries.end());
        KOVA_ASSIGN_OR_RETURN(uint32_t common_count,
                              in.limited("common values count", kMaxCommonValueCount));
        impl.common.reserve(std::min<size_t>(common_count, kMaxReserve));
        for (uint32_t c = 0; c < common_count; ++c) {
          KOVA_ASSIGN_OR_RETURN(int64_t key, in.fixed<int64_t>());
          KOVA_ASSIGN_OR_RETURN(uint32_t bitmap_length,
                                in.limited("bitmap length", kMaxBitmapBytes));
          KOVA_ASSIGN_OR_RETURN(SlotSet slots, in.bitmap(bitmap_length));
          impl.common.insert_or_assign(key, CompactSlots(std::move(slots)));
        }
        impl.rebuild_reverse_maps();
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      default:
        return unexpected(invalid_data(fmt::format(kUnknownTagFormat, tag)));
    }
  }
  // Bytes after the last field are ignored.
  return index;
}

}  // namespace kovadb::kova
