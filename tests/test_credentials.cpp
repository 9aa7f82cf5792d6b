/*
 * Checks what loading, saving and deleting credentials return, and when the store behind them is
 * really read. The fixture tests install an in-memory store that counts reads and can fail or
 * stall on demand, so an unchanged count shows that an answer came from the cache. Operations and
 * cache are shared by the whole process, so the fixture and the round-trip test install their
 * operations and then reset the cache; otherwise an answer from an earlier test could be served.
 * The last two tests use the keyring operations, one against the session's Secret Service and one,
 * in a child process, against an unreachable bus address.
 */
#include "store/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/secret_store.h"

namespace cs = credentials::store;
using cs::StoreError;
using cs::StoreFault;

namespace {

// A credential store whose answers the test controls, counting the calls it gets.
struct FakeStore {
    // Guards the items, faults, count and hold inside the three operations. Tests set and read
    // these fields without it, which works because no operation is using them on another thread at
    // those moments.
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> items;
    // A fault stays set until a test resets it, so it fails each later call of its kind, not just
    // the next one.
    std::optional<StoreFault> read_fault, write_fault, remove_fault;
    int reads = 0;
    // When set, the next read waits for it before answering with what it read on entry.
    std::shared_future<void> hold_next_read;
    // A promise can be fulfilled once, so one FakeStore supports one held read; another needs a
    // new store from SetUp.
    std::promise<void> read_entered;

    // The lambdas own the store through self, so it lives as long as the operations are kept, even
    // after the fixture has moved on to a new one.
    cs::Operations operations(const std::shared_ptr<FakeStore>& self) {
        return cs::Operations{
            [self](std::string_view account) -> util::Result<std::optional<std::string>, StoreError> {
                std::unique_lock lock(self->mutex);
                // Counted before the fault check, so a read that fails counts too.
                ++self->reads;
                if (self->read_fault) return util::err(StoreError{*self->read_fault, "read problem"});
                auto it = self->items.find(account);
                std::optional<std::string> answer;
                if (it != self->items.end()) answer = it->second;
                if (self->hold_next_read.valid()) {
                    // Taking the hold out means that a later read is not held. The lock must go
                    // before the wait: the concurrent save or delete needs this mutex, and the
                    // test releases the hold after that call returns, so keeping the lock would
                    // deadlock.
                    auto hold = std::exchange(self->hold_next_read, {});
                    lock.unlock();
                    self->read_entered.set_value();
                    hold.wait();
                }
                return answer;
            },
            [self](std::string_view account, std::string_view secret) -> util::Status<StoreError> {
                std::lock_guard lock(self->mutex);
                if (self->write_fault) return util::err(StoreError{*self->write_fault, "write problem"});
                self->items[std::string(account)] = std::string(secret);
                return {};
            },
            [self](std::string_view account) -> util::Status<StoreError> {
                std::lock_guard lock(self->mutex);
                if (self->remove_fault) return util::err(StoreError{*self->remove_fault, "remove problem"});
                self->items.erase(std::string(account));
                return {};
            },
        };
    }
};

class Credentials : public ::testing::Test {
protected:
    // Tests with a loop also call this at the start of each round, to get an empty store, a read
    // count of 0 and an unloaded cache.
    void SetUp() override {
        fake = std::make_shared<FakeStore>();
        cs::use_operations(fake->operations(fake));
        cs::reset_cache_for_tests();
    }
    void TearDown() override {
        cs::use_operations(cs::memory_operations());
        cs::reset_cache_for_tests();
    }
    std::shared_ptr<FakeStore> fake;
};

}  // namespace

// Each scenario is a list of steps on a fresh cache; every step states what load answers and
// how many store reads have happened so far.
TEST_F(Credentials, CacheStates) {
    enum class Op { Load, Save, Delete };
    struct Step {
        Op op;
        std::function<void(FakeStore&)> before;  // change the store first
        // Empty means no token for Load and success for Save; Delete does not compare it.
        std::optional<std::string> expect;      // load's answer, or save's error
        int reads;
    };
    auto none = std::optional<std::string>();
    auto item = [](std::string v) { return [v](FakeStore& f) { f.items["device-token"] = v; }; };
    auto fault = [](StoreFault k) { return [k](FakeStore& f) { f.read_fault = k; }; };
    auto clear_faults = [](FakeStore& f) { f.read_fault.reset(); f.write_fault.reset(); f.remove_fault.reset(); };
    auto nothing = [](FakeStore&) {};
    // The read counts tell what the cache kept. In the unavailable scenario the first load fails
    // at count 1 and is not remembered, so the second asks again, finds T at count 2, and the
    // third gets T with the count still 2. After a read that failed with Failed, the count stays
    // 1, because "no token" was remembered.
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"missing item is remembered",
         {{Op::Load, nothing, none, 1}, {Op::Load, item("T"), none, 1}}},
        {"unavailable store is asked again",
         {{Op::Load, fault(StoreFault::Unavailable), none, 1}, {Op::Load, [&](FakeStore& f) { clear_faults(f); f.items["device-token"] = "T"; }, "T", 2},
          {Op::Load, nothing, "T", 2}}},
        {"read failure is remembered as no token",
         {{Op::Load, fault(StoreFault::Failed), none, 1}, {Op::Load, clear_faults, none, 1}}},
        {"bytes that are not UTF-8 count as no token",
         {{Op::Load, item("\xff\xfe"), none, 1}, {Op::Load, item("T"), none, 1}}},
        {"save then load needs no read",
         {{Op::Save, nothing, none, 0}, {Op::Load, nothing, "saved", 0}}},
        {"failed save keeps an empty cache empty",
         {{Op::Load, nothing, none, 1},
          {Op::Save, [](FakeStore& f) { f.write_fault = StoreFault::Failed; }, "Could not save the computer credential: write problem", 1},
          {Op::Load, nothing, none, 1}}},
        {"save to an unavailable store leaves the cache unloaded",
         {{Op::Save, [](FakeStore& f) { f.write_fault = StoreFault::Unavailable; }, "Credential store is unavailable: write problem", 0},
          {Op::Load, item("T"), "T", 1}}},
        {"delete answers none even when the item stays",
         {{Op::Load, item("T"), "T", 1},
          {Op::Delete, [](FakeStore& f) { f.remove_fault = StoreFault::Unavailable; }, none, 1},
          {Op::Load, nothing, none, 1}}},
    };
    for (auto& sc : scenarios) {
        SetUp();
        int i = 0;
        for (auto& step : sc.steps) {
            SCOPED_TRACE(fmt::format("{}, step {}", sc.name, i++));
            step.before(*fake);
            switch (step.op) {
                case Op::Load: EXPECT_EQ(cs::load(), step.expect); break;
                case Op::Save: {
                    auto saved = cs::save("saved");
                    EXPECT_EQ(saved.ok() ? none : std::optional(saved.error()), step.expect);
                    break;
                }
                case Op::Delete: cs::delete_token(); break;
            }
            EXPECT_EQ(fake->reads, step.reads);
        }
    }
}

// A first load that read the store before a save or delete finished must not write its older
// answer over theirs.
TEST_F(Credentials, SlowFirstLoadDoesNotOverwriteANewerSaveOrDelete) {
    struct Case {
        std::optional<std::string> stored;
        std::function<void()> concurrent;
        std::optional<std::string> expect;
    } cases[] = {
        {std::nullopt, [] { ASSERT_TRUE(cs::save("fresh").ok()); }, "fresh"},
        {"old", [] { cs::delete_token(); }, std::nullopt},
    };
    for (auto& c : cases) {
        SetUp();
        if (c.stored) fake->items["device-token"] = *c.stored;
        std::promise<void> release;
        // Set before the thread starts, so that the first load's read is the one held.
        fake->hold_next_read = release.get_future().share();
        auto entered = fake->read_entered.get_future();
        auto first = std::async(std::launch::async, [] { return cs::load(); });
        // Once this returns, the read has taken its answer and is about to wait. Without it the
        // save could finish first and the load would find a filled cache, so no stale answer would
        // be tested.
        entered.wait();
        // The release must follow whatever happens here, because a future from std::async waits
        // for its thread when destroyed. An ASSERT that fails inside the lambda leaves just the
        // lambda, so the release still runs.
        c.concurrent();
        release.set_value();
        EXPECT_EQ(first.get(), c.expect);  // the newer answer, not the stale read
        // Answered by the cache, so the count below stays at the one held read.
        EXPECT_EQ(cs::load(), c.expect);
        EXPECT_EQ(fake->reads, 1);
    }
}

// Three loads give three reads, so each one asked the store, and the second sees s2 instead of a
// remembered s1. No item appears under the token's account, so the two secrets cannot overwrite
// each other.
TEST_F(Credentials, PairingSecretIsNeverCached) {
    ASSERT_TRUE(cs::save_pairing_secret("s1").ok());
    EXPECT_EQ(cs::load_pairing_secret(), "s1");
    ASSERT_TRUE(cs::save_pairing_secret("s2").ok());
    EXPECT_EQ(cs::load_pairing_secret(), "s2");
    cs::delete_pairing_secret();
    EXPECT_EQ(cs::load_pairing_secret(), std::nullopt);
    EXPECT_EQ(fake->reads, 3);
    EXPECT_EQ(fake->items.count("device-token"), 0u);

    fake->write_fault = StoreFault::Unavailable;
    auto failed = cs::save_pairing_secret("s3");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Credential store is unavailable: write problem");
    fake->read_fault = StoreFault::Unavailable;
    // A store that cannot be read looks the same to the caller as a missing secret.
    EXPECT_EQ(cs::load_pairing_secret(), std::nullopt);
}

namespace {

bool session_bus_present() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A service name of this process alone, so parallel test programs never share items.
std::string private_service() { return fmt::format("com.cindral.desktop.test-{}", ::getpid()); }

}  // namespace

TEST(Keyring, RoundTripAgainstTheSecretService) {
    if (!session_bus_present()) GTEST_SKIP() << "no session bus (run through scripts/test)";
    const std::string service = private_service();
    cs::use_operations(cs::keyring_operations(service));
    cs::reset_cache_for_tests();

    auto saved = cs::save("token-one");
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Without this the load could be answered from what save left in the cache, and the keyring
    // would go unread.
    cs::reset_cache_for_tests();
    EXPECT_EQ(cs::load(), "token-one");  // read back from the keyring

    ASSERT_TRUE(cs::save("token-two").ok());
    // Asks the keyring directly, because a load here could answer from the cache and hide a failed
    // replacement.
    auto direct = platform::secret_store::lookup(service, "device-token");
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    EXPECT_EQ(*direct, "token-two");  // replaced, not added beside

    // Store calls come from many threads at once.
    std::vector<std::future<bool>> readers;
    for (int t = 0; t < 4; ++t) {
        // The threads can refer to service because the loop below waits for each of them before it
        // goes out of scope. Together they make 4 x 5 = 20 lookups.
        readers.push_back(std::async(std::launch::async, [&service] {
            for (int i = 0; i < 5; ++i) {
                auto r = platform::secret_store::lookup(service, "device-token");
                if (!r.ok() || *r != "token-two") return false;
            }
            return true;
        }));
    }
    for (auto& r : readers) EXPECT_TRUE(r.get());

    ASSERT_TRUE(cs::save_pairing_secret("claim-secret").ok());
    EXPECT_EQ(cs::load_pairing_secret(), "claim-secret");
    cs::delete_pairing_secret();
    EXPECT_EQ(cs::load_pairing_secret(), std::nullopt);
    // Removing the pairing secret must leave the token's item in place.
    EXPECT_EQ(*platform::secret_store::lookup(service, "device-token"), "token-two");

    cs::delete_token();
    // Forgets the cached result of the deletion, so that the missing token is the keyring's own
    // answer.
    cs::reset_cache_for_tests();
    EXPECT_EQ(cs::load(), std::nullopt);
    auto gone = platform::secret_store::lookup(service, "device-token");
    // An absent item is a successful lookup without a value, which keeps it apart from a lookup
    // that failed.
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, std::nullopt);
    EXPECT_TRUE(platform::secret_store::remove(service, "device-token").ok());  // nothing left: no error
}

TEST(KeyringDeathTest, UnreachableServiceCountsAsNotOpened) {
    // A fresh process, so no connection to the real bus is cached yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the changed address and operations do not reach
    // other tests. The child reports through its exit code: 0 needs the lookup to fail as
    // Unavailable, the save to fail with the matching message and the load to give no token;
    // otherwise it is 1.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cindral-bus", 1);
            auto read = platform::secret_store::lookup("com.cindral.desktop.test", "device-token");
            bool unavailable = !read.ok() && read.error().fault == StoreFault::Unavailable;
            cs::use_operations(cs::keyring_operations("com.cindral.desktop.test"));
            auto saved = cs::save("x");
            bool message = !saved.ok() && saved.error().rfind("Credential store is unavailable: ", 0) == 0;
            std::exit(unavailable && message && !cs::load() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
