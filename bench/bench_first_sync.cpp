// The first sync of the demo account (fonts, graphics, two saved projects) against the fake
// service, beside a bare download of the same bytes from the same service: the API listings and
// one plain GET per file, reusing connections as the client does, written to disk. The two
// alternate in one run; prints min and median of each, their ratios, and the flushes (fsync and
// fdatasync calls) one first sync makes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_server/demo.h"
#include "fake_server/fake_cindral.h"
#include "library/graphics.h"
#include "library/projects.h"
#include "store/config.h"
#include "store/credentials.h"
#include "sync/library_runs.h"
#include "sync/sync.h"

// Every flush of this process goes through these: the program's code is linked into this binary,
// so its calls land here first. Counted and timed, then passed to the kernel.
namespace {
std::atomic<long> FLUSHES{0};
std::atomic<std::int64_t> FLUSH_NANOSECONDS{0};

int timed_flush(long call, int fd) {
    ++FLUSHES;
    const auto start = std::chrono::steady_clock::now();
    const int rc = static_cast<int>(::syscall(call, fd));
    FLUSH_NANOSECONDS += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return rc;
}
}  // namespace
extern "C" int fsync(int fd) { return timed_flush(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return timed_flush(SYS_fdatasync, fd); }

namespace {

namespace fs = std::filesystem;
constexpr int ROUNDS = 15;

struct World {
    fs::path root;
    std::unique_ptr<fake::Cindral> server;
    fake::Device device;
    fake::DemoContent content;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        w->root = bench::scratch_dir("first-sync");
        w->server = std::make_unique<fake::Cindral>();
        w->content = fake::add_demo_account(*w->server);
        w->device = w->server->add_device("Bench");
        credentials::store::use_operations(credentials::store::memory_operations());
        (void)credentials::store::save(w->device.token);
        return w;
    }();
    return *w;
}

// A fresh computer: empty folders and a config.json that names the paired device. The rounds'
// folders stay until the bench ends: on ext4 without a journal, a file system that has just
// deleted many files is slow to create new ones (it skips recently freed inodes), which would
// slow each round by the deletions of the one before, and the first sync creates more files
// (temporary names, state files, folders) than the bare download.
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

// One GET on the handle (whose connections stay open for the next), the body written to `target`
// (or dropped when empty).
void fetch(CURL* curl, const std::string& url, const std::optional<std::string>& token, const fs::path& target) {
    FILE* out = std::fopen(target.empty() ? "/dev/null" : target.c_str(), "wb");
    curl_slist* headers = nullptr;
    if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_out);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_perform(curl);
    std::fclose(out);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
}

// The same bytes with nothing else: the three listings, then every file by its address. One
// handle per download, as the program makes one client per sync.
void bare_download(World& w, const fs::path& dir) {
    const std::string api = w.server->base_url() + "/api/sync/v1";
    CURL* curl = curl_easy_init();
    for (const char* listing : {"/fonts", "/graphics", "/projects"}) fetch(curl, api + listing, w.device.token, {});
    int n = 0;
    for (const auto& f : w.server->fonts())
        fetch(curl, w.server->blob_url("fonts/" + f.sha256), std::nullopt, dir / fmt::format("{}", n++));
    for (const auto& g : w.server->graphics())
        fetch(curl, api + "/graphics/" + g.id, w.device.token, dir / fmt::format("{}", n++));
    for (const auto& p : w.server->projects())
        for (const auto& f : p.files)
            fetch(curl, w.server->blob_url("projects/" + f.id), std::nullopt, dir / fmt::format("{}", n++));
    curl_easy_cleanup(curl);
}

void BM_FirstSyncBesideBareDownload(benchmark::State& state) {
    auto& w = world();
    sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    int run = 0;
    std::vector<long> flushes;
    std::vector<double> flush_seconds, without_flushes;
    std::optional<std::string> failure;
    auto first_sync = [&] {
        fs::path dir = fresh_computer(w, run++);
        FLUSHES = 0;
        FLUSH_NANOSECONDS = 0;
        double s = bench::seconds([&] {
            auto report = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {});
            if (!report) failure = report.error().message;
        });
        flushes.push_back(FLUSHES.load());
        flush_seconds.push_back(static_cast<double>(FLUSH_NANOSECONDS.load()) / 1e9);
        without_flushes.push_back(s - flush_seconds.back());
        return s;
    };
    auto bare = [&] {
        fs::path dir = w.root / fmt::format("bare-{}", run++);
        fs::create_directories(dir);
        return bench::seconds([&] { bare_download(w, dir); });
    };
    std::vector<std::vector<double>> times;
    for (auto _ : state) times = bench::alternate(ROUNDS, {first_sync, bare});
    if (failure) state.SkipWithError(failure->c_str());
    auto a = bench::spread(times[0]), b = bench::spread(times[1]);
    auto in_flushes = bench::spread(flush_seconds), rest = bench::spread(without_flushes);
    auto [least, most] = std::minmax_element(flushes.begin(), flushes.end());
    state.counters["bytes"] = static_cast<double>(w.content.bytes);
    state.counters["flushes"] = static_cast<double>(*most);
    fmt::print("{} rounds, alternating:\n"
               "  first sync     {}\n"
               "  bare download  {}\n"
               "  ratio          {:.2f}x at min, {:.2f}x at median (goal 5x)\n"
               "  flushes per first sync {}{} (goal at most 25), taking {}\n"
               "  first sync less its flushes {}: {:.2f}x at min, {:.2f}x at median\n"
               "  (the bare download flushes nothing; the first sync flushes every file it places and every\n"
               "  state file it saves, as its durability promises require; on ext4 without a journal,\n"
               "  file creation slows for some minutes after many deletions, other benches' included,\n"
               "  and the first sync creates more files than the bare download)\n",
               ROUNDS, bench::ms(a), bench::ms(b), a.min / b.min, a.median / b.median, *least,
               *least == *most ? std::string() : fmt::format(" to {}", *most), bench::ms(in_flushes),
               bench::ms(rest), rest.min / b.min, rest.median / b.median);
}

BENCHMARK(BM_FirstSyncBesideBareDownload)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
