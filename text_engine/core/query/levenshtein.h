// Levenshtein automata: deterministic automata over the UTF-8 bytes of a term that accept the
// terms within a small edit distance of a text (or, in prefix mode, the terms that begin with a
// string within that distance). Edits are insertions, deletions and substitutions of Unicode
// characters and, when asked, exchanges of two adjacent characters at cost one.
//
// Construction: a character-level automaton whose states are sets of (text position, edits
// used) pairs, plus "transposition started" states, is determinised over the text's distinct
// characters and one class for every other character, and compiled to a byte automaton that
// walks the UTF-8 form of each character. State 0 is the sink: nothing from it matches.
//
// Thread safety: builders and automata are immutable once made and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace brennox::query {

// The distance of the bytes read so far: exactly `value` edits, or more than the automaton's
// largest distance (`value` being that distance plus one).
struct LevenshteinDistance {
  bool exact = false;
  uint8_t value = 0;
  bool operator==(const LevenshteinDistance&) const = default;
};

class LevenshteinDfa {
 public:
  static constexpr uint32_t kSink = 0;

  LevenshteinDfa(std::vector<std::array<uint32_t, 256>> transitions,
                 std::vector<LevenshteinDistance> distances, uint32_t initial)
      : transitions_(std::move(transitions)), distances_(std::move(distances)), initial_(initial) {}

  uint32_t initial_state() const { return initial_; }
  uint32_t transition(uint32_t state, uint8_t byte) const { return transitions_[state][byte]; }
  LevenshteinDistance distance(uint32_t state) const { return distances_[state]; }
  uint32_t num_states() const { return static_cast<uint32_t>(transitions_.size()); }

  // Runs the automaton over the bytes; the final state's distance.
  LevenshteinDistance eval(std::string_view bytes) const;

 private:
  std::vector<std::array<uint32_t, 256>> transitions_;
  std::vector<LevenshteinDistance> distances_;
  uint32_t initial_ = 0;
};

class LevenshteinAutomatonBuilder {
 public:
  // REQUIRES: max_distance < 4.
  LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one);

  // REQUIRES: `text` is valid UTF-8.
  LevenshteinDfa build_dfa(std::string_view text) const { return build(text, false); }
  LevenshteinDfa build_prefix_dfa(std::string_view text) const { return build(text, true); }

  uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;

  uint8_t max_distance_;
  bool transposition_cost_one_;
};

// The process-wide builder for a distance (0 to 2) and transposition setting, made on first use
// (concurrent first users wait for it) and kept until the process ends.
// REQUIRES: distance < 3.
const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance,
                                                       bool transposition_cost_one);

}  // namespace brennox::query
