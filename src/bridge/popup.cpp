// Messages from the call windows: phone data requests and call commands go on to the panel
// page after cleaning; window requests go to the shell's hooks.
#include <algorithm>
#include <cmath>

#include "bridge/hub_impl.hpp"

namespace dovrel::bridge {

namespace {

// The characters a number to dial may keep: ASCII digits, "+", "*" and "#".
bool dialChar(char ch) {
  return (ch >= '0' && ch <= '9') || ch == '+' || ch == '*' || ch == '#';
}

// A line identifier: 1 to 12 ASCII digits.
bool lineId(const std::string& s) {
  return !s.empty() && s.size() <= 12 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The whole number nearest to v, halves rounded up.
std::int64_t roundHalfUp(double v) {
  return static_cast<std::int64_t>(std::floor(v + 0.5));
}

}  // namespace

Hub::Impl::Hook Hub::Impl::onPhoneReq(const In& in) {
  const std::string what = str(in.m, "what");
  if (!oneOf(what, {"lines", "team", "history"})) return {};
  toPage(jsonutil::object("t", "phone_req", "what", what, "q", trim(str(in.m, "q"), 40)));
  return {};
}

void Hub::Impl::onPopupMin(const In&) {
  if (hooks.OnPopupMin) hooks.OnPopupMin();
}

void Hub::Impl::onPopupPin(const In& in) {
  if (hooks.OnPopupPin) hooks.OnPopupPin(flag(in.m, "on"));
}

void Hub::Impl::onPopupHide(const In&) {
  if (hooks.OnPopupHide) hooks.OnPopupHide();
}

void Hub::Impl::onPopupSize(const In& in) {
  if (!hooks.OnPopupSize) return;
  // An absent or non-numeric size reads as 0, which no range takes.
  double h = 0;
  if (!jsonutil::read(at(in.m, "h"), h) || h < 60 || h > 2240) return;
  double w = 0;
  const std::int64_t width =
      jsonutil::read(at(in.m, "w"), w) && w >= 200 && w <= 480 ? roundHalfUp(w) : 0;
  hooks.OnPopupSize(width, std::min<std::int64_t>(roundHalfUp(h), 560));
}

Hub::Impl::Hook Hub::Impl::onCallCmd(const In& in) {
  const Msg& m = in.m;
  const std::string act = str(m, "action");
  if (!oneOf(act, {"answer", "reject", "hangup", "mute", "unmute", "hold", "resume", "open", "dial",
                   "dtmf", "expand"})) {
    return {};
  }
  Msg out = jsonutil::object("t", "call_cmd", "action", act, "id", trim(str(m, "id"), 64));
  if (act == "dial") {
    std::string number = str(m, "number");
    // Bytes of multi-byte characters are all outside the kept set, so whole characters go.
    std::erase_if(number, [](char ch) { return !dialChar(ch); });
    number = trim(number, 32);
    if (number.empty()) return {};
    auto& o = out.get_object();
    o["number"] = number;
    o["name"] = trim(str(m, "name"), 120);
    if (const std::string line = str(m, "line"); lineId(line)) o["line"] = line;
  } else if (act == "dtmf") {
    const std::string tone = str(m, "tone");
    if (tone.size() != 1 || !dialChar(tone[0]) || tone == "+") return {};
    out.get_object()["tone"] = tone;
  }
  toPage(out);
  if (!(act == "open" || act == "expand") || !hooks.OnFocus) return {};
  return [this] { hooks.OnFocus("phone"); };
}

}  // namespace dovrel::bridge
