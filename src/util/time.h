#pragma once
// RFC 3339 times. Stored as UTC with nanosecond precision; written with "Z" and the shortest exact
// fraction (none, 3, 6 or 9 digits); read with any offset and converted to UTC.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.000001Z", ...
std::string format_rfc3339(TimePoint t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t"/"z" and a space for "T" are accepted.
// Fraction digits past the ninth are cut off. No offset, an impossible date or a time outside the
// representable range (years 1678 to 2261) gives nullopt.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The wall clock, UTC.
TimePoint now_utc();

// A file time (stat's st_mtim, st_ctim) as nanoseconds since the epoch.
inline std::int64_t nanoseconds_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace util
