#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <deque>
#include <vector>

#include "bench/bench_support.hpp"
#include "driver/fixture.hpp"
#include "tarvel/core/detail/packed.hpp"
#include "tarvel/core/detail/parallel.hpp"
#include "tarvel/ops/detail/packed_ops.hpp"

namespace tarvel_bench {
namespace {

// Aggregate decode rate of `sessions` sessions stepped together through forwardCachedBatch, one
// token each per step, on `threads` threads (0: every thread): each iteration forks sessions
// prefilled with 32 tokens each (not timed) and takes 32 batched steps. With one session it is
// the single-session rate through the same call; the ratio is what batching gains on the same
// cores.
void batchedDecode(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // weights: 0 the bench model's own doubles, 1 rounded to float32, 2 to bfloat16.
    const std::int64_t weights = state.range(1);
    const auto model = weights == 0 ? benchModel(2)
                                    : benchModelRounded(2, weights == 1 ? WeightRounding::f32
                                                                        : WeightRounding::bf16);
    const std::uint32_t vocabulary = model->spec().vocabulary;
    TransformerKvOptions options;
    options.logits = TransformerKvLogits::last_position;
    options.threads = static_cast<std::uint32_t>(state.range(2));
    std::deque<TransformerKvSession> prefilled;
    for (std::size_t i = 0; i < count; ++i) {
        prefilled.emplace_back(model, 1);
        std::vector<std::uint32_t> prompt = benchTokens(32 + i, vocabulary);
        prompt.erase(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(i));
        (void)forwardCached(Conformance::fixtureBatch(prompt), prefilled.back(), options);
    }
    constexpr std::uint64_t steps = 32;
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::deque<TransformerKvSession> sessions(prefilled.begin(), prefilled.end());
        state.ResumeTiming();
        for (std::uint64_t s = 0; s < steps; ++s) {
            std::vector<TransformerKvBatchItem> items;
            for (std::size_t i = 0; i < count; ++i) {
                items.push_back({&sessions[i], singleSequence({static_cast<std::uint32_t>(
                                                   (s * 7919 + i * 131) % vocabulary)})});
            }
            benchmark::DoNotOptimize(forwardCachedBatch(items, options).data());
        }
        tokens += steps * count;
    }
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(batchedDecode)
    ->ArgNames({"sessions", "weights", "threads"})
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// The batched step's projection alone: `rows` input rows against the bench model's classifier
// shape (288 inputs, 32000 outputs) in float32 or bfloat16 storage, on `threads` threads (0: all).
// GFLOP/s counts one multiply and one add per term, to be set beside the machine's peak.
void projectRows(benchmark::State& state) {
    namespace detail = Nuvexis::Core::Tarvel::detail;
    constexpr std::uint64_t in_dim = 288;
    const auto out_dim = static_cast<std::uint64_t>(state.range(3));
    const auto rows = static_cast<std::uint64_t>(state.range(0));
    const std::int64_t storage = state.range(1);  // 0 float32, 1 bfloat16, 2 double
    const auto threads = static_cast<std::uint32_t>(state.range(2));
    Tensor w({out_dim, in_dim}, 0.0, true);
    for (std::size_t e = 0; e < w.data.size(); ++e) {
        const double value = std::sin(0.37 * static_cast<double>(e)) * 0.05;
        std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        if (storage == 1) bits &= 0xFFFF0000u;
        w.data[e] = storage == 2 ? value : static_cast<double>(std::bit_cast<float>(bits));
    }
    const detail::PackedTensor weight = detail::packTensor(w);
    w = Tensor();
    Tensor input({rows, in_dim}, 0.0, true);
    for (std::size_t i = 0; i < input.data.size(); ++i) {
        input.data[i] = std::cos(0.11 * static_cast<double>(i));
    }
    for (auto _ : state) {
        Tensor out;
        detail::runWithThreads(threads, [&] {
            out = detail::linear(input, weight, rows, in_dim, out_dim, true);
        });
        benchmark::DoNotOptimize(out.data.data());
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["GFLOP/s"] =
        benchmark::Counter(2e-9 * static_cast<double>(rows * in_dim * out_dim) * iterations,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(projectRows)
    ->ArgNames({"rows", "storage", "threads", "outputs"})
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {1, 0}, {1024, 32000}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarvel_bench
