/*
 * Turns a text and a maximum edit distance into a table automaton that reads UTF-8 bytes and
 * yields the distance reached. Construction first groups the text's characters into classes, then
 * explores sets of (position, edits) states character by character and spells each character step
 * out as byte transitions. Byte states are numbered when first needed and queued, and run fills
 * their rows until the queue is empty. Evaluation is then one table lookup per byte. The shared
 * builders hold just the settings, so each build call constructs a new automaton.
 */
#include "text_engine/core/query/levenshtein.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "src/common/check.h"

namespace brennox::query {

namespace {

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t utf8_len(uint8_t lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // they yield 0 like the continuation bytes 0x80 to 0xBF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The size of s picks the case, so s must hold exactly one complete sequence; the default case
// takes four bytes. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
uint32_t decode_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  switch (s.size()) {
    case 1:
      return b[0];
    case 2:
      return (uint32_t{b[0]} & 0x1F) << 6 | (b[1] & 0x3F);
    case 3:
      return (uint32_t{b[0]} & 0x0F) << 12 | (uint32_t{b[1]} & 0x3F) << 6 | (b[2] & 0x3F);
    default:
      return (uint32_t{b[0]} & 0x07) << 18 | (uint32_t{b[1]} & 0x3F) << 12 |
             (uint32_t{b[2]} & 0x3F) << 6 | (b[3] & 0x3F);
  }
}

// A state of the character-level automaton: text position i, edits used e, and whether a
// transposition has started (the character after i was read; the one at i is expected).
struct NfaState {
  // Counts characters, not bytes.
  uint32_t i;
  uint8_t e;
  bool t;
  auto operator<=>(const NfaState&) const = default;
};
using NfaSet = std::vector<NfaState>;

constexpr uint32_t kOther = UINT32_MAX;  // the class of characters absent from the text
constexpr uint32_t kEmptySet = UINT32_MAX;

// Good for one run, which moves the finished tables out.
class Construction {
 public:
  Construction(std::string_view text, uint8_t d, bool transposition, bool prefix)
      : d_(d), transposition_(transposition), prefix_(prefix) {
    for (size_t at = 0; at < text.size();) {
      size_t len = utf8_len(static_cast<uint8_t>(text[at]));
      KOVA_CHECK(len != 0 && at + len <= text.size(), "the text of an automaton is not UTF-8");
      std::string enc(text.substr(at, len));
      codes_.push_back(decode_utf8(enc));
      at += len;
    }
    n_ = static_cast<uint32_t>(codes_.size());
    std::vector<uint32_t> distinct = codes_;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Classes are numbered in ascending code point order, and a class is also its index in
    // encodings_. For "abca" the classes are a = 0, b = 1, c = 2, and text_classes_ becomes 0, 1,
    // 2, 0.
    for (uint32_t c : distinct) {
      class_of_[c] = static_cast<uint32_t>(encodings_.size());
      std::string enc;
      append_utf8(c, enc);
      encodings_.push_back(enc);
    }
    for (uint32_t c : codes_) text_classes_.push_back(class_of_[c]);
  }

  LevenshteinDfa run() {
    // State 0: the sink, every byte back to itself.
    transitions_.emplace_back();
    transitions_[0].fill(0);
    distances_.push_back(LevenshteinDistance{false, static_cast<uint8_t>(d_ + 1)});
    // The closure lets leading text characters be deleted before any input: "ab" with distance 1
    // starts as {(0,0), (1,1)}.
    uint32_t initial = char_byte_state(char_state(closure({NfaState{0, 0, false}})));
    while (!pending_.empty()) {
      // Copied out before the pop, because fill queues further states and may reallocate pending_.
      auto [id, key] = pending_.back();
      pending_.pop_back();
      fill(id, key);
    }
    return LevenshteinDfa(std::move(transitions_), std::move(distances_), initial);
  }

 private:
  // A byte state: the start of a character in character state s (kind 0), inside a character
  // some text character begins with (kind 1, bytes so far), or inside a character of the other
  // class with `left` continuation bytes to go before character state s (kind 2).
  struct ByteKey {
    int kind;
    uint32_t s;
    std::string bytes;
    size_t left;
    auto operator<=>(const ByteKey&) const = default;
  };

  static void append_utf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Adds the deletions of text characters, then keeps the fewest edits per (position, mark).
  NfaSet closure(NfaSet set) const {
    // The set grows during the loop, so chains of deletions are followed too, and s is a copy
    // because push_back may move the elements. With distance 2 and three characters, (0,0) adds
    // (1,1) and then (2,2).
    for (size_t k = 0; k < set.size(); ++k) {
      NfaState s = set[k];
      if (!s.t && s.e < d_ && s.i < n_) set.push_back(NfaState{s.i + 1, uint8_t(s.e + 1), false});
    }
    // Puts the fewest edits first within each (position, mark), so the loop below keeps the
    // cheapest entry and drops the rest.
    std::sort(set.begin(), set.end(), [](const NfaState& a, const NfaState& b) {
      return std::tie(a.i, a.t, a.e) < std::tie(b.i, b.t, b.e);
    });
    NfaSet out;
    for (const NfaState& s : set) {
      if (!out.empty() && out.back().i == s.i && out.back().t == s.t) continue;
      out.push_back(s);
    }
    // char_ids_ compares sets element by element, so equal sets need one fixed order to share a
    // state.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Reads one character of class cls in every state at once; an empty result means no match is
  // possible any more. For "ab" with distance 1 and transpositions, reading b marks (0,1), and
  // reading a then completes the swap at (2,1), so "ba" is at distance 1.
  NfaSet step(const NfaSet& set, uint32_t cls) const {
    NfaSet next;
    for (const NfaState& s : set) {
      if (s.t) {
        // The edit was charged when the mark was set, which also required s.i + 1 < n_, so s.i + 2
        // stays within the text.
        if (text_classes_[s.i] == cls) next.push_back(NfaState{s.i + 2, s.e, false});
        continue;
      }
      if (prefix_ && s.i == n_) {
        next.push_back(s);  // a prefix within the distance is matched: the rest is free
        continue;
      }
      if (s.i < n_ && text_classes_[s.i] == cls) next.push_back(NfaState{s.i + 1, s.e, false});
      if (s.e < d_) {
        next.push_back(NfaState{s.i, uint8_t(s.e + 1), false});                    // insertion
        if (s.i < n_) next.push_back(NfaState{s.i + 1, uint8_t(s.e + 1), false});  // substitution
        // With two equal neighbours a swap changes nothing and the plain match costs no edit, so
        // no mark is set.
        if (transposition_ && s.i + 1 < n_ && text_classes_[s.i + 1] == cls &&
            text_classes_[s.i] != cls) {
          next.push_back(NfaState{s.i, uint8_t(s.e + 1), true});
        }
      }
    }
    return closure(std::move(next));
  }

  // Gives equal sets the same number. The empty set gets no entry in the tables, just kEmptySet,
  // which char_byte_state maps to the sink.
  uint32_t char_state(NfaSet set) {
    if (set.empty()) return kEmptySet;
    auto [it, inserted] = char_ids_.emplace(std::move(set), static_cast<uint32_t>(sets_.size()));
    if (inserted) {
      // The parameter was moved into the map, so the copy comes from the key. The four vectors
      // grow together because all are indexed by character state.
      sets_.push_back(it->first);
      next_.emplace_back(encodings_.size() + 1, kUnknown);
      byte_of_char_.push_back(kUnknown);
      skip_of_.push_back({kUnknown, kUnknown, kUnknown});
    }
    return it->second;
  }

  // Memoised per character state, one slot per class (the other class last).
  uint32_t char_next(uint32_t s, uint32_t cls) {
    const size_t slot = cls == kOther ? encodings_.size() : cls;
    if (next_[s][slot] != kUnknown) return next_[s][slot];
    // char_state may grow next_, so the slot is indexed again afterwards instead of being held by
    // reference.
    uint32_t t = char_state(step(sets_[s], cls));
    next_[s][slot] = t;
    return t;
  }

  // The closure has already added trailing deletions, so missing characters are counted: for "ab"
  // with distance 2, the input "a" reaches (1,0) and with it (2,1), giving 1.
  LevenshteinDistance distance_of(uint32_t s) const {
    for (const NfaState& st : sets_[s]) {
      // Sorted by position: the entries at the text's end come last, fewest edits first.
      if (st.i == n_ && !st.t) return LevenshteinDistance{true, st.e};
    }
    return LevenshteinDistance{false, static_cast<uint8_t>(d_ + 1)};
  }

  // The new id is the current size of transitions_, so distances_ must grow in step. The row stays
  // a placeholder until run takes the key from the queue, which lets rows refer to each other in
  // cycles without recursion.
  uint32_t byte_state(ByteKey key) {
    auto [it, inserted] = byte_ids_.emplace(key, static_cast<uint32_t>(transitions_.size()));
    if (inserted) {
      transitions_.emplace_back();
      // Input that stops inside a character is never a match, so only kind 0 takes a distance from
      // its set.
      distances_.push_back(key.kind == 0
                               ? distance_of(key.s)
                               : LevenshteinDistance{false, static_cast<uint8_t>(d_ + 1)});
      pending_.emplace_back(it->second, std::move(key));
    }
    return it->second;
  }

  uint32_t char_byte_state(uint32_t s) {
    // Must come before the lookup, since kEmptySet is no index into byte_of_char_.
    if (s == kEmptySet) return LevenshteinDfa::kSink;
    if (byte_of_char_[s] == kUnknown) byte_of_char_[s] = byte_state(ByteKey{0, s, {}, 0});
    return byte_of_char_[s];
  }

  // The byte state `left` continuation bytes before character state s (1 to 3).
  uint32_t skip_state(uint32_t s, size_t left) {
    // The skipped bytes no longer matter, so all other-class characters leading to s share these
    // states. After the lead byte of a four-byte character, left runs 3, 2, 1 and then s itself
    // begins.
    if (skip_of_[s][left - 1] == kUnknown) {
      const uint32_t id = byte_state(ByteKey{2, s, {}, left});
      skip_of_[s][left - 1] = id;
    }
    return skip_of_[s][left - 1];
  }

  bool some_text_char_starts_with(std::string_view bytes) const {
    for (const std::string& e : encodings_) {
      // Strictly longer, as complete characters are resolved by inside_char before it asks.
      if (e.size() > bytes.size() && e.compare(0, bytes.size(), bytes) == 0) return true;
    }
    return false;
  }

  uint32_t class_of(uint32_t code) const {
    auto it = class_of_.find(code);
    return it == class_of_.end() ? kOther : it->second;
  }

  // The state after the bytes of a partial character in state s.
  uint32_t inside_char(uint32_t s, std::string bytes) {
    size_t total = utf8_len(static_cast<uint8_t>(bytes[0]));
    if (bytes.size() == total) return char_byte_state(char_next(s, class_of(decode_utf8(bytes))));
    if (some_text_char_starts_with(bytes)) return byte_state(ByteKey{1, s, std::move(bytes), 0});
    // No text character can complete these bytes, so the character step is taken early and the
    // remaining bytes are merely counted. For the text "é" (C3 A9), the lead C3 waits in a kind 1
    // state, while C4 steps by the other class at once.
    uint32_t other = char_next(s, kOther);
    if (other == kEmptySet) return LevenshteinDfa::kSink;
    return skip_state(other, total - bytes.size());
  }

  void fill(uint32_t id, const ByteKey& key) {
    // Built locally because the calls below may add states and reallocate transitions_; a
    // reference into it would dangle.
    std::array<uint32_t, 256> row;
    row.fill(LevenshteinDfa::kSink);
    if (key.kind == 0) {
      for (uint32_t b = 0; b < 0x80; ++b) row[b] = char_byte_state(char_next(key.s, class_of(b)));
      for (uint32_t b = 0x80; b < 256; ++b) {
        if (utf8_len(static_cast<uint8_t>(b)) == 0) continue;
        row[b] = inside_char(key.s, std::string(1, static_cast<char>(b)));
      }
    } else {
      // Inside a character only continuation bytes lead on; the other bytes keep the sink.
      for (uint32_t b = 0x80; b < 0xC0; ++b) {
        if (key.kind == 1) {
          row[b] = inside_char(key.s, key.bytes + static_cast<char>(b));
        } else {
          row[b] = key.left == 1 ? char_byte_state(key.s) : skip_state(key.s, key.left - 1);
        }
      }
    }
    transitions_[id] = row;
  }

  uint8_t d_;
  bool transposition_;
  bool prefix_;
  std::vector<uint32_t> codes_;
  uint32_t n_ = 0;
  std::map<uint32_t, uint32_t> class_of_;
  std::vector<std::string> encodings_;
  std::vector<uint32_t> text_classes_;

  std::map<NfaSet, uint32_t> char_ids_;
  std::vector<NfaSet> sets_;
  // Differs from kEmptySet, so a memo slot can record that a step leads nowhere without being
  // computed again.
  static constexpr uint32_t kUnknown = UINT32_MAX - 1;
  std::vector<std::vector<uint32_t>> next_;       // per character state and class
  std::vector<uint32_t> byte_of_char_;            // the byte state of each character state
  std::vector<std::array<uint32_t, 3>> skip_of_;  // inside an other-class character, by bytes left
  std::map<ByteKey, uint32_t> byte_ids_;
  std::vector<std::pair<uint32_t, ByteKey>> pending_;
  std::vector<std::array<uint32_t, 256>> transitions_;
  std::vector<LevenshteinDistance> distances_;
};

}  // namespace

LevenshteinDistance LevenshteinDfa::eval(std::string_view bytes) const {
  uint32_t s = initial_;
  // The cast maps bytes from 0x80 up to 128 to 255 even where char is signed. Empty input returns
  // the distance of the initial state.
  for (char c : bytes) s = transition(s, static_cast<uint8_t>(c));
  return distance(s);
}

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(uint8_t max_distance,
                                                         bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  // Accepts 0 to 3, one more than the shared builders below offer.
  KOVA_CHECK(max_distance < 4, "Levenshtein automata support distances below 4");
}

LevenshteinDfa LevenshteinAutomatonBuilder::build(std::string_view text, bool prefix) const {
  return Construction(text, max_distance_, transposition_cost_one_, prefix).run();
}

// The check on distance guards the array indexes. Each combination has its own flag, so concurrent
// first calls construct its builder once, and the returned reference stays valid because the slots
// are static and are not assigned again.
const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance,
                                                       bool transposition_cost_one) {
  KOVA_CHECK(distance < 3, "no Levenshtein builder for this distance");
  static std::once_flag flags[3][2];
  static std::optional<LevenshteinAutomatonBuilder> builders[3][2];
  const size_t t = transposition_cost_one ? 1 : 0;
  std::call_once(flags[distance][t],
                 [&] { builders[distance][t].emplace(distance, transposition_cost_one); });
  return *builders[distance][t];
}

}  // namespace brennox::query
