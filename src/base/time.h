// Wall-clock instants with the zone offset they were made or read with.
//
// Text form is RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// offset ("Z" for UTC); the zero time is "0001-01-01T00:00:00Z". Comparisons are by instant.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace velmo {

class Time {
 public:
  Time() = default;  // the zero time
  // Seconds since the Unix epoch, nanoseconds, and the zone offset in seconds east of UTC.
  static Time fromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  // Now, in local time.
  static Time now();
  static Result<Time> parse(std::string_view text);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unix() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offset() const { return offset_; }
  int64_t unixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }
  std::string format() const;  // RFC 3339, as above

  Time addNanos(int64_t ns) const;
  Time addSeconds(int64_t s) const { return addNanos(s * 1000000000LL); }
  // Nanoseconds from `other` to this, saturated to the int64 range.
  int64_t since(const Time& other) const;
  Time utc() const { return fromUnix(sec_, nsec_, 0); }

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800LL;

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace velmo
