// The message reader and the compact writer: what they read and write, beside the JSON
// library's own parser and serializer (which they replace on the bridge's way).
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"
#include "util/json_read.hpp"

namespace dovrel {
namespace {

using jsonutil::Json;
using V = Json::value_t;

// An indent of -1 puts the whole value on one line, and ensure_ascii false leaves letters such as
// "ş" as UTF-8. The replace handler turns bytes that are not UTF-8 into U+FFFD; with the default
// handler, dump would throw on them.
std::string library(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// compactTo appends to the string it is given, so the output has to start empty.
std::string ours(const Json& j) {
  std::string out;
  jsonutil::compactTo(out, j);
  return out;
}

TEST(JsonRead, ReadsWhatTheLibraryReadsAndRefusesTheRest) {
  struct Case {
    std::string in;
    const char* text;  // the value written back; null: refused
    // Refused cases leave this at its default. It is not compared for them, as the loop moves on
    // before the type check.
    V type = V::discarded;
  };
  const Case cases[] = {
      {R"({"t":"call_state","calls":[{"id":"c1","name":"Ayşe","since":1765700000}],)"
       R"("muted":false,"error":""})",
       R"({"calls":[{"id":"c1","name":"Ayşe","since":1765700000}],"error":"","muted":false,)"
       R"("t":"call_state"})",
       V::object},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \n", R"({"a":[1,2]})", V::object},
      {"null", "null", V::null},
      {"\xEF\xBB\xBF{}", "{}", V::object},  // a byte order mark
      {R"({"a":1,"a":2})", R"({"a":2})", V::object},
      {"[]", "[]", V::array},
      {R"({"":{}})", R"({"":{}})", V::object},
      // Numbers: integers while they fit, signed only below 0; every other number a double.
      {"18446744073709551615", "18446744073709551615", V::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e+19", V::number_float},
      {"-9223372036854775808", "-9223372036854775808", V::number_integer},
      {"-9223372036854775809", "-9.223372036854776e+18", V::number_float},
      {"-0", "0", V::number_integer},
      {"-0.0", "-0.0", V::number_float},
      {"1E+2", "100.0", V::number_float},
      {"2.5e-3", "0.0025", V::number_float},
      {"1e-400", "0.0", V::number_float},
      {"1e400", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"-", nullptr},
      {"1e", nullptr},
      // Strings: escapes, surrogate pairs, bytes that are not UTF-8.
      {R"("\u00e7\u00C7\/\b\f\n\r\t\"\\")", R"("çÇ/\b\f\n\r\t\"\\")", V::string},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", V::string},
      {R"("a\u0000b")", R"("a\u0000b")", V::string},
      {R"("\ud83d")", nullptr},
      {R"("\ud83dx")", nullptr},
      {R"("\ude00")", nullptr},
      {R"("\u12G4")", nullptr},
      {R"("\x")", nullptr},
      {"\"a\x01\"", nullptr},
      {"\"a\xC3(b\"", "\"a\xEF\xBF\xBD(b\"", V::string},
      {"\"\xF0\x9F\x98\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", V::string},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", V::string},  // a surrogate
      {"[\xC3\xA7]", nullptr},
      {"\"abc", nullptr},
      // Structure.
      {"", nullptr},
      {"   ", nullptr},
      {"\xEF\xBB{}", nullptr},
      {"{} x", nullptr},
      {std::string("{} \0 x", 6), "{}", V::object},  // the library's end of text
      {std::string("12\0", 3), "12", V::number_unsigned},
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
    // The limit of 100 is far above the nesting of any case in the table, so only the syntax
    // decides what is refused here.
    const auto got = jsonutil::readDocument(c.in, 100);
    // With exceptions off, the library returns a discarded value for text it refuses, and the loop
    // goes on.
    const Json lib = Json::parse(c.in, nullptr, false);
    if (!c.text) {
      // The streamed text is evaluated only when the check fails, which is when got holds a value
      // to dereference.
      EXPECT_FALSE(got) << library(*got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(library(*got), c.text);
    // The text alone does not show the type: 0 is written the same whether it is held signed or
    // unsigned, yet "-0" must come back as number_integer.
    EXPECT_EQ(got->type(), c.type);
    // The library refuses strings with bytes that are not UTF-8, while readDocument repairs them.
    // Those cases have no library value to compare with and rest on the expected text alone.
    if (!lib.is_discarded()) {
      EXPECT_EQ(*got, lib);  // text the library takes as it is
    }
  }
}

TEST(JsonRead, NestingUpToTheLimit) {
  // Gives depth opening brackets and as many closing ones: 3 makes "[[[]]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: ten levels pass at 10, and the eleventh is refused.
  EXPECT_TRUE(jsonutil::readDocument(nested(10), 10));
  EXPECT_FALSE(jsonutil::readDocument(nested(11), 10));
  const auto deep = jsonutil::readDocument(nested(10000), 10000);
  ASSERT_TRUE(deep);
  EXPECT_EQ(library(*deep), nested(10000));
  // What follows the NUL byte that ends the text still counts, as the whole text did before.
  const std::string tail = std::string("[]") + '\0';
  // The first array has closed before the NUL, so the count starts again from zero there. Ten
  // brackets reach the limit and pass although they are never closed: past the NUL only the depth
  // matters, not the syntax.
  EXPECT_TRUE(jsonutil::readDocument(tail + std::string(10, '['), 10));
  EXPECT_FALSE(jsonutil::readDocument(tail + std::string(11, '['), 10));
  // Objects and arrays count alike: the outer object is level 1, "a" holds level 2, its object is
  // level 3, and "b" holds levels 4 and 5.
  EXPECT_FALSE(jsonutil::readDocument(R"({"a":[{"b":[[]]}]})", 4));
  EXPECT_TRUE(jsonutil::readDocument(R"({"a":[{"b":[[]]}]})", 5));
}

TEST(JsonWrite, WritesWhatTheLibraryWrites) {
  Json raw = Json::object();
  raw["ctl"] = std::string("a\x01\x1f\x7f/\"\\\b\f\n\r\tz");
  // Two kinds of broken UTF-8: a lead byte followed by "(", and a four-byte sequence cut after
  // three bytes. The key below is broken as well, since keys go through the same repair.
  raw["bad"] = std::string("x\xC3(\xF0\x9F\x98");
  raw[std::string("k\xFF")] = 1;
  // The lowest 64-bit integer is built by subtraction, because 9223372036854775808 does not fit a
  // signed literal.
  raw["nums"] = {0,   -1, 18446744073709551615ull, -9223372036854775807ll - 1, 2.5, 1e100, -0.0,
                 0.1, 3.0};
  raw["more"] = {nullptr, true, false, Json::array(), Json::object(), "ş"};
  EXPECT_EQ(ours(raw), library(raw));
  // Pins the escapes themselves, so that the two writers cannot agree on a wrong form. Byte 0x7F
  // and "/" pass through unescaped.
  EXPECT_NE(ours(raw).find(R"("a\u0001\u001f)"
                           "\x7f"
                           R"(/\"\\\b\f\n\r\tz")"),
            std::string::npos);

  // ordered_json keeps the order of insertion, so "b" must stay before "a". The same compactTo has
  // to take this type too, and add to the "[" already in the string instead of replacing it.
  nlohmann::ordered_json o;
  o["b"] = 1;
  o["a"] = {{"z", "ş"}, {"y", nullptr}};
  std::string text = "[";
  jsonutil::compactTo(text, o);
  EXPECT_EQ(text, R"([{"b":1,"a":{"z":"ş","y":null}})");
}

}  // namespace
}  // namespace dovrel
