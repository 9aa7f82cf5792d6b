// The first sync of the demo account (fonts, graphics, two saved projects) against the fake
// service, beside a bare download of the same bytes from the same service: the API listings and
// one plain GET per file on a fresh connection, written to disk. Prints the ratio of the two.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_server/demo.h"
#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/credentials.h"
#include "store/logging.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "sync/library_runs.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;

struct World {
    fs::path root;
    std::unique_ptr<fake::Cindral> server;
    fake::Device device;
    fake::DemoContent content;
    double sync_seconds = 0;  // mean of one run
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        char tmpl[] = "/tmp/cindral-bench-first-sync-XXXXXX";
        w->root = ::mkdtemp(tmpl);
        w->server = std::make_unique<fake::Cindral>();
        w->content = fake::add_demo_account(*w->server);
        w->device = w->server->add_device("Bench");
        credentials::store::use_operations(credentials::store::memory_operations());
        (void)credentials::store::save(w->device.token);
        return w;
    }();
    return *w;
}

// A fresh computer: empty folders and a config.json that names the paired device.
fs::path fresh_computer(World& w, int run) {
    fs::path dir = w.root / fmt::format("run-{}", run);
    fs::create_directories(dir);
    ::setenv("CDV_DESKTOP_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("CDV_USER_FONT_DIR", (dir / "fonts").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", (dir / "Cindral").c_str(), 1);
    ::setenv("CDV_PROJECTS_DIR", (dir / "Cindral Projects").c_str(), 1);
    (void)config::mutate_config([&](config::AppConfig& c) {
        c.device_id = w.device.id;
        c.server_url = w.server->base_url();
    });
    return dir;
}

std::size_t write_out(char* data, std::size_t size, std::size_t n, void* file) {
    return std::fwrite(data, size, n, static_cast<FILE*>(file));
}

// One GET, the body written to `target` (or dropped when empty).
void fetch(const std::string& url, const std::optional<std::string>& token, const fs::path& target) {
    CURL* curl = curl_easy_init();
    FILE* out = std::fopen(target.empty() ? "/dev/null" : target.c_str(), "wb");
    curl_slist* headers = nullptr;
    if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_out);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_perform(curl);
    std::fclose(out);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_FirstSyncOfTheDemoAccount(benchmark::State& state) {
    auto& w = world();
    sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    int run = 0;
    std::chrono::duration<double> total{};
    for (auto _ : state) {
        state.PauseTiming();
        fresh_computer(w, run++);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto report = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {});
        total += std::chrono::steady_clock::now() - start;
        if (!report) state.SkipWithError(report.error().message.c_str());
    }
    if (state.iterations()) w.sync_seconds = total.count() / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(w.content.bytes);
}

// The same bytes with nothing else: the three listings, then every file by its storage URL.
void BM_BareDownloadOfTheSameBytes(benchmark::State& state) {
    auto& w = world();
    const std::string api = w.server->base_url() + "/api/sync/v1";
    int run = 0;
    std::chrono::duration<double> total{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = w.root / fmt::format("bare-{}", run++);
        fs::create_directories(dir);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const char* listing : {"/fonts", "/graphics", "/projects"}) fetch(api + listing, w.device.token, {});
        int n = 0;
        for (const auto& f : w.server->fonts())
            fetch(w.server->blob_url("fonts/" + f.sha256), std::nullopt, dir / fmt::format("{}", n++));
        for (const auto& g : w.server->graphics())
            fetch(api + "/graphics/" + g.id, w.device.token, dir / fmt::format("{}", n++));
        for (const auto& p : w.server->projects())
            for (const auto& f : p.files)
                fetch(w.server->blob_url("projects/" + f.id), std::nullopt, dir / fmt::format("{}", n++));
        total += std::chrono::steady_clock::now() - start;
    }
    state.counters["bytes"] = static_cast<double>(w.content.bytes);
    if (state.iterations() && w.sync_seconds > 0) {
        const double bare = total.count() / static_cast<double>(state.iterations());
        state.SetLabel(fmt::format("first sync {:.1f} ms / bare {:.1f} ms = {:.2f}x", w.sync_seconds * 1e3, bare * 1e3,
                                   w.sync_seconds / bare));
    }
}

BENCHMARK(BM_FirstSyncOfTheDemoAccount)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareDownloadOfTheSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
