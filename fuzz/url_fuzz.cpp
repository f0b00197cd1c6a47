// The link check for addresses that the panel asks to open, and the request-target reader of
// the listener. Whatever either accepts must keep the promises that callers rely on.
#include <string>

#include "bridge/hub.hpp"
#include "bridge/server_root.hpp"
#include "common.hpp"
#include "util/text.hpp"

using namespace dovrel;
using namespace dovrel::bridge;
using dovrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = fuzz::bytes(data, size);

  if (auto u = ExternalURL(raw)) {
    check(!raw.empty() && raw.size() <= 2048, "accepted an address of a bad length");
    check(raw.find_first_of("\\\"<>`") == std::string_view::npos,
          "accepted an address with a quoting character");
    for (std::size_t i = 0; i < raw.size();) {
      auto [r, n] = text::decodeRune(raw, i);
      check(r != 0xFFFD && r > 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F) &&
                !text::isUnicodeSpace(r),
            "accepted an address with a control, space or broken byte");
      i += n;
    }
    check(u->scheme() == "http" || u->scheme() == "https", "accepted another scheme");
    check(!u->has_userinfo(), "accepted user information");
    check(!u->host().empty(), "accepted an address without a host");
    check(u->has_authority(), "accepted an opaque address");
    // What the browser is given reads back as the same address (unless escaping made it
    // longer than the limit, which applies to the address as the page wrote it).
    if (u->buffer().size() <= 2048) {
      auto again = ExternalURL(u->buffer());
      check(again.has_value() && again->buffer() == u->buffer(),
            "an accepted address is not accepted again as it was given out");
    }
  }

  if (auto path = requestPath(raw)) {
    const auto a = rootAnswer(*path);
    check(a.status == 200 || a.status == 404, "root answer with another status");
    check((a.status == 200) == (*path == "/"), "status text for a path other than /");
  }
  return 0;
}
