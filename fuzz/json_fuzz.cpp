// The message reader and the writers on arbitrary bytes.
//
// The reference reading is the library's strict parser on the text with every byte that is not
// UTF-8 replaced by U+FFFD, after a byte order mark and up to a NUL byte after the value: what
// the reader takes, it must take too (and the reverse, numbers beyond a double's range aside,
// which the reader refuses). What the reader reads, the writers write as strict JSON that reads
// back as the same text; strings that are not UTF-8 are written with U+FFFD, never as they are.
#include <boost/json/parse.hpp>

#include <cmath>
#include <optional>
#include <string>

#include "common.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using dovrel::fuzz::check;
using dovrel::jsonutil::Json;
namespace jsonutil = dovrel::jsonutil;

constexpr std::size_t kDepth = 40;  // small, so that the limit is met often

std::string repaired(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = dovrel::text::decodeRune(s, i);
    if (r == U'\uFFFD' && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool finite(const Json& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (!finite(e)) return false;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o)
      if (!finite(kv.value())) return false;
  }
  return true;
}

// The library's reading of the repaired text; nothing when it refuses it.
std::optional<Json> reference(std::string_view in) {
  if (jsonutil::nesting(in) > kDepth) return std::nullopt;
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string text = repaired(in);
  boost::json::parse_options opt;
  opt.max_depth = kDepth;
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec, {}, opt);
  if (ec) {
    // A NUL byte after the value ends the text.
    const auto nul = text.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    v = boost::json::parse(std::string_view(text).substr(0, nul), ec, {}, opt);
    if (ec) return std::nullopt;
  }
  return v;
}

std::string message(const Json& j) {
  std::string out;
  jsonutil::messageTo(out, j);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = dovrel::fuzz::bytes(data, size);
  const auto want = reference(in);
  const auto got = jsonutil::readDocument(in, kDepth);
  if (got) check(want.has_value(), "the reader read what the library refuses");
  if (want && finite(*want))
    check(got.has_value(), "the reader refused a document the library reads");
  if (got) {
    // Kinds and structure as the library reads them; doubles may differ in their last place.
    check(got->kind() == want->kind() || (got->is_number() && want->is_number()),
          "the reader read another kind of value");
    const std::string text = message(*got);
    const auto again = jsonutil::parse(text);
    check(again.has_value(), "the writer wrote what is no strict JSON");
    check(message(*again) == text, "a message changes when read back");
    const auto settings = jsonutil::parse(jsonutil::pretty(*got));
    check(settings.has_value() && message(*settings) == text,
          "a settings file reads back otherwise");
    check(
        jsonutil::compact(*again) == jsonutil::compact(*jsonutil::parse(jsonutil::compact(*again))),
        "compact text changes when read back");
  }
  // Raw bytes in a string and as a key, unrepaired: written with U+FFFD, as strict JSON.
  const std::string raw(in);
  const Json loose = {{"s", raw}, {raw, 1}, {"a", {raw, -1, 2.5, nullptr, true}}};
  const auto back = jsonutil::parse(message(loose));
  check(back.has_value(), "raw bytes were written as no strict JSON");
  return 0;
}
