// The message reader and the compact writer against the JSON library's own parser and
// serializer, on arbitrary bytes.
//
// The reference reading is what the bridge did before it had a reader of its own: every byte
// that is not UTF-8 becomes U+FFFD, a document nested deeper than the limit is refused, and the
// library's strict parser reads the rest. Both must refuse the same inputs, and read the same
// value with the same text otherwise. The writer must write what the library's serializer
// writes, for the documents read and for the same values with raw, unrepaired strings.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace {

using dovrel::fuzz::check;
using Json = nlohmann::json;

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

std::optional<Json> reference(std::string_view in) {
  const std::string text = repaired(in);
  if (dovrel::jsonutil::nesting(text) > kDepth) return std::nullopt;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string libraryText(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ours(const Json& j) {
  std::string out;
  dovrel::jsonutil::compactTo(out, j);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = dovrel::fuzz::bytes(data, size);
  const auto want = reference(in);
  const auto got = dovrel::jsonutil::readDocument(in, kDepth);
  check(want.has_value() == got.has_value(), want
                                                 ? "the reader refused a document the library reads"
                                                 : "the reader read what the "
                                                   "library refuses");
  if (want) {
    check(*want == *got, "the reader read another value");
    check(libraryText(*want) == libraryText(*got), "the reader read another text");
    check(ours(*got) == libraryText(*got), "the writer wrote another text");
  }
  // Raw bytes in a string and as a key, unrepaired: the writer must replace them as the library
  // does.
  const std::string raw(in);
  const Json loose = {{"s", raw}, {raw, 1}, {"a", {raw, -1, 2.5, nullptr, true}}};
  check(ours(loose) == libraryText(loose), "the writer wrote another text for raw bytes");
  return 0;
}
