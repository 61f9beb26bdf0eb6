// The memory-mapped directory beside the raw POSIX calls it is built on, on the same disk:
//   - get_file_handle of a cached file (1 and 8 threads), beside a bare mutex-guarded map of
//     weak references and beside mapping the file on every call;
//   - atomic_write of a 4 KB file beside create-exclusive + write + fsync + close + rename;
//   - open_write + terminate of a 1 MB file (in one write, and in 1 KB pieces) beside
//     write + fsync.
// Run: build/dev/text_engine/core/brennox_core_bench --benchmark_enable_random_interleaving=true
// (the disk is shared and noisy: interleaving spreads the noise over both sides alike).
// The directory lives under $BENCH_DIR (default /tmp).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "text_engine/core/directory/mmap_directory.h"

namespace brennox::directory {
namespace {

namespace fs = std::filesystem;

// One scratch directory for the whole run.
const fs::path& bench_root() {
  static const fs::path root = [] {
    const char* base = std::getenv("BENCH_DIR");
    fs::path dir =
        fs::path(base ? base : "/tmp") / ("brennox-dir-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
  }();
  return root;
}

struct CleanUp {
  ~CleanUp() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} clean_up;

MmapDirectory& bench_directory() {
  static MmapDirectory dir = [] {
    auto opened = MmapDirectory::open(bench_root());
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return dir;
}

void write_plain(const fs::path& path, size_t len) {
  std::vector<uint8_t> bytes(len, 0x5a);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), len) != static_cast<ssize_t>(len)) std::abort();
  ::close(fd);
}

// ---- get_file_handle on a cached file ----
// With 8 threads the reported time is wall time over the calls of all threads; the latency of
// one call on one thread is 8 times the figure.

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void handle_stats(benchmark::internal::Benchmark* b) {
  b->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Repetitions(10)
      ->ComputeStatistics("min", min_of)
      ->ReportAggregatesOnly(true);
}

const char* const kSegment = "0123456789abcdef0123456789abcdef.idx";

void BM_GetFileHandleCached(benchmark::State& state) {
  static std::shared_ptr<const FileHandle> keep_alive;
  if (state.thread_index() == 0) {
    write_plain(bench_root() / kSegment, 1 << 16);
    keep_alive = bench_directory().get_file_handle(kSegment).value();
  }
  const Path path(kSegment);
  for (auto _ : state) {
    auto handle = bench_directory().get_file_handle(path);
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_GetFileHandleCached)->Apply(handle_stats);

// The bare form of the cache: a mutex, a map of weak references and a fresh shared view.
struct BareCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<const std::vector<uint8_t>>> map;
};

void BM_BareWeakMapLookup(benchmark::State& state) {
  static BareCache cache;
  static auto owner = std::make_shared<const std::vector<uint8_t>>(1 << 16);
  if (state.thread_index() == 0) cache.map[kSegment] = owner;
  for (auto _ : state) {
    std::shared_ptr<const FileHandle> handle;
    {
      std::string key = kSegment;
      std::lock_guard<std::mutex> lock(cache.mutex);
      auto strong = cache.map.find(key)->second.lock();
      handle = std::make_shared<const common::SharedBytes>(strong, strong->data(), strong->size());
    }
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_BareWeakMapLookup)->Apply(handle_stats);

// What the cache saves: open + fstat + mmap + close + munmap on every call.
void BM_RawMapEveryCall(benchmark::State& state) {
  if (state.thread_index() == 0) write_plain(bench_root() / kSegment, 1 << 16);
  fs::path full = bench_root() / kSegment;
  for (auto _ : state) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    void* addr = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    benchmark::DoNotOptimize(addr);
    ::munmap(addr, static_cast<size_t>(st.st_size));
  }
}
BENCHMARK(BM_RawMapEveryCall)->Apply(handle_stats);

// ---- atomic_write of 4 KB ----

const std::vector<uint8_t>& payload(size_t len) {
  static std::unordered_map<size_t, std::vector<uint8_t>> payloads;
  auto& bytes = payloads[len];
  if (bytes.size() != len) {
    bytes.resize(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 131);
  }
  return bytes;
}

void min_stats(benchmark::internal::Benchmark* b) {
  b->Repetitions(20)
      ->Iterations(5)
      ->ComputeStatistics("min", min_of)
      ->ReportAggregatesOnly(true)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void BM_AtomicWrite4K(benchmark::State& state) {
  const auto& bytes = payload(4096);
  for (auto _ : state) {
    if (!bench_directory().atomic_write("meta.json", bytes)) state.SkipWithError("atomic_write");
  }
}
BENCHMARK(BM_AtomicWrite4K)->Apply(min_stats);

void BM_RawAtomicWrite4K(benchmark::State& state) {
  const auto& bytes = payload(4096);
  fs::path temp = bench_root() / ".tmpRAWxyz";
  fs::path target = bench_root() / "raw-meta.json";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != 4096 || ::fsync(fd) != 0) {
      state.SkipWithError("raw write");
    }
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_RawAtomicWrite4K)->Apply(min_stats);

// ---- open_write + terminate of 1 MB ----

constexpr size_t kFileBytes = 1 << 20;

// Argument: the size of each write into the handle (1 MB: one call, as the raw peer does).
void BM_OpenWriteTerminate1M(benchmark::State& state) {
  const auto& bytes = payload(kFileBytes);
  const size_t piece = static_cast<size_t>(state.range(0));
  int n = 0;
  for (auto _ : state) {
    std::string name = "w" + std::to_string(n++) + ".idx";
    auto writer = bench_directory().open_write(name);
    if (!writer) {
      state.SkipWithError("open_write");
      break;
    }
    for (size_t at = 0; at < kFileBytes; at += piece) {
      (void)(*writer)->write_all(common::Bytes(bytes.data() + at, piece));
    }
    if (!common::terminate(std::move(*writer))) state.SkipWithError("terminate");
    state.PauseTiming();
    (void)bench_directory().delete_file(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OpenWriteTerminate1M)->Arg(kFileBytes)->Arg(1024)->Apply(min_stats);

void BM_RawWriteFsync1M(benchmark::State& state) {
  const auto& bytes = payload(kFileBytes);
  int n = 0;
  for (auto _ : state) {
    fs::path path = bench_root() / ("r" + std::to_string(n++) + ".idx");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), kFileBytes) != static_cast<ssize_t>(kFileBytes) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("raw write");
    }
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RawWriteFsync1M)->Apply(min_stats);

}  // namespace
}  // namespace brennox::directory
