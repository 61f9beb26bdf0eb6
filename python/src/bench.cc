// Distance micro-benchmarks: fill a flat vector storage with random vectors and time one
// distance operation of it in a tight loop, with the interpreter lock released.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/src/functions.h"
#include "python/src/pyutil.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/storage.h"

namespace kovadb::py {
namespace {

using hnsw::VectorStorage;

// Four Python entry points share one measuring routine and differ only in the kind they pass. The
// kind picks the storage (SQ8, or full precision for kFp32Decomposed), how vectors are inserted
// and which distance call is timed. bench_entry converts the arguments, run_bench measures without
// the interpreter lock, and failures travel back as plain data in BenchOutcome, to become Python
// exceptions once the lock is held again.
enum class BenchKind { kSq8ViaStorage, kSq8Decomposed, kSq8ViaClosure, kFp32Decomposed };

// Keeps a value observable so that the computation producing it cannot be removed.
template <typename T>
inline void do_not_optimize(const T& value) {
  // The empty asm claims to read the value and to touch memory, so the compiler must really
  // produce it, at no cost in instructions of its own.
  asm volatile("" : : "r,m"(value) : "memory");
}

// The calling thread's generator, seeded by the operating system.
std::mt19937& thread_rng() {
  // One generator per thread needs no locking while runs overlap without the interpreter lock. It
  // is seeded on the thread's first use, so the vectors differ from process to process.
  thread_local std::mt19937 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return rng;
}

// Uniform in [-1, 1) in steps of 2^-23.
inline float random_component(std::mt19937& rng) {
  uint32_t r = static_cast<uint32_t>(rng());
  // The shift leaves 24 bits, which a float holds exactly, so nothing rounds up to 1. The largest
  // r gives u = 1 - 2^-24 and a result of 1 - 2^-23; r = 0 gives -1.
  float u = static_cast<float>(r >> 8) * 0x1p-24f;
  return 2.0f * u - 1.0f;
}

std::vector<float> random_vector(std::mt19937& rng, size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = random_component(rng);
  return v;
}

// Outcome of a measurement run without the interpreter lock.
struct BenchOutcome {
  // Meaningful only when neither failure field below is set.
  double ns_per_call = 0;
  std::optional<std::string> runtime_error;
  bool out_of_memory = false;
};

// Runs without the interpreter lock, so it must not touch Python objects or raise Python errors.
BenchOutcome run_bench(BenchKind kind, size_t dim, size_t n_vectors, size_t n_iterations) {
  BenchOutcome out;
  // A storage this large can never be allocated; refuse it before trying.
  if (dim != 0 && n_vectors > std::numeric_limits<size_t>::max() / sizeof(float) / dim) {
    // The test divides the maximum instead of multiplying the sizes, since the product could wrap
    // around. With a 64-bit size_t and dim 128 the limit is 2^55 - 1 vectors.
    out.out_of_memory = true;
    return out;
  }
  try {
    std::mt19937& rng = thread_rng();
    VectorStorage storage = kind == BenchKind::kFp32Decomposed
                                ? VectorStorage(VectorStorage::FullPrecision(dim))
                                : VectorStorage(VectorStorage::SQ8(dim));
    for (size_t i = 0; i < n_vectors; ++i) {
      std::vector<float> v = random_vector(rng, dim);
      // The closure variant hands the generated vector over; the others insert a copy.
      auto inserted = kind == BenchKind::kSq8ViaClosure ? storage.insert(std::move(v))
                                                        : storage.insert(std::vector<float>(v));
      if (!inserted.has_value()) {
        out.runtime_error = "Insertion failed: " + inserted.error();
        return out;
      }
    }
    const std::vector<float> query = random_vector(rng, dim);
    // Computed once, outside the timed loop. sq8_distance takes no norm, so that kind leaves it at
    // 0.
    const float query_norm =
        kind == BenchKind::kSq8ViaStorage ? 0.0f : distance::norm_squared(query);

    std::function<std::optional<float>(uint32_t)> closure;
    if (kind == BenchKind::kSq8ViaClosure) {
      // Makes the same call as kSq8Decomposed, so the gap between the two results shows the cost
      // of going through std::function. The captured references stay valid because storage and
      // query outlive the closure.
      closure = [&storage, &query, query_norm](uint32_t i) {
        return storage.distance_l2_decomposed(query, query_norm, i);
      };
    }
    auto distance_at = [&](uint32_t i) -> std::optional<float> {
      switch (kind) {
        case BenchKind::kSq8ViaStorage:
          return storage.sq8_distance(query, i);
        case BenchKind::kSq8ViaClosure:
          return closure(i);
        case BenchKind::kSq8Decomposed:
        case BenchKind::kFp32Decomposed:
          break;
      }
      return storage.distance_l2_decomposed(query, query_norm, i);
    };

    // At most 100 untimed calls, fewer when the storage is smaller: 30 vectors give 30 calls.
    const size_t warmup = std::min<size_t>(n_vectors, 100);
    for (size_t i = 0; i < warmup; ++i) {
      auto d = distance_at(static_cast<uint32_t>(i));
      do_not_optimize(d);
    }

    const auto start = std::chrono::steady_clock::now();
    if (n_iterations != 0 && n_vectors != 0) {
      float sum = 0.0f;
      for (size_t it = 0; it < n_iterations; ++it) {
        for (size_t i = 0; i < n_vectors; ++i) {
          // An empty result adds nothing to the sum, yet its call still counts in the average.
          if (auto d = distance_at(static_cast<uint32_t>(i))) sum += *d;
        }
      }
      do_not_optimize(sum);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const uint64_t calls = static_cast<uint64_t>(n_iterations) * static_cast<uint64_t>(n_vectors);
    // For example, 1,000 iterations over 500 vectors are 500,000 calls; 10 ms in total gives 20 ns
    // per call.
    out.ns_per_call = static_cast<double>(elapsed) / static_cast<double>(calls);
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  } catch (const std::length_error&) {
    // A vector asked for more than its maximum size throws this instead of bad_alloc; both are
    // reported as out of memory.
    out.out_of_memory = true;
  }
  return out;
}

PyObject* bench_entry(BenchKind kind, const char* name, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded_call([&]() -> CallResult {
    // Not static: the four entries share this body, each with its own name.
    const Signature sig{name, {"dim", "n_vectors", "n_iterations"}, 3};
    PyObject* bound[3];
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return CallResult::pending();
    size_t dim = 0, n_vectors = 0, n_iterations = 0;
    if (!to_usize(bound[0], "dim", &dim) || !to_usize(bound[1], "n_vectors", &n_vectors) ||
        !to_usize(bound[2], "n_iterations", &n_iterations)) {
      return CallResult::pending();
    }
    BenchOutcome outcome;
    {
      // The inner scope ends the release before the outcome is examined, because the Python calls
      // that follow need the lock.
      GilRelease unlocked;
      outcome = run_bench(kind, dim, n_vectors, n_iterations);
    }
    if (outcome.out_of_memory) {
      PyErr_NoMemory();
      return CallResult::pending();
    }
    if (outcome.runtime_error) return PyError{PyExc_RuntimeError, *outcome.runtime_error};
    return PyRef::steal(PyFloat_FromDouble(outcome.ns_per_call));
  });
}

}  // namespace

PyObject* bench_sq8_via_storage(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return bench_entry(BenchKind::kSq8ViaStorage, "_bench_sq8_via_storage", args, nargs, kwnames);
}
PyObject* bench_sq8_decomposed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return bench_entry(BenchKind::kSq8Decomposed, "_bench_sq8_decomposed", args, nargs, kwnames);
}
PyObject* bench_sq8_via_closure(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return bench_entry(BenchKind::kSq8ViaClosure, "_bench_sq8_via_closure", args, nargs, kwnames);
}
PyObject* bench_fp32_decomposed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return bench_entry(BenchKind::kFp32Decomposed, "_bench_fp32_decomposed", args, nargs, kwnames);
}

}  // namespace kovadb::py
