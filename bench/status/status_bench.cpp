// The status dashboard's cost per refresh, apart from the network: rendering
// the cards (coloured as on a terminal, and plain), and building them from the
// cluster records (status rules, progress-file lookups) before rendering. The
// peer, measured in the same run, is the table printer of `cluster list`
// laying out the same number of rows.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON -DNIMBREL_TESTS=OFF
//   cmake --build build/bench --target bench_status && build/bench/bench/bench_status

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/status/status.h"
#include "cmd/status/cards.h"
#include "pkg/table/table.h"

namespace {

using nlohmann::json;
using nimbrel::cmd::StatusCardData;

// Cards in every colour, with bars empty, partial, full and overflowing, and
// a few headers long enough to be cut.
std::vector<StatusCardData> cards(int count) {
  static const char* kStatuses[] = {"INUSE", "READY", "PENDING", "DELETED", "FAILED"};
  std::vector<StatusCardData> out;
  for (int i = 0; i < count; ++i) {
    StatusCardData c;
    c.ID = std::to_string(100000 + i);
    c.ShortName = i % 7 == 0 ? fmt::format("experiment-{}-with-a-long-name", i) : fmt::format("exp{}", i);
    c.Status = kStatuses[i % 5];
    c.StatusProgress = (i * 7) % 120;
    c.JobCount = i % 31;
    c.NumNodes = 1 + i % 8;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<json> records(int count) {
  static const char* kStatuses[] = {"INUSE", "READY", "PENDING", "FAILED"};
  std::vector<json> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({{"id", 100000 + i},
                   {"short_name", fmt::format("exp{}", i)},
                   {"status", kStatuses[i % 4]},
                   {"num_nodes", 1 + i % 8}});
  }
  return out;
}

void BM_RenderCards(benchmark::State& state) {
  const auto data = cards(static_cast<int>(state.range(0)));
  const bool color = state.range(1) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    nimbrel::cmd::RenderCardsToString(out, data, color, 200);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RenderCards)->ArgNames({"cards", "color"})->Args({1000, 1})->Args({1000, 0})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

// Building the cards as a refresh does once the answers are in: one
// progress-file lookup per cluster (none exist here, the common case).
void BM_BuildAndRender(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / fmt::format("bench-status-{}", getpid());
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  const auto data = records(static_cast<int>(state.range(0)));
  std::map<std::string, std::int64_t> counts;
  for (int i = 0; i < state.range(0); i += 3) counts[std::to_string(100000 + i)] = i % 9;
  for (auto _ : state) {
    auto built = nimbrel::cmd::BuildStatusCards(data, counts, std::chrono::system_clock::now());
    std::string out;
    nimbrel::cmd::RenderCardsToString(out, built, true, 200);
    benchmark::DoNotOptimize(out.data());
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_BuildAndRender)->ArgName("cards")->Arg(1000)->Unit(benchmark::kMillisecond);

// The peer: the bordered table of `cluster list` with the same number of rows.
void BM_PeerTable(benchmark::State& state) {
  const auto data = cards(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nimbrel::table::Writer w;
    w.SetHeader({"ID", "SHORT NAME", "STATUS", "PROGRESS", "JOBS", "NODES"});
    for (const auto& c : data) {
      w.Append({c.ID, c.ShortName, c.Status, std::to_string(c.StatusProgress), std::to_string(c.JobCount),
                std::to_string(c.NumNodes)});
    }
    std::string out = w.String();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PeerTable)->ArgName("rows")->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
