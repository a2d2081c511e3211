#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"

namespace varnox {
namespace {

using namespace std::chrono;

struct Civil {
  int y, mo, d, h, mi, s;
  int64_t nanos;
};

Civil ToCivilUTC(TimePoint t) {
  auto secs = floor<seconds>(t);
  int64_t ns = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  return {int(ymd.year()),
          int(unsigned(ymd.month())),
          int(unsigned(ymd.day())),
          int(hms.hours().count()),
          int(hms.minutes().count()),
          int(hms.seconds().count()),
          ns};
}

std::string Fraction(int64_t ns) {
  if (ns == 0) return "";
  std::string f = fmt::format(".{:09d}", ns);
  while (f.back() == '0') f.pop_back();
  return f;
}

int64_t LocalOffsetSeconds(time_t tt, std::tm* out) {
  localtime_r(&tt, out);
  return out->tm_gmtoff;
}

// "Z" at UTC, else the offset as "+hh:mm" or "-hh:mm".
std::string ZoneSuffix(int64_t off) {
  if (off == 0) return "Z";
  int64_t a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace

namespace {

using SysClock = std::chrono::system_clock;

class OSClock final : public varnox::Clock {
 public:
  TimePoint Now() const override { return time_point_cast<nanoseconds>(SysClock::now()); }
};

}  // namespace

const varnox::Clock& SystemClock() {
  static const OSClock clock{};
  return clock;
}

TimePoint Now() { return SystemClock().Now(); }

std::string RFC3339NanoUTC(TimePoint t) {
  Civil c = ToCivilUTC(t);
  if (c.y < 0 || c.y > 9999)
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.y, c.mo, c.d, c.h, c.mi, c.s,
                       Fraction(c.nanos));
  // Every audit record carries one: the digits are written directly, as the format above
  // writes them (the fraction without its trailing zeros, none when it is zero).
  char buf[40];
  char* p = buf;
  auto digits = [&](int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    p += n;
  };
  digits(c.y, 4);
  *p++ = '-';
  digits(c.mo, 2);
  *p++ = '-';
  digits(c.d, 2);
  *p++ = 'T';
  digits(c.h, 2);
  *p++ = ':';
  digits(c.mi, 2);
  *p++ = ':';
  digits(c.s, 2);
  if (c.nanos != 0) {
    *p++ = '.';
    digits(c.nanos, 9);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string RFC3339UTC(TimePoint t) {
  Civil c = ToCivilUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string RFC3339Local(TimePoint t) {
  time_t tt = SysClock::to_time_t(time_point_cast<SysClock::duration>(floor<seconds>(t)));
  std::tm tm{};
  int64_t off = LocalOffsetSeconds(tt, &tm);
  std::string zone = ZoneSuffix(off);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

std::string RFC3339NanoLocal(TimePoint t) {
  auto secs = floor<seconds>(t);
  time_t tt = SysClock::to_time_t(time_point_cast<SysClock::duration>(secs));
  std::tm tm{};
  int64_t off = LocalOffsetSeconds(tt, &tm);
  std::string zone = ZoneSuffix(off);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction((t - secs).count()), zone);
}

std::string LocalDateTime(TimePoint t) {
  time_t tt = SysClock::to_time_t(time_point_cast<SysClock::duration>(floor<seconds>(t)));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string StampUTC(TimePoint t) {
  Civil c = ToCivilUTC(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string StampUTCMillis(TimePoint t) {
  Civil c = ToCivilUTC(t);
  return StampUTC(t) + fmt::format(".{:03d}", c.nanos / 1000000);
}

namespace {

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::optional<TimePoint> FromCivil(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
  return time_point_cast<nanoseconds>(tp);
}

}  // namespace

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec))
    return std::nullopt;
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) ns *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om))
      return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto t = FromCivil(y, mo, d, h, mi, sec, ns);
  if (!t) return std::nullopt;
  return *t - seconds{off};
}

std::optional<TimePoint> ParseStampUTC(std::string_view s) {
  int y, mo, d, h, mi, sec, ms = 0;
  if (s.size() < 15 || !Digits(s, 0, 4, &y) || !Digits(s, 4, 2, &mo) || !Digits(s, 6, 2, &d) || s[8] != '-' ||
      !Digits(s, 9, 2, &h) || !Digits(s, 11, 2, &mi) || !Digits(s, 13, 2, &sec))
    return std::nullopt;
  if (s.size() == 19) {
    if (s[15] != '.' || !Digits(s, 16, 3, &ms)) return std::nullopt;
  } else if (s.size() != 15) {
    return std::nullopt;
  }
  return FromCivil(y, mo, d, h, mi, sec, int64_t(ms) * 1000000);
}

}  // namespace varnox
