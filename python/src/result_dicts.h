// The result dicts of the searches, prepared in two steps: everything that needs no Python
// object (every str decoded into the code points CPython stores, numbers read out of the JSON
// values) is done with the interpreter lock released, so that building the dicts under the
// lock only allocates objects and copies bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "python/src/pyutil.h"

namespace kovadb::py {

// A list of result dicts, each {"id": str, <score key>: float, "metadata": dict} and, when
// made with subscores, "keyword_score" and "semantic_score" (float or None). The dicts equal
// what converting each id (invalid UTF-8 replaced) and metadata value (null or an empty object
// read as {}) one by one gives, errors included.
class PreparedResults {
 public:
  PreparedResults() = default;

  // Adds one result (metadata may be null). Needs no interpreter lock; `metadata` is read only
  // during the call.
  void add(std::string_view id, float score, const nlohmann::json* metadata);
  // add() with the two sub-scores of a fused result.
  void add(std::string_view id, float score, const nlohmann::json* metadata,
           std::optional<float> keyword, std::optional<float> semantic);

  // Makes room for n results of a few values each, so that adding them seldom allocates.
  void reserve(size_t n);

  size_t size() const { return results_.size(); }

  // The list of dicts, `score_key` naming the score; null with an exception set on failure.
  // REQUIRES: the interpreter lock is held.
  PyRef build(PyObject* score_key) const;

 private:
  enum class Tag : uint8_t {
    kNone,
    kTrue,
    kFalse,
    kInt,     // bits: an int64
    kUInt,    // bits: a uint64 of at most INT64_MAX
    kFloat,   // bits: a double
    kStr,     // kind (1, 2 or 4 bytes per code point), count code points at bytes_[bits]
    kRawStr,  // count bytes at bytes_[bits] that are not valid UTF-8: decoded with replacement
    kList,    // count items follow
    kDict,    // count key-value pairs follow, each key a kStr or kRawStr
    kDeep,    // nested deeper than converted ahead: the JSON value deep_[bits]
    kUnsupported,
    kNoMetadata,  // a result's metadata that is null or an empty object: a new empty dict
  };
  struct Op {
    Tag tag;
    uint8_t kind = 0;
    uint64_t count = 0;
    uint64_t bits = 0;
  };
  // The keys made in one build, shared by the dicts that use them.
  using SharedKeys = std::vector<std::pair<const Op*, PyRef>>;
  struct Result {
    float score;
    bool subscores;
    std::optional<float> keyword;
    std::optional<float> semantic;
  };

  void add_result(const Result& result, std::string_view id, const nlohmann::json* metadata);
  void add_str(std::string_view text);
  void add_value(const nlohmann::json& value, int depth);
  PyRef build_str(const Op& op) const;
  PyRef build_key(const Op& op, SharedKeys& keys) const;
  PyRef build_value(const Op*& op, SharedKeys& keys) const;

  std::vector<Result> results_;
  // Per result: its id (a kStr or kRawStr), then its metadata (a kDict of 0 pairs when empty),
  // each value before its items.
  std::vector<Op> ops_;
  std::string bytes_;  // the code points and raw bytes of every str
  // Copies of the values nested too deeply to convert ahead, converted under the lock (which
  // bounds their depth as any conversion does).
  std::vector<std::unique_ptr<const nlohmann::json>> deep_;
};

}  // namespace kovadb::py
