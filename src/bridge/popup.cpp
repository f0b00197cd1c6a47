// Messages from the call windows: phone data requests and call commands go on to the panel
// page after cleaning; window requests go to the shell's hooks.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "bridge/hub_impl.hpp"

namespace dovrel::bridge {

namespace {

bool in(const std::string& s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The characters a number to dial may keep: ASCII digits, "+", "*" and "#".
bool dialChar(char ch) {
  return (ch >= '0' && ch <= '9') || ch == '+' || ch == '*' || ch == '#';
}

// A line identifier: 1 to 12 ASCII digits.
bool lineID(const std::string& s) {
  return !s.empty() && s.size() <= 12 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The whole number nearest to v, halves rounded up.
std::int64_t roundHalfUp(double v) {
  return static_cast<std::int64_t>(std::floor(v + 0.5));
}

}  // namespace

void Hub::Impl::handlePopup(const Msg& m) const {
  const std::string t = str(m, "t");

  if (t == "phone_req") {
    const std::string what = str(m, "what");
    if (!in(what, {"lines", "team", "history"})) return;
    toPage(Msg{{"t", "phone_req"}, {"what", what}, {"q", trim(str(m, "q"), 40)}});
  } else if (t == "popup_min") {
    if (hooks.OnPopupMin) hooks.OnPopupMin();
  } else if (t == "popup_pin") {
    if (hooks.OnPopupPin) hooks.OnPopupPin(flag(m, "on"));
  } else if (t == "popup_hide") {
    if (hooks.OnPopupHide) hooks.OnPopupHide();
  } else if (t == "popup_size") {
    if (!hooks.OnPopupSize) return;
    double h = 0;
    if (!asNumber(at(m, "h"), h) || h < 60 || h > 2240) return;
    double w = 0;
    const std::int64_t width = asNumber(at(m, "w"), w) && w >= 200 && w <= 480 ? roundHalfUp(w) : 0;
    hooks.OnPopupSize(width, std::min<std::int64_t>(roundHalfUp(h), 560));
  } else if (t == "call_cmd") {
    const std::string act = str(m, "action");
    if (!in(act, {"answer", "reject", "hangup", "mute", "unmute", "hold", "resume", "open", "dial",
                  "dtmf", "expand"})) {
      return;
    }
    Msg out{{"t", "call_cmd"}, {"action", act}, {"id", trim(str(m, "id"), 64)}};
    if (act == "dial") {
      std::string number = str(m, "number");
      // Bytes of multi-byte characters are all outside the kept set, so whole characters go.
      std::erase_if(number, [](char ch) { return !dialChar(ch); });
      number = trim(number, 32);
      if (number.empty()) return;
      out["number"] = number;
      out["name"] = trim(str(m, "name"), 120);
      if (const std::string line = str(m, "line"); lineID(line)) out["line"] = line;
    } else if (act == "dtmf") {
      const std::string tone = str(m, "tone");
      if (tone.size() != 1 || !dialChar(tone[0]) || tone == "+") return;
      out["tone"] = tone;
    }
    toPage(out);
    if (act == "open" || act == "expand") {
      if (hooks.OnFocus) hooks.OnFocus("phone");
    }
  }
}

}  // namespace dovrel::bridge
