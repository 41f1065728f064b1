// Single-threaded cost of loading one frame, in bytes of host picture per
// second: each loader beside memcpy of the same bytes and libyuv's YUY2ToNV12.
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// and compare the _min rows.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/loaders/loaders.h"
#include "encoder/loaders/yuy2_rows.h"

namespace {

// Holds a host picture of two bytes per pixel and the NV12 planes it is loaded into. The pitch is
// the width raised to a multiple of 32: 100 becomes 128, while 320, 1280 and 1920 stay as they
// are.
struct Frame {
  explicit Frame(const benchmark::State& state)
      : width(static_cast<int32_t>(state.range(0))),
        height(static_cast<int32_t>(state.range(1))),
        pitch((width + 31) / 32 * 32),
        source(static_cast<size_t>(width) * height * 2),
        y(static_cast<size_t>(pitch) * height),
        uv(static_cast<size_t>(pitch) * (height / 2)) {
    // The fixed seed gives every benchmark of one size the same pixels.
    std::mt19937 random(1);
    for (auto& b : source) b = static_cast<uint8_t>(random());
  }
  // These must stay declared before the vectors: members are initialised in declaration order, and
  // the vector sizes are computed from them.
  int32_t width, height, pitch;
  std::vector<uint8_t> source, y, uv;
};

void Finish(benchmark::State& state, size_t bytesPerFrame) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerFrame));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The frame is built once, outside the timed loop, and each iteration converts it again into the
// same planes. ClobberMemory makes the compiler treat those writes as observed, so it cannot drop
// them.
template <typename Convert>
void RunYuy2(benchmark::State& state, Convert convert) {
  Frame f(state);
  for (auto _ : state) {
    convert(f);
    benchmark::ClobberMemory();
  }
  Finish(state, f.source.size());
}

void MemcpyYuy2(benchmark::State& state) {
  Frame f(state);
  std::vector<uint8_t> destination(f.source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), f.source.data(), f.source.size());
    benchmark::ClobberMemory();
  }
  // Counts the source bytes, as RunYuy2 does, so the rates can be compared directly.
  Finish(state, f.source.size());
}

void LibyuvYuy2ToNv12(benchmark::State& state) {
  RunYuy2(state, [](Frame& f) {
    libyuv::YUY2ToNV12(f.source.data(), f.width * 2, f.y.data(), f.pitch, f.uv.data(), f.pitch, f.width,
                       f.height);
  });
}

void RoundUpPublic(benchmark::State& state) {
  RunYuy2(state, [](Frame& f) {
    ConvertYuy2ToNv12RoundUp(f.y.data(), f.uv.data(), f.source.data(), f.width, f.height, f.pitch);
  });
}

void FloorPublic(benchmark::State& state) {
  RunYuy2(state, [](Frame& f) {
    // The U and V pointers are one byte apart in the same plane, which makes the output
    // interleaved as in NV12.
    ConvertYuy2ToNv12(f.y.data(), f.uv.data(), f.uv.data() + 1, f.source.data(), f.width, f.height, f.pitch);
  });
}

// One row kernel through the row-pair driver, as the public loaders run it.
void RunRows(benchmark::State& state, Yuy2Rows rows, CpuLevel level) {
  // Running a kernel the processor lacks would stop the whole program with an illegal instruction,
  // so the row is reported as skipped. The comparison relies on CpuLevel being ordered from the
  // lowest level to the highest.
  if (DetectedCpuLevel() < level) return state.SkipWithError("CPU without this instruction set");
  RunYuy2(state, [rows](Frame& f) {
    ConvertYuy2RowPairs(rows, f.y.data(), f.uv.data(), f.uv.data() + 1, f.source.data(), f.width, f.height,
                        f.pitch);
  });
}

void RoundUpC(benchmark::State& state) {
  RunRows(state, Yuy2RowsRoundUpC, CpuLevel::kC);
}
void RoundUpSse2(benchmark::State& state) {
  RunRows(state, Yuy2RowsRoundUpSse2, CpuLevel::kSse2);
}
void RoundUpAvx2(benchmark::State& state) {
  RunRows(state, Yuy2RowsRoundUpAvx2, CpuLevel::kAvx2);
}
void FloorC(benchmark::State& state) {
  RunRows(state, Yuy2RowsFloorC, CpuLevel::kC);
}
void FloorSse2(benchmark::State& state) {
  RunRows(state, Yuy2RowsFloorSse2, CpuLevel::kSse2);
}
void FloorAvx2(benchmark::State& state) {
  RunRows(state, Yuy2RowsFloorAvx2, CpuLevel::kAvx2);
}

void MemcpyNv12(benchmark::State& state) {
  Frame f(state);
  // NV12 needs only the first three quarters of the source buffer: 115200 of 153600 bytes at 320 x
  // 240.
  const size_t bytes = static_cast<size_t>(f.width) * f.height * 3 / 2;
  std::vector<uint8_t> destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), f.source.data(), bytes);
    benchmark::ClobberMemory();
  }
  Finish(state, bytes);
}

void Nv12Copy(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    CopyNv12Planes(f.y.data(), f.uv.data(), f.pitch, f.source.data(), f.width, f.height);
    benchmark::ClobberMemory();
  }
  // The same byte count as MemcpyNv12, its baseline; the YUY2 rows count two bytes per pixel
  // instead.
  Finish(state, static_cast<size_t>(f.width) * f.height * 3 / 2);
}

// Each Args pair is width, then height, in the order the Frame constructor reads them.
void Sizes(benchmark::internal::Benchmark* b) {
  // 320 x 240 fits the L2 cache and shows the kernels' own cost; the larger
  // sizes are bound by the memory system. The machine may be shared: the
  // fastest repetition is the steadiest figure.
  b->Args({320, 240})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
  // The function receives one value per repetition, so the extra row needs repeated runs to mean
  // anything.
  b->ComputeStatistics("min",
                       [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(MemcpyYuy2)->Apply(Sizes);
BENCHMARK(LibyuvYuy2ToNv12)->Apply(Sizes);
BENCHMARK(RoundUpPublic)->Apply(Sizes);
BENCHMARK(RoundUpC)->Apply(Sizes);
BENCHMARK(RoundUpSse2)->Apply(Sizes);
BENCHMARK(RoundUpAvx2)->Apply(Sizes);
BENCHMARK(FloorPublic)->Apply(Sizes);
BENCHMARK(FloorC)->Apply(Sizes);
BENCHMARK(FloorSse2)->Apply(Sizes);
BENCHMARK(FloorAvx2)->Apply(Sizes);
BENCHMARK(MemcpyNv12)->Apply(Sizes);
BENCHMARK(Nv12Copy)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
