// Footered files: writing through FooterProxy against the floor of CRC-32 plus one copy of the
// same bytes, and opening footered files through the managed directory.
//
//   brennox_core_bench --benchmark_filter='Footer|OpenRead' --benchmark_repetitions=10
#include <algorithm>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/common/crc32.h"
#include "text_engine/core/directory/footer.h"
#include "text_engine/core/directory/managed_directory.h"
#include "text_engine/core/directory/ram_directory.h"

namespace {

using brennox::common::Bytes;
using brennox::common::IoResult;
namespace directory = brennox::directory;

// The write benchmarks send one 8 MiB body in equal chunks into a reused vector, once through a
// FooterProxy around a VectorWriter and once through a CRC-32 and a plain insert. The gap between
// them is what the proxy costs beyond hashing and copying. The read benchmark is separate: it
// writes 100 small files through a managed directory over a RAM directory, then times only their
// opening.
constexpr size_t kFileBytes = 8 << 20;
// Divides the body evenly: 8 MiB over 64 KiB is 128 full chunks.
constexpr size_t kChunkBytes = 64 << 10;

std::vector<uint8_t> make_body() {
  std::vector<uint8_t> body(kFileBytes);
  // The product is shifted right by 13 and cut to its low byte, which gives a repeatable, varied
  // pattern: body[0] is 0, body[1] is 187 and body[2] is 119.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return body;
}

// Appends to a vector that outlives it; the vector keeps its capacity between runs.
class VectorWriter final : public brennox::common::TerminatingWrite {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  IoResult<size_t> write(Bytes bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // Reports the whole slice as taken, so the caller never sees a short write.
    return bytes.size();
  }
  // Bytes reach the vector inside write, so flushing and terminating have nothing left to do.
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

void FooterProxyWrite(benchmark::State& state) {
  const std::vector<uint8_t> body = make_body();
  std::vector<uint8_t> out;
  // Reserved before timing, with 128 bytes to spare past the body, so appending the body never
  // reallocates.
  out.reserve(kFileBytes + 128);
  for (auto _ : state) {
    out.clear();
    // Each iteration needs a new proxy because terminate_ref finishes the previous one. The output
    // stays in out after the proxy and its writer are gone.
    directory::FooterProxy proxy(std::make_unique<VectorWriter>(out));
    for (size_t at = 0; at < body.size(); at += kChunkBytes) {
      (void)proxy.write_all(Bytes(body.data() + at, std::min(kChunkBytes, body.size() - at)));
    }
    (void)proxy.terminate_ref();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts body bytes only, so the rate can be set directly against Crc32ThenCopy, which appends
  // nothing after the body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// The peer: the same chunks hashed with CRC-32, then copied once into a vector.
void Crc32ThenCopy(benchmark::State& state) {
  const std::vector<uint8_t> body = make_body();
  std::vector<uint8_t> out;
  out.reserve(kFileBytes + 128);
  for (auto _ : state) {
    out.clear();
    kovadb::Crc32 crc;
    for (size_t at = 0; at < body.size(); at += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, body.size() - at);
      crc.update(body.data() + at, n);
      out.insert(out.end(), body.data() + at, body.data() + at + n);
    }
    uint32_t value = crc.value();
    // Without this use of the checksum the compiler could drop the hashing.
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void OpenRead100FooteredFiles(benchmark::State& state) {
  directory::RamDirectory ram;
  auto managed = directory::ManagedDirectory::wrap(ram.box_clone()).value();
  std::vector<directory::Path> paths;
  const std::vector<uint8_t> body(4096, 7);
  for (int i = 0; i < 100; ++i) {
    // Pads the number to 32 hex digits, so file 10 is 31 zeros and an "a" before the extension,
    // and the 100 names are distinct.
    paths.emplace_back(fmt::format("{:032x}.idx", i));
    auto handle = managed.open_write(paths.back()).value();
    (void)handle->write_all(body);
    (void)brennox::common::terminate(std::move(handle));
  }
  for (auto _ : state) {
    for (const directory::Path& path : paths) {
      auto slice = managed.open_read(path);
      benchmark::DoNotOptimize(slice);
    }
  }
  // An item is one opened file, not one round of 100.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// Needs at least one value, as it dereferences the smallest element. The library passes one value
// per repetition, so the minimum means something only when the run is repeated.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(FooterProxyWrite)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);
BENCHMARK(Crc32ThenCopy)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);
BENCHMARK(OpenRead100FooteredFiles)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

}  // namespace
