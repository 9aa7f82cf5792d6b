/*
 * Filters messages by level and target, redacts them, appends them to rotating files and reads the
 * newest lines back. The free functions reach one process-wide Facility through an atomic slot and
 * do nothing while it is empty; plugin only builds a Facility, and set_facility puts it in place.
 * A Facility prepares the line outside its lock and writes it under the lock through RotatingFile.
 * Uncaught exceptions arrive in the same log through the terminate handler, and those caught by
 * run_guarded through log_panic.
 */
#include "store/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/home.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace logging {
namespace {

// Unicode White_Space, spelled out because RE2's \s is ASCII only.
#define CDV_WS R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

// Each call leaks a new RE2, so call it only to initialise a function-local static, which also
// makes the first use thread-safe.
const re2::RE2& compiled(const char* pattern) {
    // Leaked on purpose: the patterns live for the whole process, also during exit.
    auto* re = new re2::RE2(pattern);
    return *re;
}

// CDV_WS is pasted inside a character class here and below, so it has to remain a bare list of
// characters without brackets of its own.
const re2::RE2& BEARER() {
    static const re2::RE2& re = compiled(R"((?i)\bbearer[)" CDV_WS R"(]+[^)" CDV_WS R"(]+)");
    return re;
}
const re2::RE2& URL_QUERY() {
    static const re2::RE2& re =
        compiled(R"((?i)(https?://[^)" CDV_WS R"("'<>?#]+)[?#][^)" CDV_WS R"("'<>]*)");
    return re;
}
// Group 1 is the field name and group 2 the separator with its quotes; both are put back, so
// "token": "abc" becomes "token": "[redacted]".
const re2::RE2& SECRET_FIELD() {
    static const re2::RE2& re = compiled(
        R"((?i)\b(token|secret|signature|password|passwd|authorization|api[_-]?key|credential|x-amz-[a-z0-9-]+))"
        R"((["']?[)" CDV_WS R"(]*[:=][)" CDV_WS R"(]*["']?)[^)" CDV_WS R"("',&}\])]+)");
    return re;
}
// Catches long values that no field name announces, from 40 characters up; a SHA-256 in hex (64)
// goes too.
const re2::RE2& OPAQUE_RUN() {
    static const re2::RE2& re = compiled(R"([A-Za-z0-9_\-]{40,})");
    return re;
}
#undef CDV_WS

// Worked out once and never freed. It is empty when the home folder is unknown, and made valid
// UTF-8 because the text it is searched in is as well.
const std::string& HOME_DIR() {
    static const std::string* home = [] {
        auto h = platform::home_dir();
        return new std::string(h ? util::utf8::lossy(h->string()) : std::string());
    }();
    return *home;
}

// from must not be empty, or the search would find it at the same place forever. start stays 0
// only when nothing matched, and then s is left untouched.
void replace_all_plain(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
        out.append(s, start, pos - start);
        out.append(to);
    }
    if (start == 0) return;
    out.append(s, start, std::string::npos);
    s = std::move(out);
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r, not gmtime, because several threads may be here at once: Facility::log formats the
    // time before it takes its lock.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

// Never destroyed, so logging still works during exit. Each load takes its own reference, so
// set_facility can swap the facility while another thread is still writing through the old one.
std::atomic<std::shared_ptr<Facility>>& current_facility() {
    static auto* slot = new std::atomic<std::shared_ptr<Facility>>();
    return *slot;
}

// A level set for a target covers the target and every target below it ("name::...").
struct TargetLevel {
    std::string_view target;
    Level max;
};
constexpr TargetLevel TARGET_LEVELS[] = {{HTTP_CLIENT_TARGET, Level::Warn}};
constexpr Level DEFAULT_LEVEL = Level::Info;

// The "::" test keeps mere name prefixes out: "a" covers "a" and "a::b", but neither "ab" nor
// "a::".
bool covers(std::string_view name, std::string_view target) {
    return target == name || (target.size() > name.size() + 2 && target.substr(0, name.size()) == name &&
                              target.substr(name.size(), 2) == "::");
}

constexpr std::string_view LOGGING_TARGET = "cdv_desktop_lib::logging";

void log_panic(std::string_view description) {
    log_target(Level::Error, LOGGING_TARGET, fmt::format("panic: {}", description));
}

std::terminate_handler& previous_terminate() {
    static std::terminate_handler previous = nullptr;
    return previous;
}

void terminate_with_log() {
    if (auto f = current_facility().load()) {
        // Null when std::terminate was called with no exception in flight, and describe_exception
        // must not be given null.
        auto e = std::current_exception();
        std::string what = e ? fmt::format("uncaught exception: {}", describe_exception(e))
                             : std::string("terminate called without an active exception");
        f->log(Level::Error, LOGGING_TARGET, fmt::format("panic: {}", what));
    }
    // A terminate handler must not return, so abort covers both a missing previous handler and one
    // that comes back.
    if (auto prev = previous_terminate()) prev();
    std::abort();
}

}  // namespace

// ---- RotatingFile -------------------------------------------------------------------------------

RotatingFile::RotatingFile(std::filesystem::path folder, std::string stem, std::uint64_t max_size, unsigned kept)
    : folder_(std::move(folder)), stem_(std::move(stem)), max_size_(max_size), kept_(kept) {}

std::filesystem::path RotatingFile::live_path() const { return folder_ / fmt::format("{}.log", stem_); }

// 0 is the live file, and higher numbers are older.
std::filesystem::path RotatingFile::numbered_path(unsigned n) const {
    return n == 0 ? live_path() : folder_ / fmt::format("{}.{}.log", stem_, n);
}

util::Status<> RotatingFile::reopen() {
    // Only the user may read the log, like every other file of the program; a file an earlier
    // version left readable to others is narrowed too.
    util::Fd fd(::open(live_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return util::err(util::os_error_text(errno));
    struct stat st {};
    const bool known = ::fstat(fd.get(), &st) == 0;
    // Clears the group and other bits and keeps the owner's: 0644 becomes 0600.
    if (known && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
    // Counts what the file already holds, so the size limit also applies across restarts.
    size_ = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    fd_ = std::move(fd);
    return {};
}

// Shifts from the oldest down so that no rename hits a file still needed. With kept_ 2: delete .2,
// move .1 to .2, then the live file to .1. The caller must reopen afterwards, as the descriptor is
// closed here.
void RotatingFile::rotate() {
    fd_.reset();
    ::unlink(numbered_path(kept_).c_str());  // best effort
    for (unsigned i = kept_; i >= 1; --i) {
        std::error_code ec;
        if (!std::filesystem::exists(numbered_path(i - 1), ec)) continue;
        // Going on after a failed rename would move a newer file over the one that stayed in
        // place.
        if (::rename(numbered_path(i - 1).c_str(), numbered_path(i).c_str()) != 0) break;
    }
}

// May write only part of bytes and returns the count; the caller sends the rest. Rotation waits
// until the last byte written was a line end, so a file can pass max_size_ by the line that
// crosses it.
util::Result<std::size_t> RotatingFile::write(std::string_view bytes) {
    if (size_ >= max_size_ && at_line_start_) {
        rotate();
        if (!reopen()) {
            auto again = reopen();
            if (!again) return util::err(again.error());
        }
    }
    if (!fd_) return util::err("log file is closed");
    ssize_t n;
    do {
        n = ::write(fd_.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return util::err(util::os_error_text(errno));
    size_ += static_cast<std::uint64_t>(n);
    if (n > 0) at_line_start_ = bytes[static_cast<std::size_t>(n) - 1] == '\n';
    return static_cast<std::size_t>(n);
}

// ---- Facility -----------------------------------------------------------------------------------

Facility::Facility(RotatingFile file, Clock clock) : clock_(std::move(clock)), file_(std::move(file)) {}

// The longest matching name wins, and DEFAULT_LEVEL applies when none matches. An Info message is
// therefore dropped for the HTTP client's target but kept for the others.
bool Facility::enabled(Level level, std::string_view target) const {
    Level max = DEFAULT_LEVEL;
    std::size_t best = 0;
    for (const auto& t : TARGET_LEVELS) {
        if (covers(t.target, target) && t.target.size() >= best) {
            best = t.target.size();
            max = t.max;
        }
    }
    return level <= max;
}

void Facility::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    std::string line =
        fmt::format("{} {:<5} {} {}\n", utc_text(clock_()), level_name(level), target, redact(message));
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
        auto n = file_.write(rest);
        // A count of zero is treated as a failure too, otherwise this loop might never end. The
        // rest of the line is given up.
        if (!n || *n == 0) {
            // Only the first failure in a row is reported on standard error; the next line written
            // in full clears the flag.
            if (!failing_) {
                std::fprintf(stderr, "Could not write the log file: %s\n",
                             n ? "nothing was written" : n.error().c_str());
            }
            failing_ = true;
            return;
        }
        rest.remove_prefix(*n);
    }
    failing_ = false;
}

util::Result<std::shared_ptr<Facility>> plugin(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return util::err(util::os_error_text(ec));
    RotatingFile file(folder, std::string(LOG_STEM));
    // Opened right away so that an unusable log file is reported to the caller here, not at the
    // first message.
    if (auto opened = file.reopen(); !opened) return util::err(opened.error());
    return std::make_shared<Facility>(std::move(file));
}

// Storing null turns the free logging functions back into no-ops.
void set_facility(std::shared_ptr<Facility> facility) { current_facility().store(std::move(facility)); }

// ---- Facade -------------------------------------------------------------------------------------

std::string target_of(std::string_view module) { return fmt::format("{}::{}", LIBRARY, module); }

bool enabled(Level level, std::string_view target) {
    auto f = current_facility().load();
    return f && f->enabled(level, target);
}

void log_target(Level level, std::string_view target, std::string_view message) {
    if (auto f = current_facility().load()) f->log(level, target, message);
}

void log(Level level, std::string_view module, std::string_view message) {
    if (auto f = current_facility().load()) f->log(level, target_of(module), message);
}

// ---- Redaction ----------------------------------------------------------------------------------

std::string redact_with_home(std::string_view text, std::string_view home) {
    std::string s = util::utf8::valid(text) ? std::string(text) : util::utf8::lossy(text);
    // Has to run before SECRET_FIELD, whose value ends at white space. "Authorization: Bearer abc"
    // first becomes "Authorization: Bearer [redacted]" and then "Authorization: [redacted]
    // [redacted]"; in the other order abc would remain.
    re2::RE2::GlobalReplace(&s, BEARER(), "Bearer [redacted]");
    re2::RE2::GlobalReplace(&s, URL_QUERY(), R"(\1?[redacted])");
    re2::RE2::GlobalReplace(&s, SECRET_FIELD(), R"(\1\2[redacted])");
    re2::RE2::GlobalReplace(&s, OPAQUE_RUN(), "[redacted]");
    // The length test keeps out an empty home, which replace_all_plain cannot take, and "/", which
    // would turn every slash into "~".
    if (home.size() >= 2) replace_all_plain(s, home, "~");
    return s;
}

std::string redact(std::string_view text) { return redact_with_home(text, HOME_DIR()); }

// ---- Reading back -------------------------------------------------------------------------------

std::vector<std::string> tail_lines(const std::filesystem::path& folder, std::string_view stem, std::size_t max) {
    // Collected newest first, from the live file to the older ones and from the end of each, until
    // max is reached; the return reverses them into reading order.
    std::vector<std::string> lines;
    for (unsigned n = 0; n <= LOG_FILES_KEPT && lines.size() < max; ++n) {
        auto path = n == 0 ? folder / fmt::format("{}.log", stem) : folder / fmt::format("{}.{}.log", stem, n);
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        in.seekg(0, std::ios::end);
        std::streamoff length = in.tellg();
        if (length < 0) continue;
        bool cut = static_cast<std::uint64_t>(length) > TAIL_READ_BYTES;
        std::streamoff from = cut ? length - static_cast<std::streamoff>(TAIL_READ_BYTES) : 0;
        in.seekg(from);
        std::string bytes(static_cast<std::size_t>(length - from), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (in.bad()) continue;
        // The file may have shrunk since its length was taken; a short read does not set bad(), so
        // keep just the bytes that arrived.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        std::string text = util::utf8::lossy(bytes);
        std::string_view view = text;
        // A cut read probably starts inside a line, so everything up to the first line end is
        // dropped; without a line end nothing of this file is used.
        if (cut) {
            auto nl = view.find('\n');
            view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
        }
        // Split into lines; a final line end makes no extra empty line.
        std::vector<std::string_view> file_lines;
        while (!view.empty()) {
            auto nl = view.find('\n');
            std::string_view line = view.substr(0, nl);
            if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
            file_lines.push_back(line);
            view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
        }
        for (auto it = file_lines.rbegin(); it != file_lines.rend() && lines.size() < max; ++it) {
            lines.push_back(redact(*it));
        }
    }
    return {lines.rbegin(), lines.rend()};
}

// ---- Fatal errors -------------------------------------------------------------------------------

std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Done once only: a second set_terminate would return terminate_with_log as the previous handler,
// and it would then call itself without end.
void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate() = std::set_terminate(&terminate_with_log); });
}

bool run_guarded(std::string_view frame, const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        // Building the report can itself throw, for example when memory is short; leaving this
        // noexcept function that way would end the process.
        try {
            std::string description =
                fmt::format("exception in {}: {}", frame, describe_exception(std::current_exception()));
            // Like an uncaught exception's report, it is also shown on standard error.
            std::fprintf(stderr, "panic: %s\n", description.c_str());
            log_panic(description);
        } catch (...) {
        }
        return false;
    }
}

}  // namespace logging
