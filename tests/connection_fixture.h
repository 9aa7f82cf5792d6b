#pragma once
// A computer's local state for tests of pairing, disconnecting and device changes: a fresh data
// folder (CDV_DESKTOP_DATA_DIR), a credential store in memory whose reads and writes a test can
// make fail, a log file to read back, and the fake service with config.json pointing at it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "account/api.h"
#include "store/config.h"
#include "store/credentials.h"
#include "fake_server/fake_cindral.h"
#include "store/logging.h"

namespace test_support {

namespace cs = credentials::store;

// The credential store: items by account, with switches for failing writes.
struct MemoryStore {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> items;
    bool fail_writes = false;
    bool unavailable = false;  // reads fail as a locked keyring does
    // Runs before an item is removed, outside the store's lock (to interleave other work).
    std::function<void(std::string_view account)> before_remove;

    cs::Operations operations(const std::shared_ptr<MemoryStore>& self) {
        return cs::Operations{
            [self](std::string_view account) -> util::Result<std::optional<std::string>, cs::StoreError> {
                std::lock_guard lock(self->mutex);
                if (self->unavailable) return util::err(cs::StoreError{cs::StoreFault::Unavailable, "the keyring is locked"});
                auto it = self->items.find(account);
                if (it == self->items.end()) return std::optional<std::string>();
                return std::optional(it->second);
            },
            [self](std::string_view account, std::string_view secret) -> util::Status<cs::StoreError> {
                std::lock_guard lock(self->mutex);
                if (self->fail_writes) return util::err(cs::StoreError{cs::StoreFault::Failed, "the keyring refused"});
                self->items[std::string(account)] = std::string(secret);
                return {};
            },
            [self](std::string_view account) -> util::Status<cs::StoreError> {
                if (self->before_remove) self->before_remove(account);
                std::lock_guard lock(self->mutex);
                self->items.erase(std::string(account));
                return {};
            },
        };
    }
    std::optional<std::string> item(std::string_view account) {
        std::lock_guard lock(mutex);
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
};

class ComputerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-connection-XXXXXX";
        root_ = std::filesystem::path(::mkdtemp(tmpl));
        ::setenv("CDV_DESKTOP_DATA_DIR", (root_ / "data").c_str(), 1);
        store = std::make_shared<MemoryStore>();
        cs::use_operations(store->operations(store));
        cs::reset_cache_for_tests();
        auto facility = logging::plugin(root_ / "logs");
        ASSERT_TRUE(facility.ok());
        logging::set_facility(*facility);
        // Requests run with their real time-outs, so a busy machine fails none; a test about a
        // time-out sets a cap of its own (reset here at the end).
        change([&](config::AppConfig& c) { c.server_url = server.base_url(); });
    }
    void TearDown() override {
        logging::set_facility(nullptr);
        api::set_timeout_cap(std::nullopt);
        cs::use_operations(cs::memory_operations());
        cs::reset_cache_for_tests();
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        std::filesystem::remove_all(root_);
    }

    template <class F>
    void change(F&& f) {
        ASSERT_TRUE(config::mutate_config(std::forward<F>(f)).ok());
    }
    config::AppConfig stored() {
        auto c = config::read_config();
        EXPECT_TRUE(c.ok());
        return c.ok() ? *c : config::AppConfig{};
    }
    std::string config_text() { return read_file(root_ / "data" / "config.json"); }
    std::string log_text() { return read_file(root_ / "logs" / "cdv-desktop.log"); }

    // This computer paired as `device`: its id in config.json, its token in the store.
    fake::Device connect(std::string name = "Studio") {
        fake::Device d = server.add_device(std::move(name));
        change([&](config::AppConfig& c) { c.device_id = d.id; });
        EXPECT_TRUE(cs::save(d.token).ok());
        return d;
    }
    std::optional<std::string> token() { return store->item(cs::TOKEN_ACCOUNT); }
    std::optional<std::string> pairing_secret() { return store->item(cs::PAIRING_SECRET_ACCOUNT); }

    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fake::Cindral server;
    std::shared_ptr<MemoryStore> store;

private:
    std::filesystem::path root_;
};

}  // namespace test_support
