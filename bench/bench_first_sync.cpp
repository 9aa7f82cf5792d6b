// The first sync of the demo account (fonts, graphics, two saved projects) against the fake
// service, beside the floors it is measured against: a bare download of the same bytes from the
// same service (the API listings and one plain GET per file, reusing connections as the client
// does, written to disk), (a) that download with a flush of each file and of its folder, the
// floor the durability promises set, and (b) a replay of the requests the first sync itself made.
// All four alternate in one run; prints min and median of each, of the rounds' ratios, and the
// flushes (fsync and fdatasync calls) one first sync makes. Then the same at 200 and 1,000
// generated catalog fonts of the demo's mean size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tests/font_builder.h"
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
// so its calls land here first. Counted and timed, then passed to the kernel. Flushes made at the
// same time on two threads count their time once: the time during which any flush was under way.
namespace {
std::atomic<long> FLUSHES{0};
std::atomic<std::int64_t> FLUSH_NANOSECONDS{0};
std::mutex FLUSHING_MUTEX;
int flushing = 0;
std::chrono::steady_clock::time_point flushing_since;

int timed_flush(long call, int fd) {
    ++FLUSHES;
    {
        std::lock_guard lock(FLUSHING_MUTEX);
        if (flushing++ == 0) flushing_since = std::chrono::steady_clock::now();
    }
    const int rc = static_cast<int>(::syscall(call, fd));
    std::lock_guard lock(FLUSHING_MUTEX);
    if (--flushing == 0)
        FLUSH_NANOSECONDS +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - flushing_since).count();
    return rc;
}
}  // namespace
extern "C" int fsync(int fd) { return timed_flush(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return timed_flush(SYS_fdatasync, fd); }

namespace {

namespace fs = std::filesystem;

// An account on its own fake service, with a paired computer.
struct Account {
    fs::path root;
    std::unique_ptr<fake::Cindral> server;
    fake::Device device;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

void pair(Account& a, const char* label) {
    a.root = bench::scratch_dir(label);
    a.device = a.server->add_device("Bench");
    credentials::store::use_operations(credentials::store::memory_operations());
    (void)credentials::store::save(a.device.token);
}

Account& demo() {
    static Account* a = [] {
        auto* a = new Account;
        a->server = std::make_unique<fake::Cindral>();
        auto content = fake::add_demo_account(*a->server);
        a->files = content.fonts + content.graphics;
        for (const auto& p : a->server->projects()) a->files += p.files.size();
        a->bytes = content.bytes;
        pair(*a, "first-sync");
        return a;
    }();
    return *a;
}

// The demo account's mean font size, so the generated catalogs cost what real fonts of it would.
std::uint64_t demo_mean_font_bytes() {
    std::uint64_t sum = 0;
    auto fonts = demo().server->fonts();
    for (const auto& f : fonts) sum += f.size_bytes;
    return fonts.empty() ? 400000 : sum / fonts.size();
}

// An account whose catalog holds `n` generated fonts of the demo's mean size and nothing else.
Account generated(std::size_t n) {
    Account a;
    a.server = std::make_unique<fake::Cindral>();
    const std::uint64_t mean = demo_mean_font_bytes();
    for (std::size_t i = 0; i < n; ++i) {
        std::u16string family = u"Bench Catalog ";
        for (char c : std::to_string(i)) family += static_cast<char16_t>(c);
        std::string empty = font_builder::font(font_builder::names_of(family, u"Regular"));
        std::string bytes = font_builder::font(font_builder::names_of(family, u"Regular"),
                                               mean > empty.size() ? mean - empty.size() : 0);
        a.bytes += bytes.size();
        a.server->add_font(fmt::format("BenchCatalog{}.ttf", i), std::move(bytes));
    }
    a.files = n;
    pair(a, "first-sync-scale");
    return a;
}

// A fresh computer: empty folders and a config.json that names the paired device. The rounds'
// folders stay until the account is done: on ext4 without a journal, a file system that has just
// deleted many files is slow to create new ones (it skips recently freed inodes), which would
// slow each round by the deletions of the one before, and the first sync creates more files
// (temporary names, state files, folders) than the bare download.
fs::path fresh_computer(Account& a, int run) {
    fs::path dir = a.root / fmt::format("run-{}", run);
    fs::create_directories(dir);
    ::setenv("CDV_DESKTOP_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("CDV_USER_FONT_DIR", (dir / "fonts").c_str(), 1);
    ::setenv("CDV_GRAPHICS_DIR", (dir / "Cindral").c_str(), 1);
    ::setenv("CDV_PROJECTS_DIR", (dir / "Cindral Projects").c_str(), 1);
    credentials::store::use_operations(credentials::store::memory_operations());
    (void)credentials::store::save(a.device.token);
    (void)config::mutate_config([&](config::AppConfig& c) {
        c.device_id = a.device.id;
        c.server_url = a.server->base_url();
    });
    return dir;
}

std::size_t write_out(char* data, std::size_t size, std::size_t n, void* file) {
    return std::fwrite(data, size, n, static_cast<FILE*>(file));
}

std::size_t drop(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One GET on the handle (whose connections stay open for the next), the body written to `target`
// (or dropped when empty), flushed to the disk when `flush` is set.
void fetch(CURL* curl, const std::string& url, const std::optional<std::string>& token, const fs::path& target,
           bool flush) {
    FILE* out = std::fopen(target.empty() ? "/dev/null" : target.c_str(), "wb");
    curl_slist* headers = nullptr;
    if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_out);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_perform(curl);
    if (flush && !target.empty()) {
        std::fflush(out);
        ::fsync(::fileno(out));
    }
    std::fclose(out);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
}

// The same bytes with nothing else: the three listings, then every file by its address. One
// handle per download, as the program makes one client per sync. With `flush`, each file is
// flushed as it is written and the folder once at the end: the least a download that survives a
// power cut must do.
void bare_download(Account& a, const fs::path& dir, bool flush) {
    const std::string api = a.server->base_url() + "/api/sync/v1";
    CURL* curl = curl_easy_init();
    for (const char* listing : {"/fonts", "/graphics", "/projects"}) fetch(curl, api + listing, a.device.token, {}, false);
    int n = 0;
    for (const auto& f : a.server->fonts())
        fetch(curl, a.server->blob_url("fonts/" + f.sha256), std::nullopt, dir / fmt::format("{}", n++), flush);
    for (const auto& g : a.server->graphics())
        fetch(curl, api + "/graphics/" + g.id, a.device.token, dir / fmt::format("{}", n++), flush);
    for (const auto& p : a.server->projects())
        for (const auto& f : p.files)
            fetch(curl, a.server->blob_url("projects/" + f.id), std::nullopt, dir / fmt::format("{}", n++), flush);
    curl_easy_cleanup(curl);
    if (flush)
        if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
}

// The requests one first sync made, sent again as they were (method, address, token, body),
// the answers dropped: what the program's request list costs without its work. A GET reuses the
// connection, any other request goes on a fresh one, as the program's client does.
void replay(Account& a, const std::vector<fake::LoggedRequest>& requests) {
    CURL* reused = curl_easy_init();
    for (const auto& r : requests) {
        const bool get = r.method == "GET";
        CURL* curl = get ? reused : curl_easy_init();
        const std::string url = (r.host == fake::Host::Api ? a.server->base_url() : a.server->storage_url()) + r.target;
        curl_slist* headers = nullptr;
        for (const char* name : {"Authorization", "Content-Type"})
            if (auto v = r.header(name)) headers = curl_slist_append(headers, fmt::format("{}: {}", name, *v).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
        if (get) {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        if (!get) curl_easy_cleanup(curl);
    }
    curl_easy_cleanup(reused);
}

struct Figures {
    bench::Spread first_sync, bare, flushed, replayed;
    bench::Spread to_flushed, to_bare, to_replay;  // spreads of the rounds' ratios
    long least_flushes = 0, most_flushes = 0, bare_flushes = 0;
    bench::Spread in_flushes, without_flushes, flushed_without_flushes;
    std::size_t requests = 0;
    std::optional<std::string> failure;
};

// Rounds of the four subjects, alternating: the first sync, the bare download, the bare download
// flushed, and the replay of the first sync's requests (taken from a first sync before the rounds).
Figures measure(Account& a, int rounds) {
    sync_engine::install_library_runs({graphics::sync_graphics, projects::sync_projects});
    Figures out;
    int run = 0;
    std::vector<long> flushes;
    std::vector<double> flush_seconds, rest, bare_rest;
    auto sync_once = [&] {
        fresh_computer(a, run++);
        FLUSHES = 0;
        FLUSH_NANOSECONDS = 0;
        double s = bench::seconds([&] {
            auto report = sync_engine::run_sync_observed(sync_engine::SyncTrigger::Manual, {});
            if (!report) out.failure = report.error().message;
        });
        flushes.push_back(FLUSHES.load());
        flush_seconds.push_back(static_cast<double>(FLUSH_NANOSECONDS.load()) / 1e9);
        rest.push_back(s - flush_seconds.back());
        return s;
    };
    a.server->clear_log();
    sync_once();  // also the warm-up
    const auto requests = a.server->requests();
    out.requests = requests.size();
    flushes.clear();
    flush_seconds.clear();
    rest.clear();

    auto bare = [&](bool flush) {
        fs::path dir = a.root / fmt::format("bare-{}", run++);
        fs::create_directories(dir);
        FLUSHES = 0;
        FLUSH_NANOSECONDS = 0;
        double s = bench::seconds([&] { bare_download(a, dir, flush); });
        if (flush) {
            out.bare_flushes = FLUSHES.load();
            bare_rest.push_back(s - static_cast<double>(FLUSH_NANOSECONDS.load()) / 1e9);
        }
        return s;
    };
    auto times = bench::alternate(rounds, {sync_once, [&] { return bare(false); }, [&] { return bare(true); },
                                           [&] { return bench::seconds([&] { replay(a, requests); }); }});
    out.first_sync = bench::spread(times[0]);
    out.bare = bench::spread(times[1]);
    out.flushed = bench::spread(times[2]);
    out.replayed = bench::spread(times[3]);
    out.to_flushed = bench::spread(bench::ratios(times[0], times[2]));
    out.to_bare = bench::spread(bench::ratios(times[0], times[1]));
    out.to_replay = bench::spread(bench::ratios(times[0], times[3]));
    auto [least, most] = std::minmax_element(flushes.begin(), flushes.end());
    out.least_flushes = *least;
    out.most_flushes = *most;
    out.in_flushes = bench::spread(flush_seconds);
    out.without_flushes = bench::spread(rest);
    out.flushed_without_flushes = bench::spread(bare_rest);
    return out;
}

void print(const char* what, const Account& a, int rounds, const Figures& f, double goal) {
    fmt::print("{}: {} files, {:.1f} MB; {} rounds alternating ({})\n"
               "  first sync                    {}\n"
               "  bare download                 {}\n"
               "  (a) bare download, flushed    {}   ({} flushes: each file and the folder)\n"
               "  (b) replay of its {} requests {}\n"
               "  first sync / bare download    {:.2f}x at min, {:.2f}x at median\n"
               "  first sync / (b) replay       {:.2f}x at min, {:.2f}x at median\n"
               "  flushes per first sync {}{}, under way for {}\n"
               "  less their flushes: first sync {}, (a) {}\n"
               "  {}\n",
               what, a.files, static_cast<double>(a.bytes) / 1e6, rounds, bench::load_average(), bench::ms(f.first_sync),
               bench::ms(f.bare), bench::ms(f.flushed), f.bare_flushes, f.requests, bench::ms(f.replayed),
               f.to_bare.min, f.to_bare.median, f.to_replay.min, f.to_replay.median, f.least_flushes,
               f.least_flushes == f.most_flushes ? std::string() : fmt::format(" to {}", f.most_flushes),
               bench::ms(f.in_flushes), bench::ms(f.without_flushes), bench::ms(f.flushed_without_flushes),
               bench::goal_line("first sync / (a)", f.to_flushed, goal));
}

void BM_FirstSyncBesideBareDownload(benchmark::State& state) {
    auto& a = demo();
    constexpr int ROUNDS = 15;
    Figures f;
    for (auto _ : state) f = measure(a, ROUNDS);
    if (f.failure) state.SkipWithError(f.failure->c_str());
    state.counters["flushes"] = static_cast<double>(f.most_flushes);
    print("demo account", a, ROUNDS, f, 1.3);
}
BENCHMARK(BM_FirstSyncBesideBareDownload)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with generated catalogs of 200 and 1,000 fonts; the per-font cost at 1,000 against 200.
void BM_FirstSyncAtScale(benchmark::State& state) {
    std::vector<std::pair<std::size_t, Figures>> done;
    for (auto _ : state)
        for (std::size_t n : {std::size_t{200}, std::size_t{1000}}) {
            Account a = generated(n);
            const int rounds = n <= 200 ? 7 : 5;
            Figures f = measure(a, rounds);
            if (f.failure) state.SkipWithError(f.failure->c_str());
            print(n <= 200 ? "200 generated fonts" : "1,000 generated fonts", a, rounds, f, 1.1);
            done.emplace_back(n, f);
            std::error_code ec;
            fs::remove_all(a.root, ec);  // about 0.4 MB per font and subject
        }
    if (done.size() == 2) {
        const double small = static_cast<double>(done[0].first), large = static_cast<double>(done[1].first);
        bench::Spread per_font{(done[1].second.first_sync.min / large) / (done[0].second.first_sync.min / small),
                               (done[1].second.first_sync.median / large) / (done[0].second.first_sync.median / small)};
        fmt::print("  per font: {:.2f} ms at 200, {:.2f} ms at 1,000 (medians)\n  {}\n",
                   done[0].second.first_sync.median * 1e3 / small, done[1].second.first_sync.median * 1e3 / large,
                   bench::goal_line("per-font cost at 1,000 / at 200", per_font, 1.2));
    }
}
BENCHMARK(BM_FirstSyncAtScale)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
