/*
 * Converts between Time values and RFC 3339 text, using day-count conversions to and from
 * proleptic Gregorian dates. A Time holds Unix seconds, a nanosecond part and a zone offset;
 * fromUnix is the normaliser that now, addNanos and parse all pass through, keeping the nanosecond
 * part in [0, 1e9). The stored seconds are an instant independent of the offset: format adds the
 * offset before splitting into date and clock fields, and parse subtracts it.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>
#include <ctime>
#include <sys/time.h>

namespace velmo {

namespace {

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last; January and February belong to the
  // previous year here.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days each, which repeat exactly, so negative years
  // work too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, and January maps to month index 10, giving
  // (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the result is days since the Unix
  // epoch.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1-12; indices 10 and 11 become January and February of
  // the next civil year, hence the increment below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity, unlike /; e.g. floorDiv(-1, 1000000000) is -1, so a negative
// nanosecond value borrows a whole second.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::fromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  // Carries whole seconds out of nsec: nsec = -1 becomes sec - 1 and nsec 999999999.
  sec += floorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

Time Time::now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  // Only tm_gmtoff is used, the local offset in seconds east of UTC at this instant.
  localtime_r(&ts.tv_sec, &local);
  return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                  static_cast<int32_t>(local.tm_gmtoff));
}

Time Time::addNanos(int64_t ns) const {
  // Truncating / splits ns into seconds and a remainder, and floorDiv carries the sum: nsec_
  // 900000000 plus ns 200000000 gives total 1100000000, one extra second and 100000000
  // nanoseconds.
  int64_t total = static_cast<int64_t>(nsec_) + ns % 1000000000;
  return fromUnix(sec_ + ns / 1000000000 + floorDiv(total, 1000000000),
                  static_cast<int32_t>(total - floorDiv(total, 1000000000) * 1000000000),
                  offset_);
}

int64_t Time::since(const Time& o) const {
  // Saturates: the span between the zero time and today does not fit in 64-bit nanoseconds.
  __int128 d = static_cast<__int128>(sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string Time::format() const {
  int64_t local = sec_ + offset_;
  // Floor division keeps secs in [0, 86400) for instants before 1970 and for negative offsets.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  if (nsec_) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Only hours and minutes of the offset are printed; leftover seconds are dropped.
    int off = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] {
    return fail("parsing time " + quote(s) + " as RFC 3339", ErrorKind::Decode);
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Checks the fixed layout YYYY-MM-DDTHH:MM:SS position by position; 20 is the shortest accepted
  // length, the 19 fixed characters plus "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return bad();
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  // February gets a 29th day only in leap years, so 2023-02-29 fails and 2024-02-29 passes.
  if (d > kDays[mo - 1] + (mo == 2 && isLeap(y) ? 1 : 0)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, truncating the value to nanoseconds.
      if (pos - start < 9) {
        nsec += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return bad();
  }
  // A zone designator is required after the time.
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM with hours up to 23.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset turns local wall time into UTC seconds: 10:00+02:00 stores the same
  // instant as 08:00Z.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return fromUnix(sec, nsec, offset);
}

}  // namespace velmo
