// search_text and search_hybrid on the handle. Both run with the interpreter lock released: a
// commit of queued texts under the exclusive store lock when one is due, then the search under
// a shared hold, which prepares the result dictionaries; they are built after the store lock is
// released and the interpreter lock taken back.
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/src/convert.h"
#include "python/src/database_methods.h"
#include "python/src/filter_dict.h"
#include "python/src/result_dicts.h"
#include "python/src/search.h"

namespace kovadb::py {
namespace {

// An f32 in the shortest decimal form that reads back as the same value, without exponent.
std::string plain_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Expand d.ddde±x into plain digits.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  const size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    int_len = static_cast<int>(dot);
  }
  int point = int_len + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

// The results of either search as dicts to build: one per hit, keys "id", "score", "metadata"
// and, with sub-scores, "keyword_score" and "semantic_score" (None for a side that did not list
// the id).
PreparedResults prepare(const std::vector<store::HybridHit>& hits) {
  PreparedResults out;
  out.reserve(hits.size());
  for (const store::HybridHit& h : hits) out.add(h.id, h.score, h.metadata.get());
  return out;
}

PreparedResults prepare(const std::vector<store::HybridSubscoreHit>& hits) {
  PreparedResults out;
  out.reserve(hits.size());
  for (const auto& [h, metadata] : hits) {
    out.add(h.id, h.score, metadata.get(), h.keyword_score, h.semantic_score);
  }
  return out;
}

CallResult results_to_py(const Result<PreparedResults, CoreError>& results) {
  static PyObject* kScore = interned("score");
  if (!results) return convert_error(results.error());
  return results->build(kScore);
}

// Runs `search(store)` under a shared hold of the store lock once no text waits for a commit:
// when some does, the exclusive hold commits it first (a failed commit is kept by the store,
// and the search reads the last commit) and the search follows under a new shared hold, which
// sees that commit or a later one. A commit that a deletion makes with readers let in is
// waited for, without any hold, and then the search looks again. Concurrent searches thus
// share the store and the text index. REQUIRES: the interpreter lock is not held.
template <typename Search>
auto search_committed(StoreCell& cell, Search&& search) {
  while (true) {
    std::shared_ptr<store::TextCommitBeside> committing;
    {
      SharedHold lock(cell);
      const store::VectorStore& store = store_of(cell);
      if (!store.text_commit_pending()) return search(store);
      committing = store.text_commit_beside_readers();
    }
    if (committing == nullptr) break;
    committing->wait();
  }
  {
    // The store may have been closed (and replaced) in between: its replacement has nothing
    // to commit.
    ExclusiveHold lock(cell);
    store_of(cell).commit_text_index_for_search();
  }
  SharedHold lock(cell);
  return search(std::as_const(store_of(cell)));
}

}  // namespace

CallResult m_search_text(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"search_text", {"query", "k"}, 2};
  PyObject* a[2];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  const std::optional<std::string_view> query = str_argument(a[0], "query");
  if (!query) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[1], "k", &k)) return CallResult::pending();
  if (k == 0) return PyError{PyExc_ValueError, "k must be greater than 0"};
  StoreCell& cell = *self->state->inner;
  Result<PreparedResults, CoreError> results = PreparedResults{};
  {
    GilRelease unlocked;
    results = search_committed(
        cell, [&](const store::VectorStore& store) -> Result<PreparedResults, CoreError> {
          KOVA_ASSIGN_OR_RETURN(std::vector<store::HybridHit> hits, store.search_text(*query, k));
          return prepare(hits);
        });
  }
  return results_to_py(results);
}

CallResult m_search_hybrid(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{
      "search_hybrid",
      {"query_vector", "query_text", "k", "filter", "alpha", "rrf_k", "subscores"},
      3};
  PyObject* a[7];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  const std::optional<std::string_view> query_text = str_argument(a[1], "query_text");
  if (!query_text) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[2], "k", &k)) return CallResult::pending();
  PyObject* filter = nullptr;
  if (!optional_dict(a[3], "filter", &filter)) return CallResult::pending();
  std::optional<float> alpha;
  if (given(a[4])) {
    double d = PyFloat_AsDouble(a[4]);
    if (d == -1.0 && PyErr_Occurred()) return prefix_type_error("alpha"), CallResult::pending();
    alpha = static_cast<float>(d);
  }
  std::optional<uint64_t> rrf_k;
  if (!optional_usize(a[5], "rrf_k", &rrf_k)) return CallResult::pending();
  bool subscores = false;
  if (given(a[6])) {
    if (!PyBool_Check(a[6]) && !is_numpy_bool(a[6])) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'subscores': '%s' object cannot be converted to "
                   "'bool'",
                   Py_TYPE(a[6])->tp_name);
      return CallResult::pending();
    }
    const int truth = PyObject_IsTrue(a[6]);
    if (truth < 0) return CallResult::pending();
    subscores = truth == 1;
  }

  if (k == 0) return PyError{PyExc_ValueError, "k must be greater than 0"};
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    return PyError{PyExc_ValueError,
                   "alpha must be between 0.0 and 1.0, got " + plain_float(*alpha)};
  }
  if (rrf_k && *rrf_k == 0) return PyError{PyExc_ValueError, "rrf_k must be greater than 0"};
  auto query = extract_query_vector(a[0]);
  if (!query) return CallResult::pending();
  std::optional<store::MetadataFilter> parsed_filter;
  if (filter != nullptr) {
    parsed_filter = parse_filter(filter);
    if (!parsed_filter) return CallResult::pending();
  }

  StoreCell& cell = *self->state->inner;
  const store::MetadataFilter* f = parsed_filter ? &*parsed_filter : nullptr;
  Result<PreparedResults, CoreError> results = PreparedResults{};
  {
    GilRelease unlocked;
    // Without a text index nothing is committed; the store reports the missing index (after
    // a query of the wrong length).
    results = search_committed(
        cell, [&](const store::VectorStore& store) -> Result<PreparedResults, CoreError> {
          if (subscores) {
            KOVA_ASSIGN_OR_RETURN(auto hits, f != nullptr
                                                 ? store.hybrid_search_with_filter_subscores(
                                                       *query, *query_text, k, *f, alpha, rrf_k)
                                                 : store.hybrid_search_with_subscores(
                                                       *query, *query_text, k, alpha, rrf_k));
            return prepare(hits);
          }
          KOVA_ASSIGN_OR_RETURN(
              auto hits,
              f != nullptr
                  ? store.hybrid_search_with_filter_rrf_k(*query, *query_text, k, *f, alpha, rrf_k)
                  : store.hybrid_search_with_rrf_k(*query, *query_text, k, alpha, rrf_k));
          return prepare(hits);
        });
  }
  return results_to_py(results);
}

}  // namespace kovadb::py
