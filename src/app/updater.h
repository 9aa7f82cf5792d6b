#pragma once
// The updater: one process-wide record of what it knows, the status the page, tray and report
// read, the background check thread, one check of the update endpoint, and the signed install
// that replaces the program file and restarts in place.
//
// The update endpoint answers a manifest
//   {"version": "0.3.1", "notes": "...", "pub_date": "2026-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 minisign signature>"}}}
// (notes and pub_date optional) or 204 when there is nothing newer. The package is the program
// file itself, signed with minisign; the built-in key is the base64 text of a minisign public-key
// file. Manifest, package and every redirect are fetched over https only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace updater {

inline constexpr std::string_view ENDPOINT_PATH = "/api/desktop/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view TARGET = "linux";

// Texts of the updater, word for word.
inline constexpr std::string_view NOT_ENABLED = "Updates are not enabled in this build.";
inline constexpr std::string_view ALREADY_INSTALLING = "An update is already installing.";
inline constexpr std::string_view NOTHING_TO_INSTALL = "There is no update to install. Check for updates first.";
inline constexpr std::string_view SYNC_STILL_RUNNING = "A sync is still running. Try the update again in a moment.";
inline constexpr std::string_view INSECURE_ENDPOINT =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view BAD_RELEASE = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view CHECK_STOPPED = "The update check stopped on an unexpected error.";
inline constexpr std::string_view OTHER_VERSION = "The update could not be installed: its signature is for another version.";
inline constexpr std::string_view NOT_A_PROGRAM =
    "The update could not be installed: its package is not a program for this computer.";

// ---- the record ---------------------------------------------------------------------------

// The update a check found, as the manifest gave it: what an install needs.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as shown: see format_publication_date
    std::string url;                      // the package, https
    std::string signature;                // base64 of a minisign signature file
};

// The offered update as the page shows it.
struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;  // none when missing or white space only
    std::optional<std::string> date;   // format_publication_date text
    std::string to_json() const;
};

// The payload of "update-progress".
struct ProgressPayload {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // Content-Length when present and a whole number
    std::string to_json() const;
};

struct State {
    std::optional<Update> update;  // present exactly when `available` is
    std::optional<AvailableUpdate> available;
    std::optional<util::TimePoint> last_checked_at;
    std::optional<std::string> error;
    bool enabled = false;
    bool checking = false;
    bool installing = false;
};

// The record behind its one lock; held only to read or change it (and to write the log line of a
// check's outcome or an install's failure), never across a request, a wait or an event.
struct Guarded {
    std::mutex lock;
    State state;
};
extern Guarded& STATE;

// What readers get: the record without `update`, plus the running version.
struct UpdateStatus {
    bool enabled = false;
    std::string current_version;
    bool checking = false;
    bool installing = false;
    std::optional<AvailableUpdate> available;
    std::optional<util::TimePoint> last_checked_at;
    std::optional<std::string> error;
    // All seven keys, compact, null for absent values.
    std::string to_json() const;
};

UpdateStatus status();
// From a record whose lock the caller holds.
UpdateStatus status_from(const State& state);
// "update-state-changed" with the status, then app::announce. Never with the lock held.
void announce();
// The tray's update item: installing, available, checking, else "Check for updates".
std::string tray_label(const UpdateStatus& status);
// The tray's update item chosen: starts a task (show the window and install when an update is
// known, else check) and returns at once.
void tray_action();

// ---- pure pieces ----------------------------------------------------------------------------

// The server URL without its trailing "/"s, followed by ENDPOINT_PATH, parsed as an absolute URL.
// Error: "Invalid update server address: {}".
util::Result<std::string> endpoint_for(std::string_view server_url);
// The endpoint with its placeholders (also percent-encoded ones) filled in.
std::string fill_placeholders(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view version);
// "2024-05-01 12:00:00.0 +00:00:00" for an RFC 3339 text (its own offset kept); none when the
// text is not RFC 3339.
std::optional<std::string> format_publication_date(std::string_view rfc3339);
// Whether `offered` is a strictly newer semantic version than `running`; none when either is not
// a semantic version.
std::optional<bool> is_newer(std::string_view offered, std::string_view running);
// The platform key of the manifest for this machine: "linux-" + the architecture.
std::string platform_key(std::string_view arch);
// The machine's architecture as uname reports it ("x86_64").
std::string machine_arch();

// The outcome of reading a manifest: an update, or none (not newer).
struct ManifestOutcome {
    std::optional<Update> update;
};
util::Result<ManifestOutcome> read_manifest(std::string_view body, std::string_view running_version,
                                            std::string_view arch);

// ---- signatures (minisign format) -----------------------------------------------------------

struct PublicKey {
    unsigned char key_id[8];
    unsigned char key[32];
};
// The base64 text of a minisign public-key file (comment line and key line).
util::Result<PublicKey> parse_public_key(std::string_view base64_file);
// Checks a file's bytes (read from `fd` from its start, `size` bytes) against the base64 text of
// a minisign signature file: key id, Ed25519 over the bytes ("Ed") or over their BLAKE2b-512
// ("ED"), and the global signature over the signature and the trusted comment. Returns the
// trusted comment, which the global signature has vouched for.
util::Result<std::string> verify_file(int fd, std::uint64_t size, std::string_view base64_signature,
                                      const PublicKey& key);
util::Result<std::string> verify_bytes(std::string_view bytes, std::string_view base64_signature,
                                       const PublicKey& key);
// The trusted comment a release is signed with: "cindral-desktop {version} {platform key}".
// The manifest is not signed, so only this comment says which version and platform a package is.
std::string release_comment(std::string_view version, std::string_view platform);
// Whether the file open at `fd` is an ELF executable (or position-independent executable) for
// the machine this program was built for: its class, byte order and machine are ours.
bool is_program_for_this_machine(int fd);

// ---- what production uses and tests replace ------------------------------------------------

struct Limits {
    std::chrono::milliseconds check_timeout{std::chrono::seconds(20)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A download slower than this many bytes per second for `low_speed_time` is given up.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
    std::uint64_t max_package = std::uint64_t{512} << 20;
    std::size_t max_manifest = std::size_t{1} << 20;
    std::chrono::milliseconds gate_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds gate_pause{250};
};

struct Environment {
    std::string public_key;  // base64 minisign public-key file; blank disables the updater
    std::string current_version;
    std::string arch;
    std::function<std::filesystem::path()> program_file;
    // Execs the new program; returns only when that failed, with the reason. A test's stand-in
    // returns nullopt to say "restarted".
    std::function<std::optional<std::string>()> restart;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    Limits limits;
};
Environment production_environment();
// Tests: use this environment and a fresh record (not enabled).
void use_environment(Environment env);
const Environment& environment();

// ---- enabling and the background check ------------------------------------------------------

// At start: enabled when the key is usable; then starts the check thread. Never fails.
void init();
// The check thread's body: first wait, then checks (skipped while installing) with the waits
// between them. `sleep` returns false to stop (tests only).
void run_check_thread(const std::function<bool(std::chrono::seconds)>& sleep);
// 21,600 s plus the spread drawn from a random UUID's last eight bytes modulo 1,800.
std::chrono::seconds next_wait(std::string_view uuid);

namespace test_hooks {
// Ends the check thread the last init started and joins it; the program never does. The thread
// stops when its sleeper next returns, which `wake` must bring about (a test's sleeper that waits
// on a gate: `wake` opens it). Returns at once when no thread is running.
void stop_check_thread(const std::function<void()>& wake);
}  // namespace test_hooks

// One check: a failure is in the returned status's error. Should anything in it throw, the check
// still ends (recorded as failed and announced) and the exception goes on to the caller.
UpdateStatus check();
// The network part of a check: an update, none, or the failure text.
util::Result<ManifestOutcome> run_check(std::string_view server_url);

// ---- install --------------------------------------------------------------------------------

// Installs the update the last check found; returns only on failure (or when a test's restart
// stand-in says it restarted: then a value).
util::Status<std::string> install();
// Gate, download, verify, replace, restart; the failure text, or none after a restart.
std::optional<std::string> install_inner(const Update& update);

}  // namespace updater
