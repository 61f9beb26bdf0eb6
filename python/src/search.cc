// Vector search on the handle: search, search_batch and the timing diagnostic, with the query
// conversions they share and the result dictionaries.
#include "python/src/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/src/convert.h"
#include "python/src/database_methods.h"
#include "python/src/filter_dict.h"
#include "src/vector/store/search.h"

namespace kovadb::py {
namespace {

// Items of a sequence (not a str) as floats narrowed to f32; false with an exception set.
bool sequence_floats(PyObject* obj, std::vector<float>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
  PyRef seq = PyRef::steal(PySequence_Fast(obj, "not a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out.push_back(static_cast<float>(d));
  }
  return true;
}

std::optional<float> max_distance_argument(PyObject* obj) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    prefix_type_error("max_distance");
    return std::nullopt;
  }
  return static_cast<float>(d);
}

// Builds the vector index first when the store has none and enough records: a shared hold
// probes, and only a due build takes the exclusive one. REQUIRES: the interpreter lock is not
// held.
Result<void, CoreError> ensure_index(StoreCell& cell) {
  {
    SharedHold lock(cell);
    if (!store_of(cell).index_build_due()) return {};
  }
  ExclusiveHold lock(cell);
  return store_of(cell).ensure_index_ready();
}

// ensure_index with the interpreter lock released; false with the exception set on failure.
bool build_index_if_needed(StoreCell& cell) {
  Result<void, CoreError> built;
  {
    GilRelease unlocked;
    built = ensure_index(cell);
  }
  if (built) return true;
  const PyError error = convert_error(built.error());
  PyErr_SetString(error.type, error.message.c_str());
  return false;
}

bool check_k_ef(size_t k, std::optional<uint64_t> ef);

// Reads k and the optional ef, then checks them. False with the exception set on failure.
bool k_and_ef(PyObject* k_obj, PyObject* ef_obj, size_t* k, std::optional<uint64_t>* ef) {
  return to_usize(k_obj, "k", k) && optional_usize(ef_obj, "ef", ef) && check_k_ef(*k, *ef);
}

bool check_k_ef(size_t k, std::optional<uint64_t> ef) {
  if (k == 0) {
    PyErr_SetString(PyExc_ValueError, "k must be greater than 0");
    return false;
  }
  if (ef && *ef < k) {
    PyErr_SetString(PyExc_ValueError, fmt::format("ef ({}) must be >= k ({})", *ef, k).c_str());
    return false;
  }
  return true;
}

// Pauses the cyclic garbage collector while a batch's result objects are built. Every object
// built is reachable from the result list, so the collections their allocations would trigger
// (dozens per batch, and a full one every few batches as they age) find nothing to free. The
// interpreter lock is held for the whole pause and only this conversion code runs inside it,
// so no other Python code ever sees the collector off; the collection the allocations made due
// runs at the next allocation after the pause.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The dicts of one query's hits to build, or its error.
Result<PreparedResults, CoreError> prepared(const store::VectorStore::BatchOutcome& hits) {
  if (!hits) return unexpected(hits.error());
  return prepare_results(*hits);
}

// Batches of at least this many queries build their results while the searches still run.
constexpr size_t kOverlappedBatch = 64;
// How many queries past the next unconverted one the caller waits for.
constexpr size_t kWakeAhead = 8;

// The outcomes of one batch as the searching thread posts them (the store searches on a thread
// of its own, under the store's shared lock), for the caller, which holds the interpreter lock
// and never the store's, to turn into Python objects in query order as soon as each is ready.
class ResultsBoard {
 public:
  explicit ResultsBoard(size_t n) : outcomes_(n), state_(n) {}
  ResultsBoard(const ResultsBoard&) = delete;
  ResultsBoard& operator=(const ResultsBoard&) = delete;

  // Called by the searching threads, once per query: its dicts are prepared there.
  void post(size_t i, const store::VectorStore::BatchOutcome& outcome) {
    outcomes_[i] = prepared(outcome);
    publish(i, kSearched);
  }
  // Called once no more outcomes will come: the queries never searched (after a throw) are
  // marked, so that no waiter is left hanging.
  void close() {
    for (size_t i = 0; i < state_.size(); ++i) {
      if (state_[i].load(std::memory_order_acquire) == kPending) publish(i, kAbandoned);
    }
  }

  size_t size() const { return outcomes_.size(); }
  bool ready(size_t i) const { return state_[i].load(std::memory_order_acquire) != kPending; }
  // Blocks until query i is ready. Only the thread that publishes query i wakes the caller, so
  // a caller waiting a few queries ahead sleeps through the ones before it.
  void wait(size_t i) {
    waiting_for_.store(i, std::memory_order_seq_cst);
    if (state_[i].load(std::memory_order_seq_cst) == kPending) {
      state_[i].wait(kPending, std::memory_order_acquire);
    }
    waiting_for_.store(kNobody, std::memory_order_relaxed);
  }
  bool searched(size_t i) const { return state_[i].load(std::memory_order_acquire) == kSearched; }
  const Result<PreparedResults, CoreError>& outcome(size_t i) const { return outcomes_[i]; }

 private:
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kSearched = 1;
  static constexpr uint32_t kAbandoned = 2;
  static constexpr size_t kNobody = SIZE_MAX;

  // Either the waiter sees the new state or this sees the waiter (both sequentially
  // consistent), so a wake is never lost.
  void publish(size_t i, uint32_t state) {
    state_[i].store(state, std::memory_order_seq_cst);
    if (waiting_for_.load(std::memory_order_seq_cst) == i) state_[i].notify_one();
  }

  std::vector<Result<PreparedResults, CoreError>> outcomes_;
  // Word-sized, so that waiting sleeps on the state itself.
  std::vector<std::atomic<uint32_t>> state_;
  std::atomic<size_t> waiting_for_{kNobody};
};

}  // namespace

std::optional<std::vector<float>> extract_query_vector(PyObject* obj) {
  QueryArray array;
  const int viewed = array.view(obj, 1);
  if (viewed < 0) return std::nullopt;
  if (viewed == 1) {
    if (!array.contiguous('A')) {
      PyErr_SetString(PyExc_ValueError, "Invalid numpy array: The given array is not contiguous");
      return std::nullopt;
    }
    std::vector<float> out(array.extent(0));
    array.copy_row(0, out.data());
    return out;
  }
  std::vector<float> out;
  if (!sequence_floats(obj, out)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError,
                    "query must be a list of floats or 1D numpy array (dtype=float32)");
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::vector<float>>> extract_query_batch(PyObject* obj) {
  QueryArray array;
  const int viewed = array.view(obj, 2);
  if (viewed < 0) return std::nullopt;
  if (viewed == 1) {
    if (!array.contiguous('C') && !array.contiguous('F')) {
      PyErr_SetString(PyExc_ValueError, "2D array must be contiguous");
      return std::nullopt;
    }
    std::vector<std::vector<float>> out(array.extent(0), std::vector<float>(array.extent(1)));
    for (size_t i = 0; i < out.size(); ++i) array.copy_row(i, out[i].data());
    return out;
  }
  auto fail = [] {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "queries must be a 2D numpy array or list of lists");
    return std::nullopt;
  };
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return fail();
  PyRef seq = PyRef::steal(PySequence_Fast(obj, "not a sequence"));
  if (!seq) return fail();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::vector<float>> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!sequence_floats(PySequence_Fast_GET_ITEM(seq.get(), i), out[static_cast<size_t>(i)])) {
      return fail();
    }
  }
  return out;
}

PreparedResults prepare_results(const store::SearchResults& results) {
  PreparedResults out;
  out.reserve(results.size());
  for (const store::SearchResult& r : results) out.add(r.id, r.distance, r.metadata.get());
  return out;
}

PyRef results_to_py(const PreparedResults& results) {
  static PyObject* kDistance = interned("distance");
  return results.build(kDistance);
}

CallResult m_search(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static const Signature sig{"search", {"query", "k", "ef", "filter", "max_distance"}, 2};
  PyObject* a[5];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[1], "k", &k)) return CallResult::pending();
  std::optional<uint64_t> ef;
  if (!optional_usize(a[2], "ef", &ef)) return CallResult::pending();
  PyObject* filter = nullptr;
  if (!optional_dict(a[3], "filter", &filter)) return CallResult::pending();
  std::optional<float> max_distance;
  if (given(a[4])) {
    max_distance = max_distance_argument(a[4]);
    if (!max_distance) return CallResult::pending();
  }
  if (!check_k_ef(k, ef)) return CallResult::pending();
  if (max_distance && *max_distance < 0.0f) {
    return PyError{PyExc_ValueError, "max_distance must be non-negative"};
  }
  auto query = extract_query_vector(a[0]);
  if (!query) return CallResult::pending();
  std::optional<store::MetadataFilter> parsed;
  if (filter != nullptr) {
    parsed = parse_filter(filter);
    if (!parsed) return CallResult::pending();
  }
  std::shared_ptr<StoreCell> cell = self->state->inner;
  Result<PreparedResults, CoreError> hits = PreparedResults{};
  {
    GilRelease unlocked;
    if (auto built = ensure_index(*cell); !built) {
      hits = unexpected(std::move(built).error());
    } else {
      SharedHold lock(*cell);
      auto found = store_of(*cell).search_with_options_readonly(
          *query, k, parsed ? &*parsed : nullptr, ef, max_distance);
      if (found) {
        hits = prepare_results(*found);
      } else {
        hits = unexpected(std::move(found).error());
      }
    }
  }
  if (!hits) return convert_error(hits.error());
  return results_to_py(*hits);
}

CallResult m_search_batch(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"search_batch", {"queries", "k", "ef"}, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  size_t k = 0;
  std::optional<uint64_t> ef;
  if (!k_and_ef(a[1], a[2], &k, &ef)) return CallResult::pending();
  auto queries = extract_query_batch(a[0]);
  if (!queries) return CallResult::pending();
  std::shared_ptr<StoreCell> cell = self->state->inner;
  if (!build_index_if_needed(*cell)) return CallResult::pending();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(queries->size())));
  if (!list) return CallResult::pending();
  if (queries->size() < kOverlappedBatch) {
    std::vector<Result<PreparedResults, CoreError>> outcomes;
    {
      GilRelease unlocked;
      std::vector<store::VectorStore::BatchOutcome> found;
      {
        SharedHold lock(*cell);
        found = store_of(*cell).search_batch_with_metadata(*queries, k, ef);
      }
      outcomes.reserve(found.size());
      for (const store::VectorStore::BatchOutcome& hits : found) {
        outcomes.push_back(prepared(hits));
      }
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) return convert_error(outcomes[i].error());
    }
    CollectorPause pause;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      PyRef hits = results_to_py(*outcomes[i]);
      if (!hits) return CallResult::pending();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), hits.release());
    }
    return list;
  }
  ResultsBoard board(queries->size());
  store::BatchSearchThread batch(
      [&cell](const std::function<void(const store::VectorStore&)>& search) {
        SharedHold lock(*cell);
        search(std::as_const(store_of(*cell)));
      },
      *queries, k, ef,
      [&board](size_t i, store::VectorStore::BatchOutcome outcome) { board.post(i, outcome); },
      [&board] { board.close(); });
  // Each query's dicts are built as soon as its search is done, while the later ones run.
  size_t converted = 0;
  bool python_error = false;
  bool stopped = false;
  while (!stopped && converted < board.size()) {
    if (!board.ready(converted)) {
      // Queries finish about in order, so waiting a few ahead wakes once for several
      // results; when that one is done already, the next one is waited for.
      size_t until = std::min(converted + kWakeAhead, board.size() - 1);
      if (board.ready(until)) until = converted;
      GilRelease unlocked;
      board.wait(until);
    }
    // Every result ready by now is converted in one go.
    CollectorPause pause;
    for (; converted < board.size() && board.ready(converted); ++converted) {
      if (!board.searched(converted) || !board.outcome(converted)) {
        stopped = true;
        break;
      }
      PyRef hits = results_to_py(*board.outcome(converted));
      if (!hits) {
        python_error = stopped = true;
        break;
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(converted), hits.release());
    }
  }
  {
    GilRelease unlocked;
    batch.finish();  // rethrows what a search threw
  }
  if (python_error) return CallResult::pending();
  if (converted < board.size()) return convert_error(board.outcome(converted).error());
  return list;
}

CallResult m_debug_search_timing(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{"_debug_search_timing", {"query", "k", "n_iterations"}, 2};
  PyObject* a[3];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return CallResult::pending();
  size_t k = 0;
  if (!to_usize(a[1], "k", &k)) return CallResult::pending();
  size_t n = 100;
  if (a[2] != nullptr && !to_usize(a[2], "n_iterations", &n)) return CallResult::pending();
  auto query = extract_query_vector(a[0]);
  if (!query) return CallResult::pending();
  std::shared_ptr<StoreCell> cell = self->state->inner;
  if (!build_index_if_needed(*cell)) return CallResult::pending();
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  constexpr size_t kGraphEf = 100;

  const auto t1_start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    GilRelease unlocked;
    SharedHold lock(*cell);
    auto r = store_of(*cell).search_with_options_readonly(*query, k, nullptr, std::nullopt,
                                                          std::nullopt);
    (void)r;
  }
  const double t1 = micros(Clock::now() - t1_start);

  const auto t2_start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    GilRelease unlocked;
    SharedHold lock(*cell);
    auto r = store_of(*cell).single_graph_search(*query, k, kGraphEf);
    (void)r;
  }
  const double t2 = micros(Clock::now() - t2_start);

  const auto t3_start = Clock::now();
  {
    GilRelease unlocked;
    SharedHold lock(*cell);
    const store::VectorStore& s = store_of(*cell);
    for (size_t i = 0; i < n; ++i) {
      auto r = s.single_graph_search(*query, k, kGraphEf);
      if (!r) break;
    }
  }
  const double t3 = micros(Clock::now() - t3_start);

  const bool is_sq8 = with_store<SharedHold>(
      *cell, [](const store::VectorStore& s) { return s.single_graph_quantized(); });
  const double dn = static_cast<double>(n);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return CallResult::pending();
  const std::pair<const char*, double> entries[] = {
      {"search_per_call_us", t1 / dn},
      {"hnsw_per_call_us", t2 / dn},
      {"hnsw_tight_per_call_us", t3 / dn},
      {"overhead_per_call_us", (t1 - t2) / dn},
      {"gil_overhead_per_call_us", (t2 - t3) / dn},
      {"n_iterations", dn},
      {"is_sq8", is_sq8 ? 1.0 : 0.0},
  };
  for (const auto& [name, value] : entries) {
    PyRef v = PyRef::steal(PyFloat_FromDouble(value));
    if (!v || PyDict_SetItemString(dict.get(), name, v.get()) < 0) return CallResult::pending();
  }
  return dict;
}

}  // namespace kovadb::py
