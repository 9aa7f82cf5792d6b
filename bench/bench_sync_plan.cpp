// The fonts adapter's plan over a large catalog: the sync run makes it once per run, after the
// catalog read, so a catalog of tens of thousands of fonts must plan in well under a second.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "sync/adapters.h"

namespace {

std::string hex64(std::uint64_t n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
    return buf;
}

void PlanLargeCatalog(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<api::RemoteFont> catalog;
    std::set<std::string> local;
    std::vector<config::ManagedFont> installed;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string sha = hex64(i);
        catalog.push_back(api::RemoteFont{"1d3b7c1e-0f6a-4b5c-9d2e-1a2b3c4d5e6f", sha, "Font" + std::to_string(i) + ".ttf", 1000});
        // Nine in ten are here already, one in ten of them installed by the program.
        if (i % 10 != 0) local.insert(sha);
        if (i % 10 == 1) installed.push_back(config::ManagedFont{"", sha, "F.ttf", "/f/F.ttf", 1000, {}});
    }
    // Some installed fonts left the catalog.
    for (std::uint64_t i = n; i < n + n / 100; ++i) installed.push_back(config::ManagedFont{"", hex64(i), "G.ttf", "/f/G.ttf", 1, {}});
    for (auto _ : state) {
        auto plan = adapters::FONTS.plan(local, catalog, installed);
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(PlanLargeCatalog)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
