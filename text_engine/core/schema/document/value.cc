/*
 * Lets owned trees and compact documents be read through one interface, and builds owned trees
 * from JSON. Value::as_value yields a leaf or an iterator, and the iterators hand out further
 * Values, so a consumer descends step by step and each level is looked up when reached. Views
 * point into the tree, document or text behind them, which has to stay alive and unchanged while
 * they are in use. In the other direction read_owned_value recurses over a JSON reader and hands
 * strings that may be timestamps to parse_rfc3339.
 */
#include "text_engine/core/schema/document/value.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>

#include "src/common/check.h"
#include "text_engine/common/debug.h"
#include "text_engine/core/schema/document/compact_doc.h"

namespace brennox::schema::document {

namespace {

using common::Overloaded;

// Strings, facets and byte strings become views into value, so it must outlive the result; numbers
// and other small leaves are copied.
ReferenceValue view_owned(const OwnedValue& value) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) -> ReferenceValue { return ReferenceValueLeaf{}; },
          [](const std::string& s) -> ReferenceValue {
            return ReferenceValueLeaf{std::string_view(s)};
          },
          [](const PreTokenizedString& p) -> ReferenceValue { return ReferenceValueLeaf{p}; },
          [](uint64_t v) -> ReferenceValue { return ReferenceValueLeaf{v}; },
          [](int64_t v) -> ReferenceValue { return ReferenceValueLeaf{v}; },
          [](double v) -> ReferenceValue { return ReferenceValueLeaf{v}; },
          [](bool v) -> ReferenceValue { return ReferenceValueLeaf{v}; },
          [](common::DateTime v) -> ReferenceValue { return ReferenceValueLeaf{v}; },
          [](const Facet& f) -> ReferenceValue {
            return ReferenceValueLeaf{FacetStr{f.encoded_str()}};
          },
          [](const std::vector<uint8_t>& b) -> ReferenceValue {
            return ReferenceValueLeaf{std::span<const uint8_t>(b)};
          },
          [](const OwnedValue::Array& a) -> ReferenceValue { return ArrayIter::over(a); },
          [](const OwnedValue::Object& o) -> ReferenceValue { return ObjectIter::over(o); },
          [](const IpAddrOctets& ip) -> ReferenceValue { return ReferenceValueLeaf{ip}; },
      },
      value.storage());
}

}  // namespace

ReferenceValue Value::as_value() const {
  switch (kind_) {
    case Kind::kOwned:
      return view_owned(*owned_);
    case Kind::kCompact:
      return doc_->view(addr_);
    case Kind::kText:
      break;
  }
  return ReferenceValueLeaf{text_};
}

std::optional<std::string_view> Value::as_str() const {
  switch (kind_) {
    case Kind::kOwned:
      if (const auto* s = owned_->get_if<std::string>()) return std::string_view(*s);
      return std::nullopt;
    case Kind::kCompact:
      if (addr_.type_id == static_cast<uint8_t>(LeafKind::kString)) {
        return doc_->read_text(addr_.val);
      }
      return std::nullopt;
    case Kind::kText:
      break;
  }
  return text_;
}

ArrayIter ArrayIter::over(std::span<const OwnedValue> elements) {
  ArrayIter it;
  it.owned_ = elements;
  return it;
}

ArrayIter ArrayIter::over(const CompactDoc& doc, std::span<const uint8_t> list) {
  ArrayIter it;
  it.doc_ = &doc;
  it.list_ = list;
  return it;
}

// doc_ tells the two sources apart: null means owned elements, otherwise list_ holds encoded
// addresses to be looked up in doc_. Either way the front is dropped on each call, so an iterator
// can be walked once.
std::optional<Value> ArrayIter::next() {
  if (doc_ == nullptr) {
    if (owned_.empty()) return std::nullopt;
    const OwnedValue& v = owned_.front();
    owned_ = owned_.subspan(1);
    return Value(v);
  }
  if (list_.empty()) return std::nullopt;
  auto addr = read_value_addr(list_);
  if (!addr) {
    // After an unreadable address the place of the next one is unknown, so the list is emptied and
    // later calls also report the end.
    list_ = {};
    return std::nullopt;
  }
  return Value(*doc_, *addr);
}

ObjectIter ObjectIter::over(std::span<const std::pair<std::string, OwnedValue>> entries) {
  ObjectIter it;
  it.owned_ = entries;
  return it;
}

ObjectIter ObjectIter::over(const CompactDoc& doc, std::span<const uint8_t> list) {
  ObjectIter it;
  it.doc_ = &doc;
  it.list_ = list;
  return it;
}

std::optional<std::pair<std::string_view, Value>> ObjectIter::next() {
  if (doc_ == nullptr) {
    if (owned_.empty()) return std::nullopt;
    const auto& entry = owned_.front();
    owned_ = owned_.subspan(1);
    return std::pair<std::string_view, Value>(entry.first, Value(entry.second));
  }
  // Addresses alternate between key and value. An empty list fails this read and so ends the
  // iteration; a key with no readable value after it is dropped.
  auto key = read_value_addr(list_);
  if (!key) {
    list_ = {};
    return std::nullopt;
  }
  auto value = read_value_addr(list_);
  if (!value) {
    list_ = {};
    return std::nullopt;
  }
  return std::pair<std::string_view, Value>(doc_->read_text(key->val), Value(*doc_, *value));
}

// Types must match first, so int64 1 and uint64 1 differ, and the dereference below can't meet a
// null. Doubles are compared by bits: 0.0 and -0.0 differ, and a NaN equals one with the same
// bits. Arrays and objects compare their elements through this operator, so the rule holds at
// every depth.
bool OwnedValue::operator==(const OwnedValue& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (const double* d = get_if<double>()) {
    return std::bit_cast<uint64_t>(*d) == std::bit_cast<uint64_t>(*other.get_if<double>());
  }
  return v_ == other.v_;
}

// ---- JSON ----

namespace {

bool read_number(common::JsonReader& reader, OwnedValue& out) {
  return reader.read_untagged(
      "number", {[&] {
                   uint64_t u = 0;
                   if (!reader.read_u64(u)) return false;
                   // Integers that fit go to int64_t whatever their sign, so 1 and -1 get the same
                   // type. From 9223372036854775808 up uint64_t is used.
                   if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                     out = static_cast<int64_t>(u);
                   } else {
                     out = u;
                   }
                   return true;
                 },
                 [&] {
                   int64_t i = 0;
                   if (!reader.read_i64(i)) return false;
                   out = i;
                   return true;
                 },
                 [&] {
                   double d = 0;
                   if (!reader.read_f64(d)) return false;
                   out = d;
                   return true;
                 }});
}

}  // namespace

bool read_owned_value(common::JsonReader& reader, OwnedValue& out) {
  switch (reader.peek_kind()) {
    case common::JsonKind::kNull:
      reader.take_null();
      out = OwnedValue();
      return true;
    case common::JsonKind::kBool: {
      bool b = false;
      if (!reader.read_bool(b)) return false;
      out = b;
      return true;
    }
    case common::JsonKind::kNumber:
      return read_number(reader, out);
    case common::JsonKind::kString: {
      std::string s;
      if (!reader.read_string(s)) return false;
      // A timestamp has to start with a digit, so this test spares other strings the parse without
      // changing any result. A string that doesn't parse stays text.
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (auto date = parse_rfc3339(s)) {
          out = *date;
          return true;
        }
      }
      out = std::move(s);
      return true;
    }
    case common::JsonKind::kArray: {
      // Built in a local and moved to out once complete, so a failure halfway leaves no partial
      // array there. The reference from emplace_back stays valid during the recursion, which grows
      // other vectors.
      OwnedValue::Array elements;
      if (!reader.read_seq("any valid JSON value",
                           [&] { return read_owned_value(reader, elements.emplace_back()); })) {
        return false;
      }
      out = std::move(elements);
      return true;
    }
    case common::JsonKind::kObject: {
      OwnedValue::Object entries;
      if (!reader.read_map("any valid JSON value", [&](std::string_view key) {
            auto& entry = entries.emplace_back(std::string(key), OwnedValue());
            return read_owned_value(reader, entry.second);
          })) {
        return false;
      }
      // Ascending key bytes; of equal keys the last one read stays.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      OwnedValue::Object unique;
      unique.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        // Equal keys are adjacent after the sort and still in reading order, so each is skipped
        // while the next has the same key. b:1, a:2, b:-1 sorts to a:2, b:1, b:-1 and leaves a:2,
        // b:-1.
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        unique.push_back(std::move(entries[i]));
      }
      out = std::move(unique);
      return true;
    }
    default:
      return reader.fail_invalid_type("any valid JSON value");
  }
}

kovadb::Result<OwnedValue, common::JsonError> OwnedValue::from_json(std::string_view text) {
  return common::read_json<OwnedValue>(text, read_owned_value);
}

// ---- RFC 3339 ----

namespace {

// A forward-only scanner. A method that fails moves nothing and leaves its output alone, so the
// caller can try another token, as take_either does.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Exactly `n` ASCII digits.
  bool digits(size_t n, unsigned& out) {
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  bool peek_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<common::DateTime> parse_rfc3339(std::string_view text) {
  // date-time = full-date ("T" / "t") partial-time time-offset
  Cursor c(text);
  unsigned year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day)) {
    return std::nullopt;
  }
  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year(static_cast<int>(year)), chrono::month(month),
                                    chrono::day(day)};
  // year_month_day accepts a month 13 or a February 30 without complaint; ok() finds them. It has
  // to pass before the conversion to days below.
  if (!date.ok()) return std::nullopt;
  if (!c.take_either('T', 't') || !c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) ||
      !c.take(':') || !c.digits(2, second)) {
    return std::nullopt;
  }
  // Leap seconds (second 60) cannot be represented and are refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.peek_digit()) return std::nullopt;
    unsigned digit;
    int count = 0;
    while (c.peek_digit()) {
      c.digits(1, digit);
      // Nine digits are at most 999999999, which fits in 32 bits. ".5" gives 5 after one digit and
      // is then padded with eight zeros to 500000000.
      if (count < 9) nanos = nanos * 10 + digit;
      ++count;
    }
    for (; count < 9; ++count) nanos *= 10;  // digits beyond the ninth are dropped
  }
  int64_t offset_seconds = 0;
  if (!c.take_either('Z', 'z')) {
    int sign;
    if (c.take('+')) {
      sign = 1;
    } else if (c.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    unsigned oh, om;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 02:00:00+02:00
    // becomes 00:00:00 UTC.
    offset_seconds = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  const int64_t days = chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds =
      days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + int64_t{second} - offset_seconds;
  // Before the epoch the whole seconds alone may lie below the range while the instant does
  // not: count from the next second back.
  const bool borrow = seconds < 0 && nanos > 0;
  int64_t total;
  // With -1 second and 500000000 nanos, borrow gives 0 + (500000000 - 1000000000) = -500000000.
  // The lowest instant lies near -9223372036.85 seconds: its whole second -9223372037 would
  // overflow when multiplied, -9223372036 does not. Instants that still do not fit, such as those
  // in year 9999, give nothing.
  if (__builtin_mul_overflow(seconds + (borrow ? 1 : 0), int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, borrow ? int64_t{nanos} - 1'000'000'000 : int64_t{nanos},
                             &total)) {
    return std::nullopt;
  }
  return common::DateTime::from_timestamp_nanos(total);
}

}  // namespace brennox::schema::document
