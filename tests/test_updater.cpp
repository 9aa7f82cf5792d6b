// The updater's record, status, texts, manifest, signatures, thread timing and the check against
// the fake service over HTTPS.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>
#include <future>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater_fixture.h"
#include "util/threads.h"
#include "util/uuid.h"

using namespace test_support;
using updater::UpdateStatus;

namespace {

// Both statuses are compared as whole text, so a change in key order, spacing or null handling
// fails here, not just a wrong value. An unset optional is written as null and its key stays in
// place.
TEST(UpdaterStatus, JsonHasAllSevenKeysInOrder) {
    UpdateStatus idle;
    idle.current_version = "0.3.0";
    EXPECT_EQ(idle.to_json(),
              R"({"enabled":false,"currentVersion":"0.3.0","checking":false,"installing":false,"available":null,)"
              R"("lastCheckedAt":null,"error":null})");

    UpdateStatus full = idle;
    full.enabled = true;
    // The spaces and the newline around the notes must come out as they went in: writing the
    // status only escapes the newline and trims nothing.
    full.available = updater::AvailableUpdate{"0.3.1", "  Notes \n", std::nullopt};
    // The quarter second is there to show that the fraction survives: .250 is read into the time
    // point and written back as .250Z.
    full.last_checked_at = *util::parse_rfc3339("2026-05-01T12:00:00.250Z");
    full.error = "Could not fetch a valid release JSON from the remote";
    EXPECT_EQ(full.to_json(),
              R"({"enabled":true,"currentVersion":"0.3.0","checking":false,"installing":false,)"
              R"("available":{"version":"0.3.1","notes":"  Notes \n","date":null},)"
              R"("lastCheckedAt":"2026-05-01T12:00:00.250Z","error":"Could not fetch a valid release JSON from the remote"})");

    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments. A total that is not known is written as null, so the page can tell it from a
    // total of zero.
    EXPECT_EQ((updater::ProgressPayload{1024, 4096}.to_json()), R"({"downloaded":1024,"total":4096})");
    EXPECT_EQ((updater::ProgressPayload{7, std::nullopt}.to_json()), R"({"downloaded":7,"total":null})");
}

// The order of the rules is installing, then available, then checking, then idle. With checking
// and available both set, the label offers 0.3.1, so a repeated check does not hide an update that
// is already known.
TEST(UpdaterStatus, TrayLabelTakesTheFirstRuleThatApplies) {
    updater::AvailableUpdate offered{"0.3.1", std::nullopt, std::nullopt};
    struct Case {
        bool installing, checking, available;
        std::string label;
    } cases[] = {
        {true, false, true, "Installing update\u2026"},
        {true, true, false, "Installing update\u2026"},
        {false, true, true, "Install update 0.3.1 and restart"},
        {false, false, true, "Install update 0.3.1 and restart"},
        {false, true, false, "Checking for updates\u2026"},
        {false, false, false, "Check for updates"},
    };
    for (const auto& c : cases) {
        // A new status for each case keeps an available update set by one row from leaking into
        // the next.
        UpdateStatus s;
        s.installing = c.installing;
        s.checking = c.checking;
        if (c.available) s.available = offered;
        EXPECT_EQ(updater::tray_label(s), c.label) << c.installing << c.checking << c.available;
    }
}

TEST(UpdaterText, PublicationDateKeepsItsOffset) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"2024-05-01T12:00:00Z", "2024-05-01 12:00:00.0 +00:00:00"},
        {"2024-05-01T09:05:03.250+02:00", "2024-05-01 9:05:03.25 +02:00:00"},
        {"2024-05-01T00:00:00.000000001-05:30", "2024-05-01 0:00:00.000000001 -05:30:00"},
        {"2024-12-31T23:59:59.5Z", "2024-12-31 23:59:59.5 +00:00:00"},
        {"1 May 2024", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::format_publication_date(c.in), c.out) << c.in;
}

// The endpoint is built as a template whose double-brace names stay in the text, and
// fill_placeholders puts the values in as a second step. The two are checked separately so that a
// failure shows which step broke.
TEST(UpdaterText, EndpointDropsTrailingSlashesAndNeedsAnAbsoluteUrl) {
    const std::string expected = "https://cindral.example/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
    for (const char* url : {"https://cindral.example", "https://cindral.example/", "https://cindral.example///"}) {
        auto e = updater::endpoint_for(url);
        ASSERT_TRUE(e.ok()) << url << ": " << e.error();
        EXPECT_EQ(*e, expected);
    }
    // A path in the server address is kept and the fixed API path is added after it. Only the
    // slashes at the end go, so no double slash appears at the join.
    EXPECT_EQ(updater::endpoint_for("https://cindral.example/base/").value(),
              "https://cindral.example/base/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}");
    // Without a scheme the text is no absolute URL. Only the start of the message is compared,
    // because the rest carries details that this test does not fix.
    auto relative = updater::endpoint_for("cindral.example");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().rfind("Invalid update server address: ", 0), 0u) << relative.error();

    EXPECT_EQ(updater::fill_placeholders(expected, "linux", "x86_64", "0.3.0"),
              "https://cindral.example/api/desktop/updates/linux/x86_64/0.3.0");
    // Braces may also arrive percent-encoded, with the hex digits in either case, and both forms
    // must be filled like the plain one. All three spellings appear in this single address.
    EXPECT_EQ(updater::fill_placeholders("https://h/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}", "linux",
                                         "aarch64", "1.0.0"),
              "https://h/u/linux/aarch64/1.0.0");
}

// The answer has three values: newer, not newer, and no value when the text is not a semantic
// version. "0.3" lacks a part and "01.3.0" has a leading zero, so neither is guessed at. Parts
// compare as numbers (0.10.0 is above 0.9.9), a pre-release ranks below its release, a numeric
// pre-release name ranks below a word (1.0.0-alpha is above 1.0.0-1), and build metadata does not
// count, so 0.3.0+build.5 is not newer than 0.3.0.
TEST(UpdaterText, OnlyAStrictlyNewerSemanticVersionIsNewer) {
    struct Case {
        const char* offered;
        const char* running;
        std::optional<bool> newer;
    } cases[] = {
        {"0.3.1", "0.3.0", true},   {"0.3.0", "0.3.0", false},        {"0.2.9", "0.3.0", false},
        {"0.10.0", "0.9.9", true},  {"1.0.0-beta.2", "1.0.0-beta.1", true}, {"1.0.0", "1.0.0-rc.1", true},
        {"1.0.0-rc.1", "1.0.0", false}, {"1.0.0-alpha", "1.0.0-1", true}, {"0.3.0+build.5", "0.3.0", false},
        {"0.3", "0.3.0", std::nullopt}, {"01.3.0", "0.3.0", std::nullopt}, {"latest", "0.3.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::is_newer(c.offered, c.running), c.newer) << c.offered;
}

// The package is picked by the key for the machine's architecture, so the helper builds its
// manifest around the same key the reader looks up.
TEST(UpdaterManifest, ReadsNotesDateAndThisMachinesPackage) {
    const std::string key = updater::platform_key("x86_64");
    EXPECT_EQ(key, "linux-x86_64");
    // The extra text is pasted between two members of the object, so each caller that passes some
    // must end it with a comma.
    auto body = [&](std::string extra, std::string version = "0.3.1") {
        return "{\"version\":\"" + version + "\"," + extra + "\"platforms\":{\"" + key +
               "\":{\"url\":\"https://dl.example/p\",\"signature\":\"c2ln\"}}}";
    };

    // The notes keep their outer spaces and newline, while the date is turned into the display
    // form of format_publication_date before it is stored.
    auto full = updater::read_manifest(body(R"("notes":"  Fixes.\n","pub_date":"2026-05-01T12:00:00Z",)"), "0.3.0", "x86_64");
    ASSERT_TRUE(full.ok()) << full.error();
    ASSERT_TRUE(full->update);
    EXPECT_EQ(full->update->version, "0.3.1");
    EXPECT_EQ(full->update->notes, "  Fixes.\n");
    EXPECT_EQ(full->update->pub_date, "2026-05-01 12:00:00.0 +00:00:00");
    EXPECT_EQ(full->update->url, "https://dl.example/p");
    EXPECT_EQ(full->update->signature, "c2ln");

    // Notes made only of white space count as no notes, and an absent pub_date is allowed. This
    // differs from a date that is present but unreadable, which refuses the whole manifest below.
    auto bare = updater::read_manifest(body(R"("notes":" \n\t ",)"), "0.3.0", "x86_64");
    ASSERT_TRUE(bare.ok() && bare->update);
    EXPECT_FALSE(bare->update->notes);
    EXPECT_FALSE(bare->update->pub_date);

    // The same version and an older one than the running program are both a successful answer with
    // no update in it. Callers must therefore look at ok() and at update separately.
    for (const char* running : {"0.3.1", "0.4.0"}) {
        auto same = updater::read_manifest(body(""), running, "x86_64");
        ASSERT_TRUE(same.ok()) << same.error();
        EXPECT_FALSE(same->update) << running;
    }

    // Refusals: another machine only, a package over http, a bad date, a bad version, not JSON.
    for (std::string bad : {updater::read_manifest(body(""), "0.3.0", "aarch64").error(),
                            updater::read_manifest(R"({"version":"0.3.1","platforms":{"linux-x86_64":{"url":"http://dl.example/p","signature":"s"}}})", "0.3.0", "x86_64").error(),
                            updater::read_manifest(body(R"("pub_date":"yesterday",)"), "0.3.0", "x86_64").error(),
                            updater::read_manifest(body("", "next"), "0.3.0", "x86_64").error(),
                            updater::read_manifest("<html>", "0.3.0", "x86_64").error()})
        EXPECT_FALSE(bad.empty());
}

// Verification returns the signature's trusted comment on success, so a caller can read the
// package's name, version and machine from text that the signature covers.
TEST(UpdaterSignature, AcceptsOnlyTheKeysOwnSignatureOfTheSameBytes) {
    SigningKey key, other;
    auto pk = updater::parse_public_key(key.public_key());
    ASSERT_TRUE(pk.ok()) << pk.error();
    // The key travels as base64 text of 152 characters, which holds 112 to 114 bytes. That is more
    // than the 42 bytes of the bare key data, because the comment line of the key file is wrapped
    // in with it.
    EXPECT_EQ(key.public_key().size(), 152u);
    const std::string package = "the new program\n";

    // Both signature forms that the signer can make must be accepted and must give back the same
    // comment.
    for (bool legacy : {false, true}) {
        auto comment = updater::verify_bytes(package, key.sign(package, legacy, "cindral-desktop 0.9.0 linux-x86_64"), *pk);
        ASSERT_TRUE(comment.ok()) << comment.error();
        EXPECT_EQ(*comment, "cindral-desktop 0.9.0 linux-x86_64");
    }

    // Each row fails at a different stage and has its own sentence. The legacy row changes only
    // the case of the first letter, so the length is equal and only the content can give it away.
    // The row signed with the other key is recognised by its key id, hence a different message
    // from the tampered rows.
    struct Case {
        std::string what, bytes, signature, error;
    } refused[] = {
        {"tampered", package + "x", key.sign(package), "The update package does not match its signature."},
        {"tampered legacy", "The new program\n", key.sign(package, true), "The update package does not match its signature."},
        {"other key", package, other.sign(package), "The update was signed with a different key."},
        {"not base64", package, "%%%", "The update signature is not a valid minisign signature."},
        {"not a signature file", package, base64("hello"), "The update signature is not a valid minisign signature."},
    };
    for (const auto& c : refused) {
        auto v = updater::verify_bytes(c.bytes, c.signature, *pk);
        ASSERT_FALSE(v.ok()) << c.what;
        EXPECT_EQ(v.error(), c.error) << c.what;
    }

    // Another key's signature under this key's id: the content check refuses it.
    SigningKey forger = other;
    // The forger keeps the other key's secret part and takes over only the id. The id comparison
    // then passes, unlike in the "other key" row above, and the refusal has to come from the
    // signature calculation itself.
    std::copy(std::begin(key.id), std::end(key.id), forger.id);
    EXPECT_FALSE(updater::verify_bytes(package, forger.sign(package), *pk).ok());

    // A trusted comment changed after signing breaks the global signature.
    auto decoded = [](const std::string& b64) {
        // Base64 text is longer than what it decodes to, so a buffer of the input's length is
        // large enough. The decoder reports the real length, and the string is cut to it before
        // use.
        std::string out(b64.size(), '\0');
        std::size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        out.resize(len);
        return out;
    };
    std::string file = decoded(key.sign(package, false, "cindral-desktop 0.2.0 linux-x86_64"));
    auto at = file.find("0.2.0");
    // The new version has the same five characters in length, so the file's layout stays intact.
    // The package and its own signature still match, which leaves the signature over the comment
    // as the only thing that can fail.
    file.replace(at, 5, "9.9.9");
    auto swapped = updater::verify_bytes(package, base64(file), *pk);
    ASSERT_FALSE(swapped.ok());
    EXPECT_EQ(swapped.error(), "The update signature's trusted comment does not match its signature.");

    for (const char* bad : {"", "   ", "bm90IGEga2V5"})
        EXPECT_FALSE(updater::parse_public_key(bad).ok()) << bad;
}

// The real minisign program's key and signature files, made at test time, pass the check.
TEST(UpdaterSignature, ReadsTheMinisignProgramsFiles) {
    // The test needs the real program at this path. On a machine without it the test is reported
    // as skipped, not as failed.
    if (::access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    // mkdtemp writes the directory's final name over the X characters, so the template must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/cindral-minisign-XXXXXX";
    std::filesystem::path dir(::mkdtemp(tmpl));
    const auto pub = dir / "key.pub", sec = dir / "key.sec", package = dir / "cindral-desktop";
    write_file(package, "a program signed by minisign\n");
    auto run = [](const std::string& command) { return std::system(command.c_str()); };
    // -G makes a key pair and -W leaves the secret key without a password, so the program does not
    // stop to ask for one.
    ASSERT_EQ(run("/usr/bin/minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1"), 0);
    // -S writes the signature beside the package under the same name with .minisig added, which is
    // the file read below. The text after -t becomes the trusted comment.
    ASSERT_EQ(run("/usr/bin/minisign -S -s " + sec.string() + " -m " + package.string() +
                  " -t 'cindral-desktop 0.9.0 linux-x86_64' >/dev/null 2>&1"),
              0);
    const std::string key_file = read_file(pub);
    // The updater takes the whole key file in base64, comment line included. The key line inside
    // is already base64, so it is encoded twice.
    std::string key_b64 = base64(key_file);
    std::string sig_b64 = base64(read_file(package.string() + ".minisig"));
    auto pk = updater::parse_public_key(key_b64);
    ASSERT_TRUE(pk.ok()) << pk.error();

    // The key line is "Ed", the key id and the key; the comment names the id in hex, without the
    // leading zeros (so the file's length varies).
    const auto newline = key_file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string comment = key_file.substr(0, newline);
    // The line end has to go before decoding: the decoder is given no characters to skip, and one
    // left over would make it return an error.
    std::string key_line = key_file.substr(newline + 1);
    while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
    unsigned char decoded[64];
    std::size_t decoded_len = 0;
    ASSERT_EQ(sodium_base642bin(decoded, sizeof decoded, key_line.data(), key_line.size(), nullptr, &decoded_len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // The 42 bytes are 2 for the algorithm mark, 8 for the key id and 32 for the key, which gives
    // the offsets 2 and 10 used in the comparisons below.
    ASSERT_EQ(decoded_len, 42u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), 2), "Ed");
    EXPECT_EQ(std::memcmp(pk->key_id, decoded + 2, 8), 0);
    EXPECT_EQ(std::memcmp(pk->key, decoded + 10, 32), 0);
    std::uint64_t id = 0;
    // The id is stored with its lowest byte first, so the loop starts at the last byte and shifts
    // upwards. Bytes 2A 01 followed by six zeros become 0x12A, which the comment line shows as
    // 12A.
    for (int i = 7; i >= 0; --i) id = (id << 8) | decoded[2 + i];
    EXPECT_EQ(comment, fmt::format("untrusted comment: minisign public key {:X}", id));

    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto size = std::filesystem::file_size(package);
    // The file variant gets an open descriptor and a size instead of a path. The test opened the
    // descriptor and closes it after the call.
    auto good = updater::verify_file(fd, size, sig_b64, *pk);
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(*good, "cindral-desktop 0.9.0 linux-x86_64") << "the trusted comment exactly as given to -t";
    ::close(fd);
    // One added character is enough for the same genuine signature to be refused.
    EXPECT_FALSE(updater::verify_bytes("a program signed by minisign!\n", sig_b64, *pk).ok());
    std::filesystem::remove_all(dir);
}

// The UUID's last eight bytes serve as the random source, read as an unsigned number. For the
// first case 2^63 modulo 1,800 is 8, so the wait is 21,608 seconds. Read as signed, the remainder
// would be negative and the wait would fall below six hours.
TEST(UpdaterThread, WaitsThirtySecondsThenSixHoursPlusASpread) {
    // The last eight bytes, big-endian, modulo 1,800.
    EXPECT_EQ(updater::next_wait("00000000-0000-4000-8000-000000000000"),
              std::chrono::seconds(21600 + 0x8000000000000000ULL % 1800));
    // 0x707 is 1,799, the largest remainder possible, so this case fixes the upper end of the
    // range at 23,399 seconds.
    EXPECT_EQ(updater::next_wait("00000000-0000-4000-0000-000000000707"), std::chrono::seconds(21600 + 1799));
    EXPECT_EQ(updater::next_wait("ffffffff-ffff-4fff-bfff-ffffffffffff"),
              std::chrono::seconds(21600 + 0xbfffffffffffffffULL % 1800));
    // Random identifiers check the bounds only: six hours is included, six and a half hours is
    // not.
    for (int i = 0; i < 50; ++i) {
        auto w = updater::next_wait(util::new_uuid_v4());
        EXPECT_GE(w.count(), 21600);
        EXPECT_LT(w.count(), 21600 + 1800);
    }
}

// The class adds nothing to the fixture and only gives these tests their own group. They start
// with an enabled updater that runs as 0.3.0, so they can call check() without init().
class UpdaterCheck : public UpdaterTest {};

// The loop runs here on the test's own thread, with a callback in place of the sleep. The callback
// notes each wait, and returning false ends the loop. Three waits leave room for two checks, since
// the third wait ends the loop before another check.
TEST_F(UpdaterCheck, ThreadSkipsItsCheckWhileAnInstallRuns) {
    std::vector<std::chrono::seconds> waits;
    {
        // The lock is held only for the write. The braces release it before the loop starts on
        // this same thread.
        std::lock_guard lock(updater::STATE.lock);
        updater::STATE.state.installing = true;
    }
    updater::run_check_thread([&](std::chrono::seconds d) {
        waits.push_back(d);
        return waits.size() < 3;
    });
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0], std::chrono::seconds(30));
    // No request at all shows that both chances were skipped. The second run has the same number
    // of waits and makes two requests, so the flag alone made the difference.
    EXPECT_TRUE(server_->requests("/api/desktop/updates/*").empty());

    {
        std::lock_guard lock(updater::STATE.lock);
        updater::STATE.state.installing = false;
    }
    waits.clear();
    updater::run_check_thread([&](std::chrono::seconds d) {
        waits.push_back(d);
        return waits.size() < 3;
    });
    EXPECT_EQ(server_->requests("/api/desktop/updates/*").size(), 2u);
    // Only the first wait is the short one; the waits after it come from the six-hour rule.
    EXPECT_GE(waits[1].count(), 21600);
}

// A check announces itself twice, when it starts and when it ends, and each time sends the
// updater's own event followed by the general one. That makes four events in a fixed order.
TEST_F(UpdaterCheck, FindsAnUpdateAndAnnouncesEachChange) {
    server_->set_update_manifest(manifest("0.3.1", "https://dl.example/cindral-desktop", "c2ln"));
    auto s = updater::check();
    EXPECT_FALSE(s.checking);
    ASSERT_TRUE(s.available);
    EXPECT_EQ(s.available->to_json(), R"({"version":"0.3.1","notes":"Faster sync.","date":"2026-05-01 12:00:00.0 +00:00:00"})");
    EXPECT_TRUE(s.last_checked_at);
    EXPECT_FALSE(s.error);

    auto requests = server_->requests("/api/desktop/updates/*");
    ASSERT_EQ(requests.size(), 1u);
    // The path shows the endpoint's placeholders filled with the system, this machine's
    // architecture and the running version.
    EXPECT_EQ(requests[0].path, "/api/desktop/updates/linux/" + updater::machine_arch() + "/0.3.0");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");

    auto seen = events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"update-state-changed", "state-changed", "update-state-changed",
                                                        "state-changed"}));
    EXPECT_NE(seen[0].payload.find(R"("checking":true)"), std::string::npos);
    // The closing event carries the same status that the call returns, so a listener and the
    // caller cannot end up with different pictures.
    EXPECT_EQ(seen[2].payload, s.to_json());
    EXPECT_TRUE(logged("Update 0.3.1 is available (running 0.3.0)."));
}

// The steps share one updater record and their order matters: the 404 step needs the update found
// just before it, and the downgrade step needs that update still known, or its clearing would
// prove nothing.
TEST_F(UpdaterCheck, OutcomesOfTheEndpoint) {
    // 204: nothing newer.
    auto none = updater::check();
    EXPECT_FALSE(none.available);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(logged("No update available (running 0.3.0)."));

    // Found, then a 404: the update stays known and the error is added.
    server_->set_update_manifest(manifest("0.3.1", "https://dl.example/p", "c2ln"));
    ASSERT_TRUE(updater::check().available);
    server_->fault(fake::Fault::on("GET", "/api/desktop/updates/*").status(404, "{}"));
    auto failed = updater::check();
    EXPECT_TRUE(failed.available);
    EXPECT_EQ(failed.error, std::string(updater::BAD_RELEASE));
    EXPECT_TRUE(logged("update endpoint did not respond with a successful status code"));
    EXPECT_TRUE(logged("Update check failed: Could not fetch a valid release JSON from the remote"));

    // A downgrade offered: no update, and the one known before is cleared with the error.
    server_->set_update_manifest(manifest("0.2.9", "https://dl.example/p", "c2ln"));
    auto downgrade = updater::check();
    EXPECT_FALSE(downgrade.available);
    EXPECT_FALSE(downgrade.error);
    // With the known update cleared there is nothing left to install, so the install must refuse.
    EXPECT_FALSE(updater::install().ok());

    // An answer larger than a manifest can be; a redirect to http.
    server_->fault(fake::Fault::on("GET", "/api/desktop/updates/*").status(200, std::string(2u << 20, ' ')));
    // 2 << 20 is 2,097,152 bytes of spaces. That is no JSON either, yet the message is about the
    // size, so the size limit is applied before the text is parsed.
    EXPECT_EQ(updater::check().error, std::string("The update manifest is larger than the supported size."));
    // The redirect's target is a live plain-http endpoint with a manifest: only the https rule
    // refuses it.
    fake::Cindral plain;
    // The plain server offers 0.3.2, which is newer than the running version. Had the redirect
    // been followed, the check would have found an update instead of this error.
    plain.set_update_manifest(manifest("0.3.2", "https://dl.example/p", "c2ln"));
    server_->fault(fake::Fault::on("GET", "/api/desktop/updates/*")
                       .redirect(302, plain.base_url() + "/api/desktop/updates/linux/x86_64/0.3.0"));
    EXPECT_EQ(updater::check().error, std::string("The update server redirected to an address that is not https."));
    // The second server saw no request, so the refusal comes before the redirect's target is
    // contacted and not after its answer is read.
    EXPECT_TRUE(plain.requests("/api/desktop/updates/*").empty());
}

// Each check reads the server address and the configuration afresh, so changes between the calls
// take effect within one test. A failure at this stage is still reported through the status.
TEST_F(UpdaterCheck, ConfigurationAndAddressFailuresMakeNoRequest) {
    set_server_url("http://127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(updater::check().error, std::string(updater::INSECURE_ENDPOINT));
    set_server_url("cindral.example");
    auto relative = updater::check();
    ASSERT_TRUE(relative.error);
    EXPECT_EQ(relative.error->rfind("Invalid update server address: ", 0), 0u);

    write_file(root_ / "data" / "config.json", "{not json");
    auto unreadable = updater::check();
    ASSERT_TRUE(unreadable.error);
    EXPECT_EQ(unreadable.error->rfind("Could not parse ", 0), 0u) << *unreadable.error;
    // An attempt that failed before any request still counts as a check and sets the time.
    EXPECT_TRUE(unreadable.last_checked_at);
    EXPECT_TRUE(server_->requests("/api/desktop/updates/*").empty());
}

TEST_F(UpdaterCheck, DeclinesWhenDisabledOrBusyWithoutAnEvent) {
    // The fake service keeps the first request open, which holds the first check in its busy state
    // for as long as the test needs.
    server_->fault(fake::Fault::on("GET", "/api/desktop/updates/*").hold());
    std::thread first([] { (void)updater::check(); });
    // Waiting for the held request makes sure the first check is truly under way. The events of
    // its start are then dropped, so anything recorded afterwards would belong to the second call.
    ASSERT_TRUE(server_->await_held());
    clear_events();
    auto second = updater::check();
    EXPECT_TRUE(second.checking);
    EXPECT_TRUE(events().empty());
    server_->release_held();
    first.join();
    // The count is taken after the join, when the first check is over, so a late request from
    // either call would show.
    EXPECT_EQ(server_->requests("/api/desktop/updates/*").size(), 1u);

    use_environment();  // a fresh record: not enabled
    clear_events();
    auto disabled = updater::check();
    EXPECT_EQ(disabled.to_json(), R"({"enabled":false,"currentVersion":"0.3.0","checking":false,"installing":false,)"
                                  R"("available":null,"lastCheckedAt":null,"error":null})");
    EXPECT_EQ(updater::install().error(), std::string(updater::NOT_ENABLED));
    EXPECT_TRUE(events().empty());
    // The count is still the one from the first check: neither the disabled check nor the refused
    // install reached the server.
    EXPECT_EQ(server_->requests("/api/desktop/updates/*").size(), 1u);
}

// The window going away mid-check (its event throws) ends that check, and the next one runs.
TEST_F(UpdaterCheck, ACheckThatThrowsEndsAndTheThreadGoesOn) {
    server_->set_update_manifest(manifest("0.3.1", "https://dl.example/p", "c2ln"));
    std::atomic<int> throws{0};
    // This shell records events as the tests expect but first throws for as many
    // update-state-changed events as the counter says. The throw comes before the recording, so an
    // event that threw does not appear in the list.
    app::install_shell(app::Shell{nullptr, [this, &throws](std::string name, std::string payload) {
                                      if (name == "update-state-changed" && throws > 0) {
                                          --throws;
                                          throw std::runtime_error("the window is gone");
                                      }
                                      std::lock_guard lock(events_mutex_);
                                      events_.push_back({std::move(name), std::move(payload)});
                                  }});

    throws = 1;
    // The exception reaches the caller, but the record is put in order first: checking is off
    // again, the error and the time are set. If checking stayed on, later checks would be declined
    // as busy.
    EXPECT_THROW(updater::check(), std::runtime_error);
    auto ended = updater::status();
    EXPECT_FALSE(ended.checking);
    EXPECT_EQ(ended.error, std::string(updater::CHECK_STOPPED));
    EXPECT_TRUE(ended.last_checked_at);
    EXPECT_TRUE(logged("Update check failed: The update check stopped on an unexpected error."));
    ASSERT_FALSE(events().empty());
    // The event for the start threw and was not recorded, so the first one in the list is the one
    // that announces the end.
    EXPECT_EQ(events()[0].payload, ended.to_json()) << "the window learns that the check ended";

    // The thread: its first check throws, its second one runs as usual.
    throws = 1;
    int cycles = 0;
    // The callback allows two checks and ends the loop at the third wait. The first check throws,
    // and the loop has to catch that to reach the second.
    updater::run_check_thread([&](std::chrono::seconds) { return ++cycles < 3; });
    // One request in the whole test: the two checks that threw did so at their opening event,
    // before asking the server.
    EXPECT_EQ(server_->requests("/api/desktop/updates/*").size(), 1u);
    auto after = updater::status();
    EXPECT_FALSE(after.checking);
    EXPECT_TRUE(after.available);
    EXPECT_FALSE(after.error);
}

TEST_F(UpdaterCheck, InitEnablesOnlyWithAUsableKey) {
    // Working on a copy of the current environment keeps the fixture's other settings while the
    // key and the sleep are replaced.
    updater::Environment env = updater::environment();
    for (std::string key : {std::string(""), std::string("  \n"), std::string("bm90IGEga2V5")}) {
        env.public_key = key;
        // Installing the environment again starts a fresh record, so each key is judged without
        // anything left from the one before.
        updater::use_environment(env);
        updater::init();
        EXPECT_FALSE(updater::status().enabled) << key;
    }
    EXPECT_TRUE(logged("Updater disabled: no signing public key configured in this build."));
    EXPECT_TRUE(logged("Updater could not start: The update signing key is not a valid minisign public key."));

    // The thread's first wait goes to the sleeper, which returns once the test opens its gate;
    // the thread then ends and is joined before the test does. The sleeper carries a token: once
    // the environment no longer holds the sleeper, the check thread's copy is the only one, and it
    // is gone only when the thread has ended. (Other threads of the process, such as the fake
    // service's, come and go as they please and are not counted.)
    auto asleep = std::make_shared<std::promise<void>>();
    // A promise can be fulfilled only once and a second set_value throws. The exchange lets just
    // the first 30-second wait through.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied along with the sleeper and waited on repeatedly. Once the gate
    // is open, later waits return at once.
    std::shared_future<void> open = gate->get_future().share();
    auto token = std::make_shared<int>(0);
    // The weak pointer must be taken before the token is moved into the sleeper. It does not keep
    // the token alive, so it can report when the last copy is gone.
    const std::weak_ptr<int> held = token;
    env.public_key = key_.public_key();
    env.sleep = [asleep, told, open, token = std::move(token)](std::chrono::milliseconds d) {
        if (d == std::chrono::seconds(30) && !told->exchange(true)) asleep->set_value();
        open.wait();
    };
    updater::use_environment(env);
    updater::init();
    EXPECT_TRUE(updater::status().enabled);
    // The limit of 60 seconds turns a thread that never reaches its first wait into a failed test
    // instead of a hang.
    EXPECT_EQ(asleep->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Two copies of the sleeper have to go here, the one in this local variable and the one in the
    // installed environment. With either left, the token would stay alive and the last check would
    // fail even after the thread ended.
    env.sleep = nullptr;
    updater::use_environment(env);
    // The thread is still blocked in the sleeper at this call, and the callback is what opens the
    // gate for it.
    updater::test_hooks::stop_check_thread([gate] { gate->set_value(); });
    EXPECT_TRUE(held.expired()) << "the check thread outlives the test";
}

// Out of threads at start: init runs inside the window's main loop, so it must not throw; the
// updater stays disabled and the log says why.
TEST_F(UpdaterCheck, InitThatCannotStartItsThreadLeavesTheUpdaterDisabled) {
    updater::Environment env = updater::environment();
    env.public_key = key_.public_key();
    // Should a thread start after all, it would sleep for an hour instead of going on to a check
    // during the test.
    env.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::hours(1)); };
    updater::use_environment(env);
    util::test_hooks::fail_thread_starts(1);
    EXPECT_NO_THROW(updater::init());
    // Setting the count back to zero keeps a failure that was not used up from hitting a thread
    // start in a later test.
    util::test_hooks::fail_thread_starts(0);
    EXPECT_FALSE(updater::status().enabled);
    // The reason in the log is the system's text for EAGAIN, the error a thread start gives when
    // resources run out.
    EXPECT_TRUE(logged("WARN  cdv_desktop_lib::updater Updater could not start: Resource temporarily unavailable"));
}

}  // namespace
