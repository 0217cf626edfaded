/*
 * Tests the JSON layer. Encoding escapes <, >, & and U+2028/U+2029, replaces invalid UTF-8 with
 * U+FFFD, keeps insertion order and indents by two spaces with no trailing newline; sortedObject
 * sorts keys at every depth. Decoding through ObjectReader matches member names regardless of
 * letter case but prefers an exact match, leaves fields alone on null and ignores unknown members.
 * Wrong types produce Decode errors naming "Record.member" and the wanted type.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// One field of each kind ObjectReader::get is exercised with: string, bool, int64, uint32, string
// list, optional string and time.
struct Sample {
  std::string Name;
  bool On = false;
  int64_t Count = 0;
  uint32_t Small = 0;
  std::vector<std::string> Tags;
  std::optional<std::string> Title;
  Time At;
};
// The name passed to ObjectReader becomes the record part of error messages, such as "Sample.on".
Result<> fromJson(const Json& j, Sample& v) {
  return ObjectReader(j, "Sample")
      .get("name", v.Name).get("on", v.On).get("count", v.Count).get("small", v.Small)
      .get("tags", v.Tags).get("title", v.Title).get("at", v.At)
      .result();
}

TEST(JsonEncode, EscapesHtmlCharactersAndLineSeparators) {
  Json j = Json::object();
  j["t"] = "<b>&</b>\u2028\u2029";
  EXPECT_EQ(encodeJson(j), R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e\u2028\u2029"})");
}

TEST(JsonEncode, ReplacesInvalidUtf8InsteadOfFailing) {
  Json j = std::string("a\xff" "b\xc3");
  // The literal is split after "\xff" because a \x escape would otherwise swallow the hex digit
  // 'b'. The trailing "\xc3" is an unfinished two-byte sequence; both bad spots become EF BF BD.
  EXPECT_EQ(encodeJson(j), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonEncode, KeepsDeclaredOrderAndIndentsFilesWithoutTrailingNewline) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array();
  j["mid"] = Json::object();
  // Keys stay in insertion order, not sorted, and an empty array or object prints inline as [] or
  // {}.
  EXPECT_EQ(encodeJsonIndent(j), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {}\n}");
}

TEST(JsonEncode, SortedObjectSortsKeysRecursively) {
  Json j = Json::object();
  j["ok"] = true;
  j["data"] = Json::object({{"b", 1}, {"a", 2}});
  j["id"] = 3;
  // The nested "data" object is sorted as well as the top level.
  EXPECT_EQ(encodeJson(sortedObject(j)), R"({"data":{"a":2,"b":1},"id":3,"ok":true})");
}

TEST(JsonDecode, MatchesMembersWithoutLetterCaseAndPrefersExactMatch) {
  Sample s;
  // The exact "name" wins even though "NAME" appears first, while "On" and "COUNT" are matched
  // without regard to case.
  ASSERT_TRUE(decodeText(R"({"NAME":"x","On":true,"name":"exact","COUNT":7})", s));
  EXPECT_EQ(s.Name, "exact");
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Count, 7);
}

TEST(JsonDecode, NullLeavesFieldsEmptyAndUnknownMembersAreIgnored) {
  Sample s;
  s.Name = "kept";
  // A null "name" keeps the earlier "kept", and a whole-document null succeeds without touching
  // the record.
  ASSERT_TRUE(decodeText(R"({"name":null,"tags":null,"title":null,"extra":{"x":[1]}})", s));
  EXPECT_EQ(s.Name, "kept");
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_FALSE(s.Title.has_value());
  ASSERT_TRUE(decodeText("null", s));
}

TEST(JsonDecode, ReportsWrongTypesWithRecordAndMember) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"on":"yes"})", "cannot unmarshal string into Sample.on of type bool"},
      {R"({"count":1.5})", "cannot unmarshal number 1.5 into Sample.count of type int64"},
      {R"({"small":-1})", "cannot unmarshal number -1 into Sample.small of type uint32"},
      {R"({"small":4294967296})",
       "cannot unmarshal number 4294967296 into Sample.small of type uint32"},
      {R"({"tags":"a"})", "cannot unmarshal string into Sample.tags of type array"},
      {R"({"tags":[1]})", "cannot unmarshal number 1 into Sample.tags of type string"},
      {R"([1,2])", "cannot unmarshal array into Sample"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\" as RFC 3339"},
  };
  // Each case must fail with exactly this text and ErrorKind::Decode. 1.5 is rejected rather than
  // truncated, and both -1 and 4294967296 fall outside uint32.
  for (const auto& c : cases) {
    Sample s;
    auto r = decodeText(c.text, s);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::Decode));
  }
}

TEST(JsonDecode, AcceptsUint32Range) {
  Sample s;
  // 4294967295 is 2^32 − 1, the largest uint32, and must be accepted.
  ASSERT_TRUE(decodeText(R"({"small":4294967295})", s));
  EXPECT_EQ(s.Small, 4294967295u);
}

TEST(JsonDecode, MalformedTextIsADecodeError) {
  // Empty text, whitespace only, an unclosed object, a missing value and a cut-off literal must
  // all fail.
  for (const char* text : {"", "  ", "{", "{\"a\":}", "nul"}) {
    auto r = parseJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(ErrorKind::Decode));
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_EQ(parseJson("  ").error().message(), "unexpected end of JSON input");
}

TEST(JsonDecode, InvalidUtf8InInputIsReplaced) {
  // Invalid UTF-8 is replaced on input too, not only when encoding.
  auto j = parseJson("\"a\xff\"");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->get<std::string>(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmo
