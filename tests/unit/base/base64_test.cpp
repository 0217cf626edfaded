/*
 * Checks base64 against the standard alphabet with '=' padding, in both directions. Decoding must
 * reject missing or misplaced padding, characters outside the alphabet and embedded whitespace.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(toString(*back), c.plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  // In turn: no padding, short padding, too much padding, a foreign character, padding in the
  // middle, the URL-safe alphabet and a space.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8=", "Zm 9v"}) {
    auto r = base64Decode(bad);
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace velmo
