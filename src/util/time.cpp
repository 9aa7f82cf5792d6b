/*
 * Converts between UTC time points and RFC 3339 text. Writing splits a time into a calendar day
 * and a time of day. Reading takes the text at fixed positions up to the seconds, then an optional
 * fraction and a required offset, and folds them into nanoseconds since the epoch; a failed check
 * gives nullopt.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace util {

using namespace std::chrono;

std::string format_rfc3339(TimePoint t) {
    // floor rounds towards the past, so t - day is never negative: one second before the epoch
    // becomes 1969-12-31 and 23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> hms{t - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    auto ns = hms.subseconds().count();
    if (ns != 0) {
        if (ns % 1000000 == 0) {
            out += fmt::format(".{:03}", ns / 1000000);
        } else if (ns % 1000 == 0) {
            out += fmt::format(".{:06}", ns / 1000);
        } else {
            out += fmt::format(".{:09}", ns);
        }
    }
    out += 'Z';
    return out;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length test must come before s[4]: with at least 19 characters, the fixed indexes up to
    // 18 are all valid.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second written
    // as :60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int scale = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but not added, which keeps frac below one second.
            if (scale < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" leaves frac 25 and scale 2, and seven
        // more steps make 250000000.
        for (; scale < 9; ++scale) frac *= 10;
    }

    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // The offset is subtracted because it says how far local time is ahead of UTC: 12:00:00+02:00
    // loses 7200 seconds and becomes 10:00:00Z.
    std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 +
                        mi * 60 + sec - std::int64_t{offset_minutes} * 60;
    // One second is held back from the limit, so adding frac after the multiplication cannot
    // overflow.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
    if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
    return TimePoint{nanoseconds{secs * 1000000000 + frac}};
}

TimePoint now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace util
