/*
 * Each test gets a throwaway computer: SetUp makes two temporary folders, points the environment
 * at paths inside them, installs a log and a recording sleeper, and connects a client to the fake
 * server. A test changes files or the server's graphics, calls run() or try_run(), then compares
 * local(), online(), counts(), progress and sleeps. Skipped ids carry over from one run() to the
 * next, while the request log starts empty at each run. The environment, sleeper and log facility
 * outlive the fixture object, so TearDown has to reset them.
 */
#pragma once
// A computer with a graphics folder and a data folder in fresh temporary folders, a paired device
// on the fake service, and helpers to read and change both sides of the graphics sync.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "account/api.h"
#include "fake_server/fake_cindral.h"
#include "library/graphics.h"
#include "store/logging.h"

namespace test_support {

namespace fs = std::filesystem;

class GraphicsTest : public ::testing::Test {
public:
    void SetUp() override { set_up_folders("/tmp"); }

    // `data_parent` holds the data folder (another file system moves into the holding folder by copy).
    void set_up_folders(const fs::path& data_parent) {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/cindral-graphics-XXXXXX";
        root_ = fs::path(::mkdtemp(tmpl));
        std::string data_tmpl = (data_parent / "cindral-graphics-data-XXXXXX").string();
        data_root_ = fs::path(::mkdtemp(data_tmpl.data()));
        data = data_root_ / "data";
        // Only the path is formed here; the graphics folder itself is not created, so a test can
        // start without one and local() is then empty.
        folder = root_ / "Cindral";
        ::setenv("CDV_DESKTOP_DATA_DIR", data.c_str(), 1);
        ::setenv("CDV_GRAPHICS_DIR", folder.c_str(), 1);
        auto facility = logging::plugin(root_ / "logs");
        // A failed ASSERT leaves only this function, but GoogleTest then skips the test body and
        // still calls TearDown.
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);
        graphics::reset_caches();
        // Waits are noted instead of slept, so a run with retries ends at once and a test can
        // check the delays it asked for.
        graphics::test_hooks::set_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
        device = server.add_device("Studio");
        // The client keeps the real time-outs: a 10 MB upload on a busy machine takes seconds.
        auto c = api::ApiClient::with_timeouts(server.base_url(), device.token, api::SYNC_TIMEOUTS);
        ASSERT_TRUE(c.ok());
        client.emplace(std::move(c).value());
    }

    void TearDown() override {
        // The sleeper holds a pointer to this fixture, so it must be gone before the object is
        // destroyed.
        graphics::test_hooks::set_sleeper(nullptr);
        logging::set_facility(nullptr);
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        ::unsetenv("CDV_GRAPHICS_DIR");
        std::error_code ec;
        // A test may have taken write permission from the folder, and remove_all could not empty
        // it then. The error code keeps a folder that was never created from throwing.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
        fs::remove_all(data_root_, ec);
    }

    // One graphics run; its skipped ids are remembered for the next run, as the sync run does.
    graphics::GraphicsOutcome run() {
        // Clearing here is what makes counts() and progress describe this run alone.
        server.clear_log();
        progress.clear();
        auto out = graphics::sync_graphics(*client, device.id, skipped,
                                           [this](std::string_view stage, std::uint64_t done, std::uint64_t total) {
                                               progress.push_back({std::string(stage), done, total});
                                           });
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
        // A failed run is recorded as a test failure and gives an empty outcome; the skipped ids
        // stay as they were.
        if (!out.ok()) return {};
        for (const std::string& id : out->skipped) skipped.insert(id);
        return *out;
    }
    // For runs that may fail: the result is handed over unjudged, no progress is recorded, and
    // skipped ids are passed in but not added to.
    util::Result<graphics::GraphicsOutcome, error::AppError> try_run() {
        server.clear_log();
        return graphics::sync_graphics(*client, device.id, skipped, nullptr);
    }

    // ---- the local side
    void put(const std::string& rel, const std::string& bytes) {
        fs::path p = folder / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so a missing file and an empty one
    // look the same here.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string get(const std::string& rel) { return read(folder / rel); }
    // Every file below the graphics folder (hidden ones included), by relative path.
    std::map<std::string, std::string> local() {
        std::map<std::string, std::string> out;
        std::error_code ec;
        if (!fs::exists(folder, ec)) return out;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = read(it->path());
        }
        return out;
    }
    fs::path holding() const { return data / "Removed graphics"; }
    std::vector<fs::path> holding_entries() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(holding(), ec)) out.push_back(e.path());
        // Directory order is unspecified, so sorting keeps comparisons stable; a missing holding
        // folder gives an empty list.
        std::sort(out.begin(), out.end());
        return out;
    }
    graphics::GraphicsState state() {
        auto s = graphics::load_state();
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? *s : graphics::GraphicsState{};
    }
    std::string log_text() { return read(root_ / "logs" / "cdv-desktop.log"); }
    static void set_mtime_days_ago(const fs::path& p, int days) {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        // Three days back is 3 * 86400 = 259200 seconds. Access and modification time are both
        // set, on a link itself and not its target, which matches the lstat in age_days.
        times[0].tv_sec -= static_cast<time_t>(days) * 86400;
        times[1] = times[0];
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    static double age_days(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return (static_cast<double>(::time(nullptr)) - static_cast<double>(st.st_mtim.tv_sec)) / 86400.0;
    }

    // ---- the online side: "collection|name" -> content
    std::map<std::string, std::string> online() {
        std::map<std::string, std::string> out;
        // Two graphics with the same collection and name share one key, so the later one hides the
        // earlier.
        for (const fake::Graphic& g : server.graphics()) out[g.collection + "|" + g.name] = g.bytes;
        return out;
    }
    std::string id_of(const std::string& name) {
        for (const fake::Graphic& g : server.graphics())
            if (g.name == name) return g.id;
        ADD_FAILURE() << "no graphic " << name;
        return {};
    }

    // Requests of the last run by kind.
    struct Counts {
        std::size_t list = 0, fetch = 0, post = 0, put = 0, patch = 0;
        bool operator==(const Counts&) const = default;
    };
    Counts counts() {
        Counts c;
        for (const fake::LoggedRequest& r : server.requests()) {
            // The bare path is the listing or an upload; with a slash and an id after it, the
            // request concerns one graphic. A GET of the first kind counts as list, of the second
            // as fetch. Other methods, such as DELETE, are not counted.
            if (r.path == "/api/sync/v1/graphics") {
                if (r.method == "GET") ++c.list;
                if (r.method == "POST") ++c.post;
            } else if (r.path.rfind("/api/sync/v1/graphics/", 0) == 0) {
                if (r.method == "GET") ++c.fetch;
                if (r.method == "PUT") ++c.put;
                if (r.method == "PATCH") ++c.patch;
            }
        }
        return c;
    }

    struct Step {
        std::string stage;
        std::uint64_t done, total;
    };

    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    fake::Cindral server;
    fake::Device device;
    std::optional<api::ApiClient> client;
    std::set<std::string> skipped;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<Step> progress;
    fs::path folder;
    fs::path data;

private:
    fs::path root_;
    fs::path data_root_;
};

// Lets a failed EXPECT_EQ on two Counts print the figures by name.
inline std::ostream& operator<<(std::ostream& os, const GraphicsTest::Counts& c) {
    return os << "{list " << c.list << ", fetch " << c.fetch << ", post " << c.post << ", put " << c.put << ", patch "
              << c.patch << "}";
}

}  // namespace test_support
