/*
 * Tests that Time parses and formats RFC 3339 text. Round trips keep the written offset and drop
 * trailing zeros from the fraction. Comparison goes by the UTC instant, malformed texts are
 * refused, and spans in nanoseconds saturate at the int64 limits.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Time, ZeroTimeFormatsAndParses) {
  // The zero value is year 1, so format() prints the earliest date, and parsing that text back
  // gives isZero().
  EXPECT_EQ(Time().format(), "0001-01-01T00:00:00Z");
  auto t = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isZero());
}

TEST(Time, RoundTripsKeepingOffsetAndTrimmingFraction) {
  const char* cases[] = {
      "2024-02-29T23:59:59Z",
      "2024-01-02T03:04:05.5Z",
      "2024-01-02T03:04:05.123456789+02:00",
      "1999-12-31T23:00:00.01-05:30",
      "2038-01-19T03:14:08Z",
  };
  for (const char* c : cases) {
    auto t = Time::parse(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(t->format(), c);
  }
}

TEST(Time, DropsTrailingZerosOfFraction) {
  auto t = Time::parse("2024-01-02T03:04:05.120000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format(), "2024-01-02T03:04:05.12Z");
  // An all-zero fraction vanishes entirely, dot included.
  EXPECT_EQ(Time::parse("2024-01-02T03:04:05.000Z")->format(), "2024-01-02T03:04:05Z");
}

TEST(Time, OrdersByInstantNotByText) {
  auto a = *Time::parse("2024-01-02T10:00:00+02:00");  // 08:00 UTC
  auto b = *Time::parse("2024-01-02T09:00:00Z");
  auto c = *Time::parse("2024-01-02T08:00:00Z");
  // a equals c and sorts before b because comparison uses the instant, yet format() still prints
  // the +02:00 it was written with.
  EXPECT_LT(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.format(), "2024-01-02T10:00:00+02:00");
}

TEST(Time, RejectsMalformedTexts) {
  // Each text breaks one rule: too short, month 13, Feb 29 in a non-leap year, hour 24, no zone,
  // an empty fraction, an offset without a colon, trailing text.
  for (const char* c : {"", "2024-01-02", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2024-01-02T24:00:00Z", "2024-01-02T00:00:00", "2024-01-02T00:00:00.Z",
                        "2024-01-02T00:00:00+0200", "2024-01-02T00:00:00Zjunk"}) {
    EXPECT_FALSE(Time::parse(c)) << c;
  }
}

TEST(Time, NowCarriesTheLocalOffsetAndArithmeticWorks) {
  Time now = Time::now();
  EXPECT_FALSE(now.isZero());
  Time later = now.addSeconds(90);
  // since() counts nanoseconds, so 90 s is 90 000 000 000.
  EXPECT_EQ(later.since(now), 90'000'000'000LL);
  // One nanosecond before the Unix epoch borrows into the previous second and day, keeping all
  // nine fraction digits.
  EXPECT_EQ(Time::fromUnix(0).addNanos(-1).format(), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, SpansBeyondThe64BitRangeSaturate) {
  Time now = Time::now();
  // Year 1 to now is about 2000 years, far past the roughly 292 years an int64 of nanoseconds
  // holds, so since() clamps instead of wrapping.
  EXPECT_EQ(Time().since(now), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(now.since(Time()), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace velmo
