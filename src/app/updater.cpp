// The updater's record, status and events, the endpoint and manifest, enabling and the check.
#include "app/updater.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/builtin.h"
#include "app/updater_http.h"
#include "platform/replace_file.h"
#include "store/config.h"
#include "store/logging.h"
#include "util/json.h"
#include "util/threads.h"
#include "util/url.h"
#include "util/uuid.h"

namespace updater {

using ordered_json = nlohmann::ordered_json;

// Allocated once and never destroyed, so the check thread, which nothing joins at exit, can still
// take the lock while the program is ending.
Guarded& STATE = *new Guarded();

namespace {

// The cell is built on first use and never freed. It has no lock of its own, so a replacement
// belongs before other threads start reading it.
Environment& env_cell() {
    static auto* env = new Environment(production_environment());
    return *env;
}

// An absent value becomes JSON null, so the key is present either way. Both arms are wrapped
// because the conditional operator needs one common type.
ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json available_json(const AvailableUpdate& a) {
    ordered_json j;
    j["version"] = a.version;
    j["notes"] = optional_text(a.notes);
    j["date"] = optional_text(a.date);
    return j;
}

void log_line(logging::Level level, std::string_view text) {
    logging::log_target(level, logging::target_of("updater"), text);
}

// True for an empty string too, since `all_of` holds on an empty range. The characters are taken
// as unsigned because `isspace` is undefined for negative values.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The result is a view into the caller's storage and lives no longer than that.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- environment ----------------------------------------------------------------------------

Environment production_environment() {
    // Members not assigned below, such as `limits`, keep the values their own type gives them.
    Environment e;
    e.public_key = std::string(builtin::updater_public_key());
    e.current_version = std::string(builtin::version());
    e.arch = machine_arch();
    e.program_file = [] { return app::program_file(); };
    e.restart = []() -> std::optional<std::string> { return app::restart(); };
    e.now = [] { return std::chrono::steady_clock::now(); };
    e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return e;
}

// The record is cleared along with the swap, so a result found under the previous environment is
// not reported under the new one.
void use_environment(Environment env) {
    env_cell() = std::move(env);
    std::lock_guard lock(STATE.lock);
    STATE.state = State{};
}

const Environment& environment() { return env_cell(); }

// ---- status ---------------------------------------------------------------------------------

std::string AvailableUpdate::to_json() const { return available_json(*this).dump(); }

std::string ProgressPayload::to_json() const {
    ordered_json j;
    j["downloaded"] = downloaded;
    j["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
    return j.dump();
}

std::string UpdateStatus::to_json() const {
    ordered_json j;
    j["enabled"] = enabled;
    j["currentVersion"] = current_version;
    j["checking"] = checking;
    j["installing"] = installing;
    j["available"] = available ? available_json(*available) : ordered_json(nullptr);
    j["lastCheckedAt"] = last_checked_at ? ordered_json(util::format_rfc3339(*last_checked_at)) : ordered_json(nullptr);
    j["error"] = optional_text(error);
    return j.dump();
}

// Takes no lock itself: `status` and `check` call it with STATE.lock already held.
UpdateStatus status_from(const State& s) {
    UpdateStatus out;
    out.enabled = s.enabled;
    out.current_version = environment().current_version;
    out.checking = s.checking;
    out.installing = s.installing;
    out.available = s.available;
    out.last_checked_at = s.last_checked_at;
    out.error = s.error;
    return out;
}

UpdateStatus status() {
    std::lock_guard lock(STATE.lock);
    return status_from(STATE.state);
}

// Call it without STATE.lock held, because `status` takes that lock. The event carries a snapshot
// taken here, so it shows whatever the record holds at this moment.
void announce() {
    app::emit("update-state-changed", status().to_json());
    app::announce();
}

// The order decides which text wins when several flags are set. A running install hides the offer,
// and a known update stays on offer during a new check: with 1.4.0 available and `checking` true,
// the text is "Install update 1.4.0 and restart".
std::string tray_label(const UpdateStatus& s) {
    if (s.installing) return "Installing update\u2026";
    if (s.available) return fmt::format("Install update {} and restart", s.available->version);
    if (s.checking) return "Checking for updates\u2026";
    return "Check for updates";
}

void tray_action() {
    // Read at the click rather than inside the task, so a check that finishes in between cannot
    // turn a click on "Check for updates" into an install.
    const bool available = status().available.has_value();
    app::run_task([available] {
        if (available) {
            app::show_main_window();
            (void)install();
        } else {
            (void)check();
        }
    });
}

// ---- endpoint and manifest ------------------------------------------------------------------

util::Result<std::string> endpoint_for(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    // The trailing slashes are gone by now, so a server address with none, one or several of them
    // gives the same text.
    std::string text = std::string(server_url) + std::string(ENDPOINT_PATH);
    // Parsing only validates. The joined text is returned as it was built, not in a normalised
    // form, and callers may rely on a returned endpoint parsing again.
    auto parsed = util::url::parse(text);
    if (!parsed) return util::err(fmt::format("Invalid update server address: {}", parsed.error()));
    return text;
}

std::string fill_placeholders(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view version) {
    std::string out(endpoint);
    auto replace_all = [&out](std::string_view from, std::string_view to) {
        // The position moves past the inserted value, so a value that itself contains the
        // placeholder is not expanded again and the loop ends.
        for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
            out.replace(at, from.size(), to);
    };
    for (auto [name, value] : {std::pair{std::string_view("target"), target}, std::pair{std::string_view("arch"), arch},
                               std::pair{std::string_view("current_version"), version}}) {
        // In the format string each doubled brace stands for one, so "target" yields {{target}}.
        // The next two lines cover the same braces percent-encoded, in upper-case and in
        // lower-case hex.
        replace_all(fmt::format("{{{{{}}}}}", name), value);
        replace_all(fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return out;
}

// Rewrites an RFC 3339 date in its own offset, with an unpadded hour, at least one fraction digit
// and seconds in the offset: "2024-05-01T09:05:00+02:00" becomes "2024-05-01 9:05:00.0 +02:00:00".
// Text that does not parse gives none.
std::optional<std::string> format_publication_date(std::string_view text) {
    auto utc = util::parse_rfc3339(text);
    if (!utc) return std::nullopt;
    // The text's own offset: "Z" or "+HH:MM" / "-HH:MM" at its end.
    int offset = 0;
    // Looks at the last six characters for a sign and a colon. A text ending in "Z" does not match
    // and keeps offset 0. The digits need no check of their own because the whole text has already
    // parsed.
    if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
        text[text.size() - 3] == ':') {
        auto digits = text.substr(text.size() - 5);
        int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
        int minutes = (digits[3] - '0') * 10 + (digits[4] - '0');
        // "-05:30" gives (5 * 3600 + 30 * 60) * -1 = -19800 seconds.
        offset = (hours * 3600 + minutes * 60) * (text[text.size() - 6] == '-' ? -1 : 1);
    }
    using namespace std::chrono;
    // The parsed time is UTC, so adding the offset brings back the clock time written in the text.
    auto local = *utc + seconds(offset);
    // `floor` rounds towards the past, so the time of day stays non-negative for dates before 1970
    // as well; a truncating cast would not ensure that.
    auto day = floor<days>(local);
    year_month_day ymd{day};
    auto since_midnight = local - day;
    auto h = duration_cast<hours>(since_midnight);
    auto m = duration_cast<minutes>(since_midnight - h);
    auto s = duration_cast<seconds>(since_midnight - h - m);
    auto ns = duration_cast<nanoseconds>(since_midnight - h - m - s).count();
    // Padding to nine digits keeps leading zeros significant: 50 ms is "050000000" and trims to
    // "05". Zero trims to a single "0".
    std::string fraction = fmt::format("{:09d}", ns);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is printed separately, so the divisions below work on a positive number: 19800
    // gives 05, 30 and 00.
    int abs_offset = std::abs(offset);
    return fmt::format("{:04d}-{:02d}-{:02d} {}:{:02d}:{:02d}.{} {}{:02d}:{:02d}:{:02d}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), h.count(), m.count(), s.count(), fraction,
                       offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60, abs_offset % 60);
}

namespace {

// Build metadata after "+" is checked while parsing but not kept, since it has no part in
// precedence.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

std::optional<std::uint64_t> numeric(std::string_view s) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot overflow. Longer numbers are refused, not clamped.
    if (s.empty() || s.size() > 19) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;  // no leading zeros
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty input gives one empty part.
// Callers depend on this to reject stray dots. The parts point into the text passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool identifier_ok(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::optional<SemVer> parse_semver(std::string_view text) {
    // The build part is cut first because it may contain a dash: in "1.0.0+a-b" the dash must not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            bool digits = std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
            // An identifier made only of digits must be a proper number, so "01" and anything over
            // 19 digits fail, while "0a" passes as text. `compare` can therefore treat whatever
            // `numeric` refuses as alphanumeric.
            if (digits && !numeric(id)) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    // Exactly three parts are needed: "1.2" fails here, and "v1.2.3" fails in `numeric` below.
    if (core.size() != 3) return std::nullopt;
    auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

// Semantic-version precedence: <0, 0, >0.
int compare(const SemVer& x, const SemVer& y) {
    // The first differing number decides, compared as a number and not as text: 1.10.0 is above
    // 1.9.3 because 10 > 9.
    for (auto [a, b] : {std::pair{x.major, y.major}, std::pair{x.minor, y.minor}, std::pair{x.patch, y.patch}})
        if (a != b) return a < b ? -1 : 1;
    // With equal numbers a release ranks above its pre-releases, so 1.0.0 beats 1.0.0-rc.1; two
    // releases are equal.
    if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
        auto na = numeric(x.pre[i]), nb = numeric(y.pre[i]);
        if (na && nb) {
            if (*na != *nb) return *na < *nb ? -1 : 1;
        } else if (na || nb) {
            return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (x.pre[i] != y.pre[i]) {
            return x.pre[i] < y.pre[i] ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the longer list ranks higher: 1.0.0-rc is below
    // 1.0.0-rc.1.
    if (x.pre.size() == y.pre.size()) return 0;
    return x.pre.size() < y.pre.size() ? -1 : 1;
}

}  // namespace

// None means that one of the versions does not parse, which differs from false for an equal or
// older offer. "1.2.0+b" is not newer than "1.2.0".
std::optional<bool> is_newer(std::string_view offered, std::string_view running) {
    auto a = parse_semver(offered), b = parse_semver(running);
    if (!a || !b) return std::nullopt;
    return compare(*a, *b) > 0;
}

std::string platform_key(std::string_view arch) { return fmt::format("{}-{}", TARGET, arch); }

std::string machine_arch() {
    struct utsname u {};
    // "unknown" is an ordinary value to the callers: it goes into the request and the platform
    // key, so the check can still run.
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

// The checks run in a fixed order: shape, version, then package. A manifest that is no newer
// yields an empty outcome before its package is looked at, so a missing build for this machine is
// an error only when there is something to install.
util::Result<ManifestOutcome> read_manifest(std::string_view body, std::string_view running_version,
                                            std::string_view arch) {
    struct Raw {
        std::string version;
        std::optional<std::string> notes;
        std::optional<std::string> pub_date;
        std::optional<std::pair<std::string, std::string>> package;  // url, signature
    };
    const std::string key = platform_key(arch);
    auto raw = util::json::read<Raw>(body, [&key](const util::json::Field& root) {
        namespace j = util::json;
        j::Object o = j::as_object(root);
        Raw r;
        r.version = j::as_text(o.require("version"));
        r.notes = o.optional("notes", j::as_text);
        // A null date counts as absent, but a malformed one fails the whole manifest. That is why
        // the later conversion gets only text that has already parsed.
        if (auto date = o.get("pub_date"); date && !date->is_null()) {
            r.pub_date = j::as_text(*date);
            if (!util::parse_rfc3339(*r.pub_date)) date->fail("invalid RFC 3339 date");
        }
        j::Object platforms = j::as_object(o.require("platforms"));
        // Only this machine's entry is read, so mistakes under other platforms do not matter. A
        // missing or null entry leaves `package` empty for the later check, while one without a
        // url or signature fails the parse.
        if (auto entry = platforms.get(key); entry && !entry->is_null()) {
            j::Object p = j::as_object(*entry);
            r.package = std::pair{j::as_text(p.require("url")), j::as_text(p.require("signature"))};
        }
        return r;
    });
    if (!raw) return util::err(fmt::format("The update manifest is not valid: {}", raw.error()));
    std::string_view version = raw->version;
    auto newer = is_newer(version, running_version);
    if (!newer) return util::err(fmt::format("The update manifest's version {} is not a valid version.", raw->version));
    if (!*newer) return ManifestOutcome{};
    if (!raw->package) return util::err(fmt::format("The update manifest has no package for {}.", key));
    auto url = util::url::parse(raw->package->first);
    if (!url || url->scheme != "https")
        return util::err(fmt::format("The update package address is not an https address: {}", raw->package->first));
    Update u;
    u.version = std::string(version);
    // Notes of nothing but white space are dropped, so the status reports null instead of an
    // empty-looking text.
    if (raw->notes && !blank(*raw->notes)) u.notes = raw->notes;
    if (raw->pub_date) u.pub_date = format_publication_date(*raw->pub_date);
    u.url = raw->package->first;
    u.signature = raw->package->second;
    return ManifestOutcome{std::move(u)};
}

// ---- enabling and the check thread ----------------------------------------------------------

namespace {

// The check thread, kept only so a test can end it: the program never joins it, and the holder is
// never destroyed, so the exit does not wait for it.
struct CheckThread {
    std::mutex lock;
    std::thread thread;
    // Shared with the running thread, which keeps its own copy, so the flag outlives its
    // replacement here by a later `init`.
    std::shared_ptr<std::atomic<bool>> stop;
};
CheckThread& check_thread() {
    static auto* running = new CheckThread();
    return *running;
}

// An install cut off by a quit, a crash or a power cut leaves its package (up to the package
// limit) beside the program; the next start removes it. An hour keeps another instance's
// install in progress safe.
void remove_leftover_packages(const Environment& env) {
    // An environment may leave `program_file` unset, and calling an empty `std::function` would
    // throw.
    const std::filesystem::path program = env.program_file ? env.program_file() : std::filesystem::path();
    if (program.empty()) return;
    for (const auto& path : platform::ReplacementFile::remove_leftovers(program, std::chrono::hours(1)))
        log_line(logging::Level::Info, fmt::format("Removed an unfinished update: {}", path.string()));
}

}  // namespace

void init() {
    const Environment& env = environment();
    remove_leftover_packages(env);
    bool enabled = false;
    if (trim(env.public_key).empty()) {
        log_line(logging::Level::Info, "Updater disabled: no signing public key configured in this build.");
    } else if (auto key = parse_public_key(trim(env.public_key)); !key) {
        log_line(logging::Level::Warn, fmt::format("Updater could not start: {}", key.error()));
    } else {
        enabled = true;
    }
    {
        // Set before the thread is started, because `check` declines while `enabled` is false.
        std::lock_guard lock(STATE.lock);
        STATE.state.enabled = enabled;
    }
    if (!enabled) return;
    try {
        // The thread keeps its own sleeper: it outlives any later change of the environment.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The closure owns copies of the sleeper and the flag. The inner lambdas may refer to them
        // because they run entirely within the closure's call.
        std::thread thread = util::start_thread([sleep = env.sleep, stop] {
            logging::run_guarded("update check", [&sleep, &stop] {
                run_check_thread([&sleep, &stop](std::chrono::seconds d) {
                    sleep(d);
                    // The flag is looked at only after a sleep ends, so setting it does not cut a
                    // wait short.
                    return !stop->load();
                });
            });
        });
        CheckThread& running = check_thread();
        std::lock_guard lock(running.lock);
        // A thread of an earlier init (tests only) runs on by itself, as every one did before.
        if (running.thread.joinable()) running.thread.detach();
        // Assigning to a `std::thread` that is still joinable calls `std::terminate`, so the
        // detach above has to come first.
        running.thread = std::move(thread);
        running.stop = std::move(stop);
    } catch (const std::system_error& e) {
        // Runs inside the window's main loop, where a throw would end the program.
        log_line(logging::Level::Warn, fmt::format("Updater could not start: {}", e.what()));
        // Takes back the `true` stored before the start attempt, so the updater does not look
        // enabled with no thread behind it.
        std::lock_guard lock(STATE.lock);
        STATE.state.enabled = false;
    }
}

void test_hooks::stop_check_thread(const std::function<void()>& wake) {
    std::thread thread;
    {
        CheckThread& running = check_thread();
        std::lock_guard lock(running.lock);
        if (!running.thread.joinable()) return;
        running.stop->store(true);
        // Moved out under the lock and joined after its release, so the join blocks no one else.
        // The emptied holder is no longer joinable, which makes a second call return early.
        thread = std::move(running.thread);
    }
    // Comes after the flag is set, so a woken sleeper sees it and ends the loop. Without a wake
    // the join lasts until the current sleep is over.
    if (wake) wake();
    thread.join();
}

// Six hours plus 0 to 1799 seconds taken from the id's last 16 hex digits, so separate instances
// do not stay in step. A tail of 0x1000 is 4096, and 4096 % 1800 = 496 gives 22096 seconds. An id
// without exactly 32 digits waits 21600.
std::chrono::seconds next_wait(std::string_view uuid) {
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex += c;
    std::uint64_t tail = 0;
    if (hex.size() == 32) tail = std::stoull(hex.substr(16), nullptr, 16);
    return std::chrono::seconds(21600 + tail % 1800);
}

// `sleep` returns false to end the loop, both in the first 30 seconds and between checks.
void run_check_thread(const std::function<bool(std::chrono::seconds)>& sleep) {
    if (!sleep(std::chrono::seconds(30))) return;
    for (;;) {
        bool installing;
        {
            std::lock_guard lock(STATE.lock);
            // Copied out so the lock is free again before `check`, which takes it itself.
            installing = STATE.state.installing;
        }
        // One check that throws must not end the checks of the rest of the session.
        if (!installing) logging::run_guarded("the update check", [] { (void)check(); });
        if (!sleep(next_wait(util::new_uuid_v4()))) return;
    }
}

// ---- one check ------------------------------------------------------------------------------

util::Result<ManifestOutcome> run_check(std::string_view server_url) {
    const Environment& env = environment();
    auto endpoint = endpoint_for(server_url);
    if (!endpoint) return util::err(endpoint.error());
    // Dereferencing without a test holds because `endpoint_for` returns only text that parses.
    if (util::url::parse(*endpoint)->scheme != "https") return util::err(std::string(INSECURE_ENDPOINT));
    const std::string url = fill_placeholders(*endpoint, TARGET, env.arch, env.current_version);

    std::string body;
    http::Get get;
    get.url = url;
    get.accept = "application/json";
    get.total = env.limits.check_timeout;
    // Written by `on_head` and read by `on_piece`, which therefore relies on the head arriving
    // first.
    bool success = false;
    get.on_head = [&success](const http::Head& head) -> util::Status<std::string> {
        // An error status is not reported as a failure here; it is judged after the transfer,
        // where it gets its own log line and message.
        success = head.status >= 200 && head.status < 300;
        return {};
    };
    get.on_piece = [&body, &env, &success](std::string_view piece) -> util::Status<std::string> {
        if (!success) return {};  // an error page is never read
        // Tested before appending, so `body` never grows past the limit.
        if (body.size() + piece.size() > env.limits.max_manifest)
            return util::err(std::string("The update manifest is larger than the supported size."));
        body.append(piece);
        return {};
    };
    auto head = http::get(get);
    if (!head) {
        log_line(logging::Level::Error, fmt::format("failed to check for updates: {}", head.error()));
        return util::err(head.error());
    }
    // 204 means no update. It has to be caught before the manifest is read, since an empty body
    // would not parse.
    if (head->status == 204) return ManifestOutcome{};
    if (head->status < 200 || head->status >= 300) {
        log_line(logging::Level::Error, "update endpoint did not respond with a successful status code");
        return util::err(std::string(BAD_RELEASE));
    }
    auto outcome = read_manifest(body, env.current_version, env.arch);
    if (!outcome) {
        // The detailed reason goes to the log only; the caller gets the general BAD_RELEASE text,
        // as for a bad status.
        log_line(logging::Level::Error, outcome.error());
        return util::err(std::string(BAD_RELEASE));
    }
    return outcome;
}

namespace {

// Writes a check's outcome into the record and logs it.
void record(const util::Result<ManifestOutcome>& outcome) {
    std::lock_guard lock(STATE.lock);
    State& s = STATE.state;
    s.checking = false;
    // Set for failed checks too, so it tells when a check last ended, not when one last succeeded.
    s.last_checked_at = util::now_utc();
    const std::string& running = environment().current_version;
    if (!outcome) {
        log_line(logging::Level::Warn, fmt::format("Update check failed: {}", outcome.error()));
        // `available` and `update` are left alone, so an update found earlier stays on offer after
        // a failed check.
        s.error = outcome.error();
    } else if (outcome->update) {
        const Update& u = *outcome->update;
        log_line(logging::Level::Info, fmt::format("Update {} is available (running {}).", u.version, running));
        s.available = AvailableUpdate{u.version, u.notes, u.pub_date};
        // The full record, with package address and signature, is stored beside the shorter
        // `available`; the two are set and cleared together under one lock.
        s.update = u;
        s.error.reset();
    } else {
        log_line(logging::Level::Info, fmt::format("No update available (running {}).", running));
        s.available.reset();
        s.update.reset();
        s.error.reset();
    }
}

}  // namespace

// Runs one check on the calling thread and returns the resulting status. A failed check is
// reported through the status's `error`; only an exception is passed on.
UpdateStatus check() {
    {
        std::lock_guard lock(STATE.lock);
        State& s = STATE.state;
        // Tested and set under one lock, so two callers cannot both start a check. A declined call
        // returns the current status and announces nothing.
        if (!s.enabled || s.checking || s.installing) return status_from(s);
        s.checking = true;
    }
    // Only a starting value; each path that reaches `record(outcome)` has replaced it.
    util::Result<ManifestOutcome> outcome = util::err(std::string());
    try {
        // Announced after the lock is released, and before the network work, so the window and
        // tray can show the check while it runs.
        announce();
        if (auto config = config::read_config(); !config) outcome = util::err(config.error());
        else outcome = run_check(config->server_url);
    } catch (...) {
        // Left set, `checking` would make every later check decline for the rest of the session.
        record(util::err(std::string(CHECK_STOPPED)));
        announce();
        throw;
    }
    // Recorded before the announcement, so listeners see `checking` already false together with
    // the result.
    record(outcome);
    announce();
    return status();
}

}  // namespace updater
