// The JSON module: what the message reader reads and refuses, the nesting limit, and what the
// writers write (the bytes that messages and settings files have always had).
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovrel {
namespace {

using jsonutil::Json;
using K = boost::json::kind;

// messageTo appends to its argument and sorts the keys at every level, so expected texts below
// list keys in sorted order, whatever order they were inserted in.
std::string message(const Json& j) {
  std::string out;
  jsonutil::messageTo(out, j);
  return out;
}

TEST(JsonRead, ReadsJsonAndRefusesTheRest) {
  struct Case {
    std::string in;
    const char* text;  // the value written back; null: refused
    // Has no meaning for refused cases, which leave the loop before the kind is compared. A case
    // that expects null names it outright.
    K kind = K::null;
  };
  const Case cases[] = {
      {R"({"t":"call_state","calls":[{"id":"c1","name":"Ayşe","since":1765700000}],)"
       R"("muted":false,"error":""})",
       R"({"calls":[{"id":"c1","name":"Ayşe","since":1765700000}],"error":"","muted":false,)"
       R"("t":"call_state"})",
       K::object},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \n", R"({"a":[1,2]})", K::object},
      {"null", "null", K::null},
      {"\xEF\xBB\xBF{}", "{}", K::object},  // a byte order mark
      {R"({"a":1,"a":2})", R"({"a":2})", K::object},
      {"[]", "[]", K::array},
      {R"({"":{}})", R"({"":{}})", K::object},
      // Numbers: integers while they fit, signed only below 0; every other number a double.
      {"18446744073709551615", "18446744073709551615", K::uint64},
      {"18446744073709551616", "1.8446744073709552e+19", K::double_},
      {"-9223372036854775808", "-9223372036854775808", K::int64},
      {"-9223372036854775809", "-9.223372036854776e+18", K::double_},
      {"-0", "0", K::int64},
      {"-0.0", "-0.0", K::double_},
      {"1E+2", "100.0", K::double_},
      {"2.5e-3", "0.0025", K::double_},
      {"1e-400", "0.0", K::double_},
      {"1e400", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"-", nullptr},
      {"1e", nullptr},
      // Strings: escapes, surrogate pairs, bytes that are not UTF-8.
      {R"("\u00e7\u00C7\/\b\f\n\r\t\"\\")", R"("çÇ/\b\f\n\r\t\"\\")", K::string},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", K::string},
      {R"("a\u0000b")", R"("a\u0000b")", K::string},
      {R"("\ud83d")", nullptr},
      {R"("\ud83dx")", nullptr},
      {R"("\ude00")", nullptr},
      {R"("\u12G4")", nullptr},
      {R"("\x")", nullptr},
      {"\"a\x01\"", nullptr},
      {"\"a\xC3(b\"", "\"a\xEF\xBF\xBD(b\"", K::string},
      {"\"\xF0\x9F\x98\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", K::string},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", K::string},  // a surrogate
      {"[\xC3\xA7]", nullptr},
      {"\"abc", nullptr},
      // Structure.
      {"", nullptr},
      {"   ", nullptr},
      {"\xEF\xBB{}", nullptr},
      {"{} x", nullptr},
      {std::string("{} \0 x", 6), "{}", K::object},  // the library's end of text
      {std::string("12\0", 3), "12", K::int64},
      {std::string("[1,\0]", 5), nullptr},
      {std::string("\0", 1), nullptr},
      {"{}{}", nullptr},
      {"[1,]", nullptr},
      {"[,1]", nullptr},
      {R"({"a":1,})", nullptr},
      {R"({"a" 1})", nullptr},
      {R"({a:1})", nullptr},
      {"{,}", nullptr},
      {"[1 2]", nullptr},
      {"tru", nullptr},
      {"nul", nullptr},
      {"True", nullptr},
      {"[1]]", nullptr},
      {"{]", nullptr},
      {"/* */ {}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No case nests anywhere near 100 levels, so a refusal here comes from the syntax and not from
    // the limit.
    const auto got = jsonutil::readDocument(c.in, 100);
    if (!c.text) {
      // The message is built only if the check fails, and then got does hold a value.
      EXPECT_FALSE(got) << message(*got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(message(*got), c.text);
    // Needed beside the text, which hides how a number is held: 12 reads as int64, while
    // 18446744073709551615 is too large for that and reads as uint64.
    EXPECT_EQ(got->kind(), c.kind);
  }
}

TEST(JsonRead, NestingUpToTheLimit) {
  // Builds an array nested to the given depth, with the innermost one empty: 2 gives "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Depth equal to the limit is accepted; one level more is refused.
  EXPECT_TRUE(jsonutil::readDocument(nested(10), 10));
  EXPECT_FALSE(jsonutil::readDocument(nested(11), 10));
  // Both the reader and the writer must cope with 10000 levels, as the value is written back below
  // and compared whole.
  const auto deep = jsonutil::readDocument(nested(10000), 10000);
  ASSERT_TRUE(deep);
  EXPECT_EQ(message(*deep), nested(10000));
  // What follows the NUL byte that ends the text still counts, as the whole text did before.
  const std::string tail = std::string("[]") + '\0';
  // Text after the NUL is checked for depth and nothing else: ten open brackets pass without their
  // closing ones, eleven exceed the limit. The array before the NUL is closed and adds nothing to
  // the count.
  EXPECT_TRUE(jsonutil::readDocument(tail + std::string(10, '['), 10));
  EXPECT_FALSE(jsonutil::readDocument(tail + std::string(11, '['), 10));
  // The innermost array is at level 5: object, array, object, array, array.
  EXPECT_FALSE(jsonutil::readDocument(R"({"a":[{"b":[[]]}]})", 4));
  EXPECT_TRUE(jsonutil::readDocument(R"({"a":[{"b":[[]]}]})", 5));
}

TEST(JsonWrite, EscapesNumbersAndBytesThatAreNotUtf8) {
  jsonutil::Object raw;
  raw["ctl"] = std::string("a\x01\x1f\x7f/\"\\\b\f\n\r\tz");
  // The writer puts one U+FFFD for a sequence that is cut short, so the three bytes at the end
  // become a single mark. The reader differs: it gives one mark for each of the same three bytes.
  raw["bad"] = std::string("x\xC3(\xF0\x9F\x98");
  raw[std::string("k\xFF")] = 1;
  raw["trail"] = std::string("\xE2\x82");
  // Between the bars: an overlong form gives two marks, a surrogate three, a value beyond U+10FFFF
  // four, and a cut sequence one, with the "A" after it kept. The last is a real U+FFFD and stays
  // as it is. The literal is split before "A" because A is a hex digit and would join the \x82
  // escape.
  raw["mix"] = std::string(
      "\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82"
      "A|\xEF\xBF\xBD");
  // The values sit on both sides of each change of form. 123456789012345.6 is written plainly but
  // 1e15 as 1e+15; 0.0001 is plain but 1.5e-5 becomes 1.5e-05, with at least two exponent digits.
  // A whole double keeps ".0", so that 3.0 does not read back as an integer.
  raw["nums"] = {0,
                 -1,
                 18446744073709551615ull,
                 -9223372036854775807ll - 1,
                 2.5,
                 1e100,
                 -0.0,
                 0.1,
                 3.0,
                 1e15,
                 1e16,
                 123456789012345.6,
                 1e-4,
                 1.5e-5,
                 5e-324,
                 1.7976931348623157e308};
  raw["more"] = {nullptr, true, false, jsonutil::Array(), jsonutil::Object(), "ş"};
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The keys come out sorted although they were inserted in another order, and the broken byte in
  // the key "k\xFF" is replaced just as in a value.
  EXPECT_EQ(message(raw),
            "{\"bad\":\"x" + r + "(" + r +
                "\",\"ctl\":\"a\\u0001\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\tz\","
                "\"k" +
                r + "\":1,\"mix\":\"" + r + r + "|" + r + r + r + "|" + r + r + r + r + "|" + r +
                "A|" + r +
                "\",\"more\":[null,true,false,[],{},\"ş\"],\"nums\":[0,-1,"
                "18446744073709551615,-9223372036854775808,2.5,1e+100,-0.0,0.1,3.0,1e+15,1e+16,"
                "123456789012345.6,0.0001,1.5e-05,5e-324,1.7976931348623157e+308],\"trail\":\"" +
                r + "\"}");
}

TEST(JsonWrite, SettingsKeepTheirOrderMessagesSortTheirKeys) {
  jsonutil::Object o;
  o["b"] = 1;
  // A braced list whose items are all pairs starting with a string becomes an object, not an array
  // of arrays.
  o["a"] = {{"z", "ş"}, {"y", nullptr}};
  o["c"] = jsonutil::Array();
  o["d"] = jsonutil::Object();
  EXPECT_EQ(jsonutil::compact(o), R"({"b":1,"a":{"z":"ş","y":null},"c":[],"d":{}})");
  // Two spaces a level, empty arrays and objects kept on one line, and no line break at the end.
  EXPECT_EQ(jsonutil::pretty(o),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": \"ş\",\n    \"y\": null\n  },\n  \"c\": [],\n"
            "  \"d\": {}\n}");
  std::string text = "[";
  // Sorting reaches the inner object too: "y" now comes before "z". The "[" already in the string
  // stays in front.
  jsonutil::messageTo(text, o);
  EXPECT_EQ(text, R"([{"a":{"y":null,"z":"ş"},"b":1,"c":[],"d":{}})");
  // More members than fit on the stack.
  jsonutil::Object many;
  // Inserted from 39 down to 0, so output in insertion order would fail the checks below.
  for (int i = 39; i >= 0; --i)
    many[std::to_string(i)] = i;
  const std::string sorted = message(many);
  // Keys compare as text, not as numbers: "10" follows "1" directly, and "9" is the last of the
  // forty.
  EXPECT_TRUE(sorted.starts_with(R"({"0":0,"1":1,"10":10,"11":11,)")) << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("8":8,"9":9})")) << sorted;
}

}  // namespace
}  // namespace dovrel
