// The hub's message handling on arbitrary input from connections of every role.
//
// Input: lines. The first byte of a line picks a connection and an operation; the rest of the
// line is a JSON message for Handle (non-objects are skipped as the endpoint skips them); with
// bit 3 of the first byte set, for HandleNow and then what it leaves (Handle or the hook call).
// Connections: 0 an unrecognised page, 1 a recognised tab, 2 the panel page, 3 a call window,
// 4 the shell's own page before it announces itself. Every hook is set and checks what it is
// given; every message a connection receives is checked for its type, its encoding and the
// absence of the session token.
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/hub.hpp"
#include "common.hpp"
#include "support/json.hpp"
#include "util/text.hpp"

namespace {

using namespace dovrel;
using namespace dovrel::bridge;
using dovrel::fuzz::check;
using dovrel::session::Session;

// The hub is created with this key, and the "page" and "popup" messages sent before the first
// input line must carry the same one.
const std::string kKey(64, 'a');
const std::string kGateway = "https://gw.example.com/chat-gateway";
// Starts every token this target gives the hub: SetSession gets it bare, and Claim appends four
// characters of the code. Searching for this prefix therefore finds both forms.
constexpr std::string_view kToken = "TOKEN-9f1c";

// The values "t" may have in a message from the hub. A type missing here aborts the run in Send,
// so a new kind of message has to be added.
const std::set<std::string> kOutTypes = {
    "hello", "caps",       "unpaired",   "paired",    "error",    "focus",    "open_chat",
    "shell", "call_state", "phone_data", "phone_req", "call_cmd", "open_view"};

// True for an empty string as well, so callers test emptiness or length themselves.
bool only(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// A connection that checks every message it is given.
class CheckConn : public Conn {
 public:
  explicit CheckConn(int id) : id_(id) {}
  // The checks common to all messages run first, then those of the type. A failed one aborts the
  // process, so nothing is reported back to the hub.
  void Send(const Msg& m) override {
    check(m.is_object(), "sent message is not an object");
    const std::string type = testkit::text(m, "t");
    check(testkit::member(m, "t").is_string() && kOutTypes.count(type),
          "sent message has an unknown type: " + testkit::dump(m));
    // One serialised text serves both checks below. The token search covers it whole, so a token
    // in a nested member or in a key is found too.
    const std::string text = testkit::dump(m);
    check(jsonutil::parse(text).has_value(), "sent message is not strict JSON: " + text);
    check(text.find(kToken) == std::string::npos, "session token sent to a page");
    if (type == "call_cmd") checkCallCmd(m);
    if (type == "phone_req") {
      const std::string what = testkit::text(m, "what");
      check(what == "lines" || what == "team" || what == "history", "phone_req with a bad kind");
      // Lengths from runeCount are in code points, not bytes: 40 two-byte letters make 80 bytes
      // and still pass.
      check(text::runeCount(testkit::text(m, "q")) <= 40, "phone_req query too long");
    }
    if (type == "open_chat") {
      // Four members are "t" and the three texts, so a message with anything extra fails.
      check(m.get_object().size() == 4 && testkit::member(m, "phone").is_string() &&
                testkit::member(m, "name").is_string() && testkit::member(m, "subno").is_string(),
            "open_chat without its three texts");
      check(text::runeCount(testkit::text(m, "phone")) <= 32 &&
                text::runeCount(testkit::text(m, "name")) <= 120 &&
                text::runeCount(testkit::text(m, "subno")) <= 32,
            "open_chat field too long");
    }
    if (type == "focus") {
      // "?" fails the check below, so a view that falls back to it is not mistaken for an empty
      // one.
      const auto v = testkit::text(m, "view", "?");
      check(v.empty() || v == "phone", "focus with a view other than phone or empty");
    }
    if (type == "call_state") {
      const auto& calls = testkit::member(m, "calls");
      check(calls.is_null() || calls.is_array(), "call_state calls not a list");
      check(testkit::member(m, "muted").is_bool() && testkit::member(m, "pc").is_bool() &&
                testkit::member(m, "dial").is_bool(),
            "call_state flags not booleans");
      check(testkit::member(m, "error").is_string() &&
                text::runeCount(testkit::text(m, "error")) <= 200,
            "call_state error too long");
    }
    if (type == "phone_data") {
      check(testkit::member(m, "error").is_string() &&
                text::runeCount(testkit::text(m, "error")) <= 200,
            "phone_data error too long");
    }
    (void)id_;
  }

 private:
  // Tests the action and id of every command, then the fields that belong to "dial" or "dtmf".
  // Other actions get no further check.
  static void checkCallCmd(const Msg& m) {
    static const std::set<std::string> actions = {"answer", "reject", "hangup", "mute",
                                                  "unmute", "hold",   "resume", "open",
                                                  "dial",   "dtmf",   "expand"};
    const std::string act = testkit::text(m, "action");
    check(actions.count(act) == 1, "call_cmd with an unknown action");
    check(text::runeCount(testkit::text(m, "id")) <= 64, "call_cmd id too long");
    if (act == "dial") {
      const std::string n = testkit::text(m, "number");
      // Bytes are enough for the length here, since the allowed characters are all ASCII.
      check(!n.empty() && n.size() <= 32 && only(n, "0123456789+*#"), "dial number not clean");
      check(text::runeCount(testkit::text(m, "name")) <= 120, "dial name too long");
      // The line is optional, but one that is present must have 1 to 12 digits.
      if (testkit::has(m, "line")) {
        const std::string l = testkit::text(m, "line");
        check(!l.empty() && l.size() <= 12 && only(l, "0123456789"), "dial line not digits");
      }
    }
    if (act == "dtmf") {
      const std::string tone = testkit::text(m, "tone");
      check(tone.size() == 1 && only(tone, "0123456789*#"), "dtmf tone not a key");
    }
  }
  int id_;
};

// The state of one run. The hooks keep a reference to it, so it must neither move nor end before
// the hub does. conns[i] is the current connection with number i.
struct World {
  std::unique_ptr<Hub> hub;
  std::vector<std::shared_ptr<CheckConn>> conns;
  bool pageLoaded = true;
};

// Runs before w.hub is assigned. That works because the lambdas capture w by reference and read
// the hub only when they are called.
Hooks checkingHooks(World& w) {
  // Static, so that lambdas without captures can use the sets and the sets outlive this call.
  static const std::set<std::string> winOps = {"min", "max", "close", "drag", "resize", "reload"};
  static const std::set<std::string> parts = {"config", "update", "cert"};
  Hooks h;
  h.Claim = [](const Context& ctx, const std::string& base, const std::string& code) {
    check(ctx.deadline().has_value(), "claim without a deadline");
    check(base == kGateway, "claim for a gateway that is not allowed");
    check(code.size() == 48 && only(code, "0123456789abcdef"), "claim of a malformed code");
    // The code decides the gateway's answer: refusal, or a session bound to some origin.
    if (code[0] == '0') return Result<Session>(fail("sunucu hatası (500)"));
    Session s;
    s.Token = std::string(kToken) + code.substr(0, 4);
    s.Uniq = code[1] < '8' ? "ACME" : "BETA";
    // Hex letters give larger ids instead of 10 to 15: 'a' is 97 - 48 = 49. All sixteen digits
    // still give different ids.
    s.AgentID = code[2] - '0';
    // Not kGateway, while OnPaired and the check after each line accept only kGateway. A hub that
    // kept the address from this reply would fail there.
    s.BaseURL = "https://elsewhere.example.com";
    switch (code[3] % 4) {
      case 0:
        s.Origin = "";
        break;
      case 1:
        // The slash at the end here and the capitals in the next case are forms that OnLearnOrigin
        // refuses, so neither origin may reach that hook unchanged.
        s.Origin = "https://crm.example.com/";
        break;
      case 2:
        s.Origin = "HTTPS://EVIL.example.net";
        break;
      default:
        s.Origin = "dovrel://localhost";
        break;
    }
    return Result<Session>(s);
  };
  h.AllowedGateway = [](const std::string& base) { return base == kGateway; };
  h.OnPaired = [&w](const Session& s) {
    check(s.Origin.empty(), "stored session keeps an origin");
    check(s.BaseURL == kGateway, "stored session with another base URL");
    auto cur = w.hub->Session();  // calling back into the hub must not deadlock
    check(cur.has_value(), "OnPaired without a session in the hub");
  };
  h.OnFocus = [](const std::string& v) {
    check(v.empty() || v == "phone", "OnFocus with a bad view");
  };
  h.OnHide = [] {};
  h.OnRefresh = [](const std::vector<std::string>& p) {
    for (const auto& x : p)
      check(parts.count(x) == 1, "OnRefresh with an unknown part");
  };
  h.OnShell = [](std::int64_t, bool) {};
  h.OnBadges = [](std::int64_t phone, bool, std::int64_t msgs) {
    check(phone >= 0 && phone <= 2 * 999999 && msgs >= 0 && msgs <= 3 * 999999,
          "OnBadges outside its range");
  };
  h.OnLearnOrigin = [](const std::string& o) {
    check(!o.empty() && o == text::asciiLower(o) && o.back() != '/',
          "OnLearnOrigin with an origin that is not normalised");
  };
  // Asks the hub from inside its own hook. The answer is dropped; what matters is that the call
  // returns instead of waiting on a lock.
  h.OnCallState = [&w](std::int64_t, std::int64_t) { (void)w.hub->InCall(); };
  h.OnPopupPin = [](bool) {};
  h.OnPopupHide = [] {};
  h.OnPopupSize = [](std::int64_t width, std::int64_t height) {
    // Zero is accepted as a width besides 200 to 480, but not as a height.
    check(width == 0 || (width >= 200 && width <= 480), "OnPopupSize width out of range");
    check(height >= 60 && height <= 560, "OnPopupSize height out of range");
  };
  h.OnPopupMin = [] {};
  h.OnRelogin = [] {};
  h.OnShowPhone = [] {};
  h.OnWin = [](const std::string& op, const std::string& edge) {
    check(winOps.count(op) == 1, "OnWin with an unknown operation");
    // Eight characters leave at least one before "-resize", as in "n-resize". Every other
    // operation must come with an empty edge.
    check(op == "resize" ? edge.size() >= 8 && edge.ends_with("-resize") : edge.empty(),
          "OnWin with a bad edge");
  };
  h.OnOpenURL = [](const boost::urls::url& u) {
    check(u.scheme() == "http" || u.scheme() == "https", "OnOpenURL with another scheme");
    check(!u.has_userinfo() && !u.host().empty(), "OnOpenURL with user info or no host");
    check(u.buffer().size() <= 4 * 2048, "OnOpenURL address too long");
  };
  h.OnNotify = [](const std::string& id, const std::string& title, const std::string& body, bool) {
    // The id is limited in bytes, the title and body below in code points.
    check(!id.empty() && id.size() <= 80, "OnNotify with a bad id");
    check(!title.empty() && text::runeCount(title) <= 120, "OnNotify title");
    check(text::runeCount(body) <= 240, "OnNotify body");
  };
  h.OnNotifyClose = [](const std::string& id) {
    check(!id.empty() && id.size() <= 80, "OnNotifyClose with a bad id");
  };
  h.NotifyReady = [] { return true; };
  // Reads the flag at each call, so a flip by operation 15 counts from the next question on.
  h.PageLoaded = [&w] { return w.pageLoaded; };
  h.OnTheme = [](const std::string& mode, bool) {
    check(mode == "light" || mode == "dark" || mode == "system", "OnTheme with a bad mode");
  };
  return h;
}

// Puts a new connection in slot i and reports it to the hub with that slot's origin. Only
// connection 1 is passed as recognised. The slot must already exist.
void connect(World& w, int i) {
  static const char* origins[] = {"https://evil.example.net", "https://crm.example.com",
                                  "dovrel://localhost", "dovrel://localhost", "dovrel://localhost"};
  auto c = std::make_shared<CheckConn>(i);
  w.conns[i] = c;
  w.hub->ConnectFrom(c, origins[i], i == 1);
}

}  // namespace

// Builds a new World and hub for each input, so sessions, calls and connections do not carry over
// from one run to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  w.hub = NewHub(kKey, checkingHooks(w));
  w.conns.resize(5);
  for (int i = 0; i < 5; ++i)
    connect(w, i);
  const Context ctx;
  // Announces connections 2 and 3 with the key, so the input starts with a panel page and a call
  // window in place. Connection 4 has the same origin but stays unannounced.
  w.hub->Handle(ctx, w.conns[2], Msg{{"t", "page"}, {"key", kKey}});
  w.hub->Handle(ctx, w.conns[3], Msg{{"t", "popup"}, {"key", kKey}});

  for (auto line : fuzz::lines(fuzz::bytes(data, size))) {
    if (line.empty()) continue;
    // Unsigned, because a plain char may be negative from 0x80 up, and the shift below would then
    // never give 12 to 15.
    const auto op = static_cast<unsigned char>(line[0]);
    // The low three bits pick the connection, with 5, 6 and 7 wrapping to 0, 1 and 2. For example
    // '2' (0x32) sends to connection 2 through Handle, ':' (0x3A) to the same one through
    // HandleNow, and 0xC1 reconnects connection 1.
    const int i = (op & 7) % 5;
    const auto body = line.substr(1);
    switch (op >> 4) {
      case 12:
        w.hub->Disconnect(w.conns[i]);
        // The key is not sent again, so a replaced page or call window stays unannounced until an
        // input line announces it.
        connect(w, i);
        break;
      case 13:
        w.hub->Unpair((op & 8) != 0);
        break;
      case 14:
        if (op & 8) {
          w.hub->SetSession(std::nullopt);
        } else {
          // The base URL is kGateway and the origin is empty, as the check after each line
          // demands.
          w.hub->SetSession(Session{std::string(kToken), "ACME", 42, kGateway, ""});
        }
        break;
      case 15:
        // Flipped before the send, so a hub that asks PageLoaded during SendPage gets the new
        // value.
        w.pageLoaded = !w.pageLoaded;
        w.hub->SendPage(Msg{{"t", "open_view"}, {"view", "audio"}});
        break;
      default: {
        // 10000 is the nesting limit, so deeply nested messages reach the hub too. Text that
        // cannot be read is skipped, but the session check after the switch still runs.
        auto read = jsonutil::readDocument(body, 10000);
        if (!read) break;
        Msg m = std::move(*read);
        // A JSON null goes on to the hub as an empty message, while other non-objects such as 7 or
        // [] are dropped.
        if (m.is_null()) m = jsonutil::Object();
        if (!m.is_object()) break;
        if ((op & 8) == 0) {
          w.hub->Handle(ctx, w.conns[i], m);
          break;
        }
        // HandleNow may leave work to its caller. With later set, the whole message goes to Handle
        // and the hook is not called; otherwise a hook it returns has to be called here, as
        // nothing else in the loop does it.
        Hub::Routed routed = w.hub->HandleNow(ctx, w.conns[i], m);
        if (routed.later) {
          w.hub->Handle(ctx, w.conns[i], m);
        } else if (routed.hook) {
          routed.hook();
        }
      }
    }
    // Whatever happened, the hub answers its queries and never reports a session it did not
    // get from the gateway or from SetSession.
    if (auto s = w.hub->Session()) {
      check(s->Origin.empty(), "session with an origin");
      check(s->BaseURL == kGateway, "session with a foreign base URL");
    }
  }
  // Disconnects while w is still whole, so hooks that run meanwhile can use w.hub. The panel page
  // must be gone before the last check.
  for (auto& c : w.conns)
    w.hub->Disconnect(c);
  check(!w.hub->InCall(), "in a call without a panel page");
  return 0;
}
