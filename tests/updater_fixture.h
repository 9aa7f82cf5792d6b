#pragma once
// What the updater's tests share: signing keys made with libsodium in minisign's format, the fake
// service over HTTPS, a program file in a temporary folder, a fake clock for the gate wait, the
// events the page would receive and the log.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/updater.h"
#include "fake_server/fake_cindral.h"
#include "store/config.h"
#include "store/logging.h"
#include "sync/gate.h"

namespace test_support {

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The trusted comment a release of `version` for this machine is signed with.
inline std::string release_comment(std::string_view version) {
    return "cindral-desktop " + std::string(version) + " " + updater::platform_key(updater::machine_arch());
}

// A program for this machine as the updater sees one: the ELF header of the running test
// program followed by `body`.
inline std::string program_bytes(std::string_view body) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string header(64, '\0');
    self.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_TRUE(self) << "could not read this program's header";
    return header + std::string(body);
}

// A minisign key pair made at test time.
struct SigningKey {
    unsigned char pk[32];
    unsigned char sk[64];
    unsigned char id[8];

    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }
    std::string raw(const unsigned char* p, std::size_t n) const { return std::string(reinterpret_cast<const char*>(p), n); }

    // The base64 text of the public-key file, as the build setting carries it.
    std::string public_key() const {
        char hex[17];
        for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[7 - i]);
        std::string file = "untrusted comment: minisign public key " + std::string(hex) + "\n" +
                           base64("Ed" + raw(id, 8) + raw(pk, 32)) + "\n";
        return base64(file);
    }
    // The base64 text of a signature file over `data`: pre-hashed ("ED") unless `legacy`, with
    // the trusted comment of release 0.3.1 unless told otherwise.
    std::string sign(std::string_view data, bool legacy = false, std::string trusted = release_comment("0.3.1")) const {
        std::string message(data);
        if (!legacy) {
            unsigned char digest[64];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message = raw(digest, 64);
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        std::string global_message = raw(sig, 64) + trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk);
        std::string file = "untrusted comment: signature from minisign secret key\n" +
                           base64(std::string(legacy ? "Ed" : "ED") + raw(id, 8) + raw(sig, 64)) +
                           "\ntrusted comment: " + trusted + "\n" + base64(raw(global, 64)) + "\n";
        return base64(file);
    }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Event {
    std::string name;
    std::string payload;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-updater-XXXXXX";
        root_ = std::filesystem::path(::mkdtemp(tmpl));
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "bin");
        ::setenv("CDV_DESKTOP_DATA_DIR", (root_ / "data").c_str(), 1);
        program_ = root_ / "bin" / "cindral-desktop";
        write_file(program_, OLD_PROGRAM);
        std::filesystem::permissions(program_, std::filesystem::perms(0755));

        auto cert = fake::make_certificate(root_ / "tls");
        ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
        fake::Options tls;
        tls.tls_cert = cert.cert;
        tls.tls_key = cert.key;
        server_ = std::make_unique<fake::Cindral>(tls);
        set_server_url(server_->base_url());

        auto facility = logging::plugin(root_ / "logs");
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);

        app::install_shell(app::Shell{nullptr, [this](std::string name, std::string payload) {
                                          std::lock_guard lock(events_mutex_);
                                          events_.push_back({std::move(name), std::move(payload)});
                                      }});
        use_environment();
        enable();
    }

    void TearDown() override {
        app::install_shell({});
        logging::set_facility(nullptr);
        server_.reset();
        sync_engine::SYNCING.store(false);
        updater::use_environment(updater::production_environment());
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        std::filesystem::remove_all(root_);
    }

    static constexpr std::string_view OLD_PROGRAM = "#!/bin/sh\necho old program\n";

    void set_server_url(std::string url) {
        auto changed = config::mutate_config([&](config::AppConfig& c) { c.server_url = url; });
        ASSERT_TRUE(changed.ok());
    }

    // A fresh record with this test's key, program file, fake clock and restart stand-in.
    void use_environment() {
        updater::Environment env;
        env.public_key = key_.public_key();
        env.current_version = "0.3.0";
        env.arch = updater::machine_arch();
        env.program_file = [this] { return program_; };
        // The stand-in owns what it writes, and tells `then` last: a test may end as soon as it
        // hears of the restart, while the install's thread is still on its way out.
        env.restart = [record = restart_, program = program_]() -> std::optional<std::string> {
            record->count++;
            record->gate_held = sync_engine::SYNCING.load();
            record->program = read_file(program);
            std::optional<std::string> answer = record->failure;
            if (record->then) record->then();
            return answer;
        };
        env.now = [this] { return clock_; };
        env.sleep = [this](std::chrono::milliseconds d) {
            clock_ += d;
            sleeps_++;
            if (on_sleep_) on_sleep_();
        };
        env.limits = limits_;
        updater::use_environment(std::move(env));
    }

    void enable() {
        std::lock_guard lock(updater::STATE.lock);
        updater::STATE.state.enabled = true;
    }

    // A manifest offering `version` with a package at `url`.
    static std::string manifest(std::string version, std::string url, std::string signature,
                                std::string extra = R"("notes": "Faster sync.", "pub_date": "2026-05-01T12:00:00Z",)") {
        return "{\"version\": \"" + version + "\", " + extra + " \"platforms\": {\"" +
               updater::platform_key(updater::machine_arch()) + "\": {\"url\": \"" + url + "\", \"signature\": \"" +
               signature + "\"}}}";
    }

    // Offers `package` signed with `signer` as `version` and runs a check that finds it.
    void offer(std::string_view package, const SigningKey& signer, std::string trusted = release_comment("0.3.1"),
               std::string version = "0.3.1") {
        std::string url = server_->add_package("cindral-desktop-0.3.1", std::string(package));
        server_->set_update_manifest(manifest(version, url, signer.sign(package, false, trusted)));
        auto found = updater::check();
        ASSERT_TRUE(found.available.has_value()) << found.error.value_or("");
        clear_events();
    }

    std::vector<Event> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.name);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(events_mutex_);
        events_.clear();
    }
    std::vector<std::string> log_lines() { return logging::tail_lines(root_ / "logs", "cdv-desktop", 1000); }
    bool logged(std::string_view text) {
        for (auto& l : log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Files in the program's folder other than the program itself.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(root_ / "bin"))
            if (e.path() != program_) out.push_back(e.path().filename().string());
        return out;
    }

    std::filesystem::path root_;
    std::filesystem::path program_;
    std::unique_ptr<fake::Cindral> server_;
    SigningKey key_;
    updater::Limits limits_;
    std::chrono::steady_clock::time_point clock_{};
    std::function<void()> on_sleep_;
    int sleeps_ = 0;
    // What the restart stand-in saw, and what it answers.
    struct Restarts {
        std::atomic<int> count{0};
        bool gate_held = false;        // the sync gate was taken at the restart
        std::string program;           // the program file at the restart
        std::optional<std::string> failure;  // the answer: none means "restarted"
        std::function<void()> then;    // called last
    };
    std::shared_ptr<Restarts> restart_ = std::make_shared<Restarts>();
    std::mutex events_mutex_;
    std::vector<Event> events_;
};

}  // namespace test_support
