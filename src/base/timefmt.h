// Times as the system writes them: RFC 3339 in UTC for records and audit lines, UTC stamps
// inside file and folder names, and local times with their zone offset for printed expiries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varnox {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The system clock's time (SystemClock() in base/clock.h); code a test must steer is handed a
// Clock instead.
TimePoint Now();

// "2026-01-02T03:04:05.123456789Z" with trailing zeros of the fraction dropped (no fraction
// when it is zero).
std::string RFC3339NanoUTC(TimePoint t);
// "2026-01-02T03:04:05Z".
std::string RFC3339UTC(TimePoint t);
// "2026-01-02T11:04:05+08:00" in the local zone (TZ honoured).
std::string RFC3339Local(TimePoint t);
// "2026-01-02T11:04:05.123456789+08:00": the local zone with the fraction of
// RFC3339NanoUTC ("Z" when the local offset is zero).
std::string RFC3339NanoLocal(TimePoint t);
// "20260102-030405".
std::string StampUTC(TimePoint t);
// "20260102-030405.123".
std::string StampUTCMillis(TimePoint t);
// "2006-01-02 15:04:05" in local time, for human listings.
std::string LocalDateTime(TimePoint t);

// Parses RFC 3339 with optional fraction and a "Z" or "+hh:mm" / "-hh:mm" offset.
std::optional<TimePoint> ParseRFC3339(std::string_view s);
// Parses "yyyymmdd-hhmmss" (optionally ".mmm") as UTC.
std::optional<TimePoint> ParseStampUTC(std::string_view s);

}  // namespace varnox
