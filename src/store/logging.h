#pragma once
// The program's one log: a facade every module calls, the rotating log file behind it, the
// redaction every message passes, the reader the diagnostics report uses, and the panic hook.
//
// How to log (any thread, any time):
//
//     logging::info("pairing", "Connection request started.");
//     logging::warn("sync", fmt::format("Sync failed: {}", err.message));
//
// The first argument is the module; the record's target becomes "cdv_desktop_lib::<module>".
// Messages are already formatted text (use fmt::format); they are redacted before they are
// written, so never pre-redact and never rely on redaction to hide a secret you could leave out.
// Before the shell sets logging up (and in tests that never do), records are dropped silently:
// calling the facade is always safe. Problems that must be seen before logging is ready go to
// standard error through the caller's own code.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/files.h"
#include "util/result.h"

namespace logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Every target of the program starts with this name.
inline constexpr std::string_view LIBRARY = "cdv_desktop_lib";
// Target for records of the HTTP client library (libcurl); only warnings and errors are written.
inline constexpr std::string_view HTTP_CLIENT_TARGET = "curl";

inline constexpr std::string_view LOG_STEM = "cdv-desktop";
inline constexpr std::uint64_t MAX_LOG_BYTES = 1'000'000;
inline constexpr unsigned LOG_FILES_KEPT = 2;
inline constexpr std::size_t TAIL_READ_BYTES = 262'144;

// ---- The facade -------------------------------------------------------------------------------

// "cdv_desktop_lib::" + module.
std::string target_of(std::string_view module);

// Whether a record of this level and full target would be written now (false without set-up).
// Use it to skip building an expensive message.
bool enabled(Level level, std::string_view target);

// Logs under the module's target "cdv_desktop_lib::<module>".
void log(Level level, std::string_view module, std::string_view message);
// Logs under a full target used as given (for a library's records, e.g. HTTP_CLIENT_TARGET).
void log_target(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view module, std::string_view message) { log(Level::Error, module, message); }
inline void warn(std::string_view module, std::string_view message) { log(Level::Warn, module, message); }
inline void info(std::string_view module, std::string_view message) { log(Level::Info, module, message); }
inline void debug(std::string_view module, std::string_view message) { log(Level::Debug, module, message); }

// ---- The log file -----------------------------------------------------------------------------

// The live file "<stem>.log" and the older "<stem>.1.log" ... "<stem>.<kept>.log". Rotates in
// the first write that finds the live file at or above the maximum while at a line start, so a
// file ends with a whole line. Not synchronised: Facility serialises its use.
class RotatingFile {
public:
    RotatingFile(std::filesystem::path folder, std::string stem, std::uint64_t max_size = MAX_LOG_BYTES,
                 unsigned kept = LOG_FILES_KEPT);
    RotatingFile(RotatingFile&& other) noexcept = default;
    RotatingFile& operator=(RotatingFile&&) = delete;

    // Opens the live file for appending (created with mode 0600; one found open to others is
    // narrowed to the user); on failure the file that was open stays open.
    util::Status<> reopen();
    // One write call after a rotation when due; the number of bytes taken, or the I/O error.
    util::Result<std::size_t> write(std::string_view bytes);
    // Each write goes straight to the file: nothing to do.
    util::Status<> flush() { return {}; }

    std::filesystem::path live_path() const;
    std::filesystem::path numbered_path(unsigned n) const;

private:
    void rotate();

    std::filesystem::path folder_;
    std::string stem_;
    std::uint64_t max_size_;
    unsigned kept_;
    std::uint64_t size_ = 0;
    util::Fd fd_;
    bool at_line_start_ = true;
};

// The sink behind the facade: levels, line format, redaction and the file, behind one lock.
class Facility {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit Facility(RotatingFile file, Clock clock = &std::chrono::system_clock::now);

    bool enabled(Level level, std::string_view target) const;
    // Formats "{time} {level:<5} {target} {redacted message}\n" and writes it whole. A failed
    // write never reaches the caller; the first failure after a success is noted on stderr.
    void log(Level level, std::string_view target, std::string_view message);

private:
    Clock clock_;
    std::mutex mutex_;
    RotatingFile file_;
    bool failing_ = false;
};

// Creates the folder (with parents) and opens the live log file "cdv-desktop.log" in it.
util::Result<std::shared_ptr<Facility>> plugin(const std::filesystem::path& folder);

// Makes the facility the destination of every record (the shell's registration); nullptr
// returns to dropping records (tests).
void set_facility(std::shared_ptr<Facility> facility);

// ---- Redaction and reading back ---------------------------------------------------------------

// Replaces bearer credentials, URL queries and fragments, values of secret-looking fields, runs of
// 40 or more token characters and the home-folder text ("~"). Invalid UTF-8 becomes U+FFFD.
std::string redact(std::string_view text);
// The same with an explicit home-folder text (none or shorter than 2 bytes: not replaced).
std::string redact_with_home(std::string_view text, std::string_view home);

// The newest lines of "<stem>.log", "<stem>.1.log", "<stem>.2.log" (at most 262,144 bytes from
// the end of each), oldest first, each redacted. Unreadable files are skipped; never fails.
std::vector<std::string> tail_lines(const std::filesystem::path& folder, std::string_view stem, std::size_t max);

// ---- Fatal errors -----------------------------------------------------------------------------

// Chains a std::terminate handler that logs "panic: {}" (error, cdv_desktop_lib::logging) with
// the uncaught exception, then calls the handler it replaced.
void install_panic_hook();

// Text of an exception: its what() for std::exception, else "unknown exception".
std::string describe_exception(const std::exception_ptr& e);

// For thread and task frames: runs body; an exception escaping it is logged as
// "panic: exception in {frame}: {what}" and swallowed so the thread lives on. Returns false then.
bool run_guarded(std::string_view frame, const std::function<void()>& body) noexcept;

}  // namespace logging
