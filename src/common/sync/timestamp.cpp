// The record's RFC 3339 time stamps: written in UTC with whole seconds and "Z", and read back.
#include <fmt/format.h>

#include <optional>

#include "common/sync/timestamp.h"

namespace orvo::sync {
namespace {

using namespace std::chrono;

// Reads exactly `width` decimal digits.
std::optional<int> digits(std::string_view& s, std::size_t width) {
  if (s.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return value;
}

bool literal(std::string_view& s, char lower, char upper) {
  if (s.empty() || (s[0] != lower && s[0] != upper)) return false;
  s.remove_prefix(1);
  return true;
}

bool literal(std::string_view& s, char c) { return literal(s, c, c); }

// date-time = YYYY-MM-DD "T" hh:mm:ss [ "." 1*DIGIT ] ( "Z" / ("+" / "-") hh:mm ).
std::optional<sys_seconds> parse_rfc3339(std::string_view s) {
  const auto y = digits(s, 4);
  if (!y || !literal(s, '-')) return std::nullopt;
  const auto mo = digits(s, 2);
  if (!mo || !literal(s, '-')) return std::nullopt;
  const auto d = digits(s, 2);
  if (!d || !literal(s, 't', 'T')) return std::nullopt;
  const auto h = digits(s, 2);
  if (!h || !literal(s, ':')) return std::nullopt;
  const auto mi = digits(s, 2);
  if (!mi || !literal(s, ':')) return std::nullopt;
  const auto sec = digits(s, 2);
  if (!sec) return std::nullopt;
  if (literal(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  int offset_minutes = 0;
  if (!literal(s, 'z', 'Z')) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    const auto oh = digits(s, 2);
    if (!oh || !literal(s, ':')) return std::nullopt;
    const auto om = digits(s, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (!s.empty()) return std::nullopt;

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*sec} - minutes{offset_minutes};
}

std::string format_rfc3339(sys_seconds t) {
  const sys_days day_start = floor<days>(t);
  const year_month_day date{day_start};
  const hh_mm_ss time{t - day_start};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::optional<sys_seconds> parse_timestamp(std::string_view text) { return parse_rfc3339(text); }

std::string now_rfc3339() { return format_rfc3339(floor<seconds>(system_clock::now())); }

std::string add_seconds_to_timestamp(std::string_view timestamp, std::chrono::seconds delay) {
  const auto parsed = parse_rfc3339(timestamp);
  if (!parsed) return std::string(timestamp);
  return format_rfc3339(*parsed + delay);
}

}  // namespace orvo::sync
