// `cluster list` as a table for many clusters: decoding a canned NCP answer,
// the default filter, the nine columns per record (uptime included) and the
// bordered table. Also the table alone, to see where the time goes.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCH=ON
//   cmake --build build/bench --target bench_table && build/bench/bench/bench_table

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/clusterutil/clusterutil.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/table/table.h"
#include "pkg/timeutil/timeutil.h"

namespace {

using nlohmann::json;

// A deterministic answer of /api/v1/users/clusters/ with `count` records:
// mixed clouds and statuses (every tenth deleted), names longer than the wrap
// width, node counts as numbers and as text, a few records missing keys.
std::string cannedResponse(int count) {
  static const char* kClouds[] = {"aws", "azure", "gcp"};
  static const char* kTypes[] = {"t2.medium", "Standard_NC24ads_A100_v4", "n1-standard-4", "p3.2xlarge"};
  static const char* kRegions[] = {"us-west-2", "westeurope", "us-central1", "eu-west-1"};
  static const char* kStatuses[] = {"READY", "PENDING", "INUSE",   "DOWN",  "READY",
                                    "READY", "INUSE",   "PENDING", "READY", "DELETED"};
  json clusters = json::array();
  for (int i = 0; i < count; ++i) {
    json c = {
        {"id", 100000 + i},
        {"name", fmt::format("research-team-{}-gpu-training-clst-{}", i % 97, 100000 + i)},
        {"status", kStatuses[i % 10]},
        {"cloud", kClouds[i % 3]},
        {"instance_type", kTypes[i % 4]},
        {"region", kRegions[i % 4]},
        {"created_at",
         fmt::format("2024-0{}-1{}T0{}:1{}:00.{:03}Z", 1 + i % 9, i % 10, i % 10, i % 6, i % 1000)},
        {"deleted_at", i % 10 == 9 ? json("2024-12-31T23:59:59Z") : json()},
    };
    if (i % 5 == 0) c["short_name"] = fmt::format("exp {} with a longer description", i);
    if (i % 7 == 0) {
      c["num_nodes"] = fmt::format("{}", 1 + i % 8);
    } else if (i % 13 != 0) {
      c["num_nodes"] = 1 + i % 8;
    }
    clusters.push_back(std::move(c));
  }
  return clusters.dump();
}

// The textual form of a member; `missing` when the record lacks it.
std::string text(const json& record, const char* key, const char* missing = "<nil>") {
  auto it = record.find(key);
  return it == record.end() ? missing : nimbrel::jsontext::Text(*it);
}

std::string shortName(const json& record) {
  auto it = record.find("short_name");
  std::string s = it == record.end() || it->is_null() ? "" : nimbrel::jsontext::Text(*it);
  return s.empty() ? "None" : s;
}

std::string renderClusterTable(const std::string& body) {
  json parsed = json::parse(body);
  std::vector<json> records(parsed.begin(), parsed.end());
  std::vector<json> kept = nimbrel::clusterutil::FilterClusters(records, {});
  nimbrel::table::Writer w;
  w.SetHeader({"ID", "CLUSTER NAME", "SHORT NAME", "STATUS", "CLOUD", "INSTANCE TYPE", "NUM NODES", "REGION",
               "UPTIME"});
  static const json kMissing;
  for (const json& c : kept) {
    w.Append({text(c, "id"), text(c, "name"), shortName(c), text(c, "status"), text(c, "cloud"),
              text(c, "instance_type"), text(c, "num_nodes", "N/A"), text(c, "region", "N/A"),
              nimbrel::timeutil::CalculateDuration(c.contains("created_at") ? c["created_at"] : kMissing,
                                                   c.contains("deleted_at") ? c["deleted_at"] : kMissing)});
  }
  return w.String();
}

void BM_ClusterListTable(benchmark::State& state) {
  const std::string body = cannedResponse(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = renderClusterTable(body);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ClusterListTable)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_TableOnly(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    rows.push_back({std::to_string(100000 + i),
                    fmt::format("research-team-{}-gpu-training-clst-{}", i % 97, i),
                    i % 5 == 0 ? fmt::format("exp {} with a longer description", i) : "None", "READY", "aws",
                    "Standard_NC24ads_A100_v4", std::to_string(1 + i % 8), "us-west-2", "12d 3h 4m"});
  }
  for (auto _ : state) {
    nimbrel::table::Writer w;
    w.SetHeader({"ID", "CLUSTER NAME", "SHORT NAME", "STATUS", "CLOUD", "INSTANCE TYPE", "NUM NODES",
                 "REGION", "UPTIME"});
    for (const auto& r : rows) w.Append(r);
    benchmark::DoNotOptimize(w.String());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_TableOnly)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
