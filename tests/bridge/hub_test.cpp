/*
 * Drives a hub as its connections would: the fixture joins recording connections and recording
 * hooks to it, a test feeds in JSON messages, and the assertions compare exactly which hooks ran
 * and which records each connection got. Handle has done its work when it returns, so
 * single-threaded tests check results on the next line; threads come in only where a claim has to
 * wait or where locking and order are the subject. Recordings add up, so tests clear the
 * connections and take() the hook lines between steps. Tests that need other hooks or a fresh
 * state call build() again, which replaces the hub and its four connections together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <numeric>
#include <thread>

#include "bridge/hub.hpp"
#include "bridge/hub_fixture.hpp"
#include "bridge/readers.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace dovrel::bridge;
using namespace dovrel::bridge::testing;
using namespace std::chrono_literals;

namespace {

// Builds the expected list of a table row. No texts give an empty list, which is how a row says
// that nothing may be sent.
std::vector<Msg> Js(const std::vector<std::string>& texts) {
  std::vector<Msg> out;
  for (const auto& t : texts)
    out.push_back(J(t));
  return out;
}

// A hub with the four kinds of connection already in place: the panel page, a recognised
// browser tab, an unrecognised page and a call window. Their greetings (and the page's caps)
// are cleared, so each test sees only what its own messages cause.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { build(rec.hooks()); }

  // Makes a new hub and four new connections, so pointers a test took from the old ones no longer
  // belong to the hub under test. page and popup get their roles from the two key messages, not
  // from their origin or the known flag. Hook lines are dropped at the end, but rec.paired is not:
  // a test that checks it after a rebuild has to clear it.
  void build(Hooks hooks) {
    hub = NewHub(kKey, std::move(hooks));
    page = connect("https://crm.example.com", true);
    tab = connect("https://crm.example.com", true);
    stranger = connect("https://elsewhere.example.org", false);
    popup = connect("dovrel://localhost", false);
    send(page, R"({"t":"page","key":")" + kKey + R"("})");
    send(popup, R"({"t":"popup","key":")" + kKey + R"("})");
    for (auto* c : {&page, &tab, &stranger, &popup})
      (*c)->clear();
    rec.take();
  }

  // known is what the hub is told about the origin: true gives a recognised tab, false a stranger
  // until a key or a pairing changes that. The greeting is already recorded on return, so tests
  // read last() or clear it straight away.
  std::shared_ptr<RecConn> connect(const std::string& origin, bool known) {
    auto c = std::make_shared<RecConn>();
    hub->ConnectFrom(c, origin, known);
    return c;
  }
  void send(const std::shared_ptr<RecConn>& c, const std::string& text) {
    hub->Handle(Context(), c, J(text));
  }
  // An exact match for string literals, so they are taken as JSON text to parse whatever
  // conversions Msg itself offers.
  void send(const std::shared_ptr<RecConn>& c, const char* text) { send(c, std::string(text)); }
  void send(const std::shared_ptr<RecConn>& c, const Msg& m) { hub->Handle(Context(), c, m); }

  // Declared before hub and so destroyed after it: the hub's hooks point into this recorder.
  Recorder rec;
  std::unique_ptr<Hub> hub;
  std::shared_ptr<RecConn> page, tab, stranger, popup;
};

enum class From { page, tab, stranger, popup };

// One message and what it may cause. A row that leaves out toPage or toPopup asserts that nothing
// was passed on there, and an empty hooks list asserts that no hook ran, so a refused message is
// written as a row with empty braces.
struct MsgCase {
  const char* name;
  From from;
  std::string msg;
  std::vector<std::string> hooks;
  std::vector<std::string> toPage = {};
  std::vector<std::string> toPopup = {};
};

}  // namespace

// ---- readers -----------------------------------------------------------------------------

TEST(Readers, NumbersTextsAndFlags) {
  // The two number readers differ outside the range 0 to 999999. num gives 0 there instead of the
  // nearest bound, so 1000000 reads as 0; count keeps the sign and stops at the limits of int64,
  // so 1e300 reads as INT64_MAX. Both cut the fraction towards zero: -2.7 counts as -2 and
  // 999999.9 as 999999. Text, booleans, null and lists read as 0 in both, even when the text looks
  // like a number.
  struct Case {
    const char* json;
    std::int64_t num, count;
  } cases[] = {
      {"3", 3, 3},
      {"3.7", 3, 3},
      {"-1", 0, -1},
      {"-2.7", 0, -2},
      {"999999", 999999, 999999},
      {"999999.9", 999999, 999999},
      {"1000000", 0, 1000000},
      {"1e6", 0, 1000000},
      {"18446744073709551615", 0, INT64_MAX},
      {"1e300", 0, INT64_MAX},
      {"-1e300", 0, INT64_MIN},
      {"\"5\"", 0, 0},
      {"true", 0, 0},
      {"null", 0, 0},
      {"[1]", 0, 0},
  };
  for (const auto& c : cases) {
    const Msg v = J(c.json);
    EXPECT_EQ(num(v), c.num) << c.json;
    EXPECT_EQ(count(v), c.count) << c.json;
  }

  // str answers with an empty text for a missing key, a value of another type, a null message or a
  // list, so callers need no type check first. flag is true only for the JSON literal true:
  // neither the text "true" nor the number 1 counts.
  const Msg m = J(R"({"s":"metin","n":5,"t":true,"f":"true","one":1})");
  EXPECT_EQ(str(m, "s"), "metin");
  EXPECT_EQ(str(m, "n"), "");
  EXPECT_EQ(str(m, "S"), "");  // keys are exact
  EXPECT_EQ(str(Msg(), "s"), "");
  EXPECT_EQ(str(J("[1,2]"), "s"), "");
  EXPECT_TRUE(flag(m, "t"));
  EXPECT_FALSE(flag(m, "f"));
  EXPECT_FALSE(flag(m, "one"));
  EXPECT_FALSE(flag(m, "missing"));

  // The five characters kept here take eight bytes in UTF-8, since Ç, ğ and ı need two each. A cut
  // at five bytes would end inside the word and could split a letter in other inputs.
  EXPECT_EQ(trim("Çağrılarım", 5), "Çağrı");  // characters, not bytes
  EXPECT_EQ(trim("  ab  ", 3), "  a");        // white space is not touched
  EXPECT_EQ(trim("abc", 5), "abc");
}

// ---- greeting, roles, page and call-window announcements ---------------------------------

TEST_F(HubTest, GreetingTellsOnlyRecognisedConnectionsAboutTheSession) {
  // What a connection may know without being recognised. The same text is expected further down
  // for a stranger while a session exists and a call is on, so the greeting gives neither away.
  const char* bare = R"({"t":"hello","v":1,"paired":false,"in_call":false})";
  EXPECT_EQ(connect("https://a.example.com", true)->last(), J(bare));  // not paired yet

  hub->SetSession(Session{"gizli-token", "ACME", 42, kGateway, ""});
  send(page, R"({"t":"shell","in_call":true})");
  EXPECT_TRUE(hub->InCall());

  EXPECT_EQ(connect("https://elsewhere.example.org", false)->last(), J(bare));
  const Msg hello = connect("https://a.example.com", true)->last();
  // The recognised greeting adds the operator's identity but not the token; the search through the
  // dumped text covers nested fields as well.
  EXPECT_EQ(hello, J(R"({"t":"hello","v":1,"paired":true,"in_call":true,"uniq":"ACME",
                        "agent_id":42})"));
  // Checked apart from the comparison above, because JSON equality can accept a signed and an
  // unsigned number of the same value as equal.
  EXPECT_TRUE(hello.at("agent_id").is_int64());
  EXPECT_TRUE(hello.at("v").is_int64());
  EXPECT_EQ(testkit::dump(hello).find("gizli-token"), std::string::npos);

  // The page going away ends what it reported about a call.
  hub->Disconnect(page);
  EXPECT_FALSE(hub->InCall());
  EXPECT_EQ(connect("https://a.example.com", true)->last().at("in_call"), false);
  EXPECT_EQ(hub->Session()->Token, "gizli-token");  // the session stays
}

TEST_F(HubTest, PageKeyMustMatchExactly) {
  // The last of the 64 characters changes from f to e, so a comparison that stops early would let
  // it pass. The other wrong keys are a prefix of 63, the right key with one character too many,
  // an empty text and a short one, and each is tried for the three messages that carry a key.
  std::string lastDigit = kKey;
  lastDigit.back() = 'e';
  const std::string wrong[] = {lastDigit, kKey.substr(0, 63), kKey + "0", "", "ABC"};
  auto c = connect("https://x.example.org", false);
  // Drops the greeting, so that a size of 0 below means the hub gave no answer at all to the wrong
  // keys.
  c->clear();
  for (const auto& k : wrong) {
    send(c, Msg{{"t", "page"}, {"key", k}});
    send(c, Msg{{"t", "popup"}, {"key", k}});
    send(c, Msg{{"t", "relogin"}, {"key", k}});
  }
  send(c, R"({"t":"page"})");
  send(c, R"({"t":"page","key":12})");
  EXPECT_EQ(c->size(), 0u);  // no caps, no answer
  EXPECT_TRUE(rec.take().empty());
  // Both connections ask to hide, and exactly one hook line is expected. It shows that the failed
  // attempts neither made this connection the page nor took the role from the real one.
  send(c, R"({"t":"hide"})");  // still unrecognised, still not the page
  send(page, R"({"t":"hide"})");
  EXPECT_EQ(rec.take(), std::vector<std::string>{"OnHide()"});
}

TEST_F(HubTest, NewestPageAnnouncementWinsAndTheOldPageBecomesATab) {
  // Connected as unrecognised on purpose: the key alone makes it the page.
  auto second = connect("https://crm.example.com", false);
  send(second, R"({"t":"page","key":")" + kKey + R"("})");
  const Msg caps = second->last();
  EXPECT_EQ(caps, J(R"({"t":"caps","phone_window":true,"frameless":true,"win_drag":true,
                       "reload":true,"open_url":true,"keeps_session":true,"notify":true})"));

  send(page, R"({"t":"hide"})");  // no longer the page
  send(second, R"({"t":"hide"})");
  EXPECT_EQ(rec.take(), std::vector<std::string>{"OnHide()"});

  send(second, R"({"t":"shell","status":"online"})");
  // The old page was connected as recognised, so after losing the role it gets status like other
  // tabs. Fields the new page left out arrive as null instead of being absent.
  EXPECT_EQ(page->last(), J(R"({"t":"shell","status":"online","badges":null,"ringing":null})"));
  EXPECT_EQ(second->size(), 2u);  // hello and caps: the page gets no "shell" of its own

  send(tab, R"({"t":"focus"})");
  // Requests from tabs now go to the new page too, so the role has moved for sending as well as
  // for receiving.
  EXPECT_EQ(second->last(), J(R"({"t":"focus","view":""})"));
}

TEST(HubCaps, FollowTheHooks) {
  struct Case {
    const char* name;
    // Changes a full hook table before the hub is made, since caps are derived from it. notify
    // needs OnNotify to be set and NotifyReady not to answer false; a missing NotifyReady counts
    // as ready, as the third row shows. NoPhone clears phone_window, NoFrame clears both frameless
    // and win_drag, and a missing OnOpenURL clears open_url. reload and keeps_session stay true in
    // these rows.
    std::function<void(Hooks&)> change;
    const char* want;
  } cases[] = {
      // What start-up fills: no notification hooks.
      {"desktop",
       [](Hooks& h) {
         h.OnNotify = nullptr;
         h.OnNotifyClose = nullptr;
         h.NotifyReady = nullptr;
       },
       R"({"t":"caps","phone_window":true,"frameless":true,"win_drag":true,"reload":true,
           "open_url":true,"keeps_session":true,"notify":false})"},
      {"notify not ready", [](Hooks& h) { h.NotifyReady = [] { return false; }; },
       R"({"t":"caps","phone_window":true,"frameless":true,"win_drag":true,"reload":true,
           "open_url":true,"keeps_session":true,"notify":false})"},
      {"notify without readiness hook", [](Hooks& h) { h.NotifyReady = nullptr; },
       R"({"t":"caps","phone_window":true,"frameless":true,"win_drag":true,"reload":true,
           "open_url":true,"keeps_session":true,"notify":true})"},
      {"no phone, native frame, no opener",
       [](Hooks& h) {
         h.NoPhone = true;
         h.NoFrame = true;
         h.OnOpenURL = nullptr;
       },
       R"({"t":"caps","phone_window":false,"frameless":false,"win_drag":false,"reload":true,
           "open_url":false,"keeps_session":true,"notify":true})"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Hooks h = rec.hooks();
    c.change(h);
    auto hub = NewHub(kKey, h);
    auto conn = std::make_shared<RecConn>();
    hub->ConnectFrom(conn, "https://crm.example.com", false);
    // caps are the answer to the page announcement, so last() holds them and not the greeting that
    // came before.
    hub->Handle(Context(), conn, Msg{{"t", "page"}, {"key", kKey}});
    EXPECT_EQ(conn->last(), J(c.want)) << c.name;
  }
}

TEST_F(HubTest, CallWindowGetsTheStoredCallStateAsTheSameRecord) {
  // Nothing stored yet: the announcement gets no answer.
  auto early = connect("dovrel://localhost", false);
  send(early, R"({"t":"popup","key":")" + kKey + R"("})");
  EXPECT_EQ(early->size(), 1u);  // only its greeting

  // Shows what is cleaned on the way: ringing and active go to the hook as numbers and are left
  // out of the record, a missing pc becomes false, and dial becomes false because "yes" is not the
  // literal true.
  send(page, R"({"t":"call_state","calls":[{"id":"c1","state":"ringing"}],"ringing":1,
                 "active":0,"muted":true,"dial":"yes","error":"x"})");
  const Msg want = J(R"({"t":"call_state","calls":[{"id":"c1","state":"ringing"}],"muted":true,
                        "pc":false,"dial":false,"error":"x"})");
  EXPECT_EQ(popup->last(), want);
  EXPECT_EQ(early->last(), want);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"OnCallState(1,0)"});
  // Remembered for the late call window below. The hub still holds this record then, so an equal
  // address means the stored message itself went out, not a rebuilt copy with the same content.
  const Msg* stored = popup->addrs().back();
  auto late = connect("dovrel://localhost", false);
  send(late, R"({"t":"popup","key":")" + kKey + R"("})");
  // The greeting is taken from the connection itself, as only what follows it matters here: the
  // announcement brings the stored state at once, without waiting for the page's next report.
  EXPECT_EQ(late->msgs(), (std::vector<Msg>{late->msgs()[0], want}));
  EXPECT_EQ(late->addrs().back(), stored);

  // The page goes away (a reload, a crash, its own navigation): its calls end with it, as a
  // call state without calls ends them, and nothing is stored for the next call window.
  const Msg none = J(R"({"t":"call_state","calls":[],"muted":false,"pc":false,"dial":false,
                        "error":""})");
  hub->Disconnect(page);
  EXPECT_EQ(popup->last(), none);
  EXPECT_EQ(late->last(), none);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"OnCallState(0,0)"});
  EXPECT_EQ(hub->CallState(), nullptr);
  EXPECT_FALSE(hub->InCall());
  auto later = connect("dovrel://localhost", false);
  send(later, R"({"t":"popup","key":")" + kKey + R"("})");
  EXPECT_EQ(later->size(), 1u);  // only its greeting

  // A call window is never given caps, shell or unpaired.
  hub->SetSession(Session{"t", "ACME", 1, kGateway, ""});
  send(tab, R"({"t":"subscribe"})");
  hub->Unpair(false);
  // Greeting, stored state and the closing state make three. A fourth would mean that the session
  // change, the tab's subscribe or the logout had reached a call window.
  EXPECT_EQ(late->size(), 3u);
}

// ---- the page and tab message table ------------------------------------------------------

class HubMessages : public HubTest {
 protected:
  // Sends each row to the same hub in order, so anything a row leaves stored is there for the
  // next. After each one it compares the hooks, the page and the call window exactly, and expects
  // silence towards tab and stranger whoever sent the message. The connections are cleared after
  // the checks and take() empties the hook lines, so no row sees what an earlier one caused.
  void run(const std::vector<MsgCase>& cases) {
    for (const auto& c : cases) {
      std::shared_ptr<RecConn> from = c.from == From::page    ? page
                                      : c.from == From::tab   ? tab
                                      : c.from == From::popup ? popup
                                                              : stranger;
      send(from, c.msg);
      EXPECT_EQ(rec.take(), c.hooks) << c.name;
      EXPECT_EQ(page->msgs(), Js(c.toPage)) << c.name;
      EXPECT_EQ(popup->msgs(), Js(c.toPopup)) << c.name;
      EXPECT_EQ(tab->size(), 0u) << c.name;
      EXPECT_EQ(stranger->size(), 0u) << c.name;
      for (auto* conn : {&page, &tab, &stranger, &popup})
        (*conn)->clear();
    }
  }
};

TEST_F(HubMessages, PageAndTabTable) {
  // This and the two texts below are each longer than their field allows, so the rows show the
  // cut: a phone of 40 characters is passed on with 32, a title of 130 with 120 and an error of
  // 250 with 200.
  const std::string long40(40, '7');
  const std::string title130(130, 'b');
  const std::string err250(250, 'e');
  // A message counts only from the right role and with values spelled exactly: "Close" and "Dark"
  // are ignored, while "dark":"true" is accepted but read as false. Some fields are repaired and
  // others refuse the whole message. A name that is not text becomes empty, an unknown focus view
  // becomes empty too, and unknown refresh entries are dropped with duplicates kept; a bad
  // notification id, a blank title or an unknown edge stops the message. The rows share one tab,
  // so further focus or open_chat rows from it use up its allowance of twenty.
  run({
      // Window operations: the page's alone.
      {"win close from tab", From::tab, R"({"t":"win","op":"close"})", {}},
      {"win close from page",
       From::page,
       R"({"t":"win","op":"close","edge":"n-resize"})",
       {"OnWin(close,)"}},
      {"win unknown op", From::page, R"({"t":"win","op":"Close"})", {}},
      {"win resize bad edge", From::page, R"({"t":"win","op":"resize","edge":"north-resize"})", {}},
      {"win resize edge",
       From::page,
       R"({"t":"win","op":"resize","edge":"nw-resize"})",
       {"OnWin(resize,nw-resize)"}},
      {"win resize no edge", From::page, R"({"t":"win","op":"resize"})", {}},
      {"hide from page", From::page, R"({"t":"hide"})", {"OnHide()"}},
      {"hide from tab", From::tab, R"({"t":"hide"})", {}},
      {"hide from call window", From::popup, R"({"t":"hide"})", {}},
      {"show_phone", From::page, R"({"t":"show_phone"})", {"OnShowPhone()"}},
      {"show_phone from tab", From::tab, R"({"t":"show_phone"})", {}},
      // Focus: page and tabs.
      {"focus phone from tab",
       From::tab,
       R"({"t":"focus","view":"phone"})",
       {"OnFocus(phone)"},
       {R"({"t":"focus","view":"phone"})"}},
      {"focus other view",
       From::tab,
       R"({"t":"focus","view":"chats"})",
       {"OnFocus()"},
       {R"({"t":"focus","view":""})"}},
      {"focus from page",
       From::page,
       R"({"t":"focus","view":"phone"})",
       {"OnFocus(phone)"},
       {R"({"t":"focus","view":"phone"})"}},
      {"focus from unrecognised", From::stranger, R"({"t":"focus","view":"phone"})", {}},
      {"focus from call window", From::popup, R"({"t":"focus"})", {}},
      // Chats.
      {"open_chat cut",
       From::tab,
       R"({"t":"open_chat","phone":")" + long40 + R"(","name":5,"subno":"Ş1"})",
       {"OnFocus()"},
       {fmt::format(R"({{"t":"open_chat","phone":"{}","name":"","subno":"Ş1"}})",
                    long40.substr(0, 32))}},
      // Theme.
      {"theme", From::page, R"({"t":"theme","mode":"dark","dark":true})", {"OnTheme(dark,true)"}},
      {"theme dark not literal",
       From::page,
       R"({"t":"theme","mode":"system","dark":"true"})",
       {"OnTheme(system,false)"}},
      {"theme unknown mode", From::page, R"({"t":"theme","mode":"Dark"})", {}},
      {"theme from tab", From::tab, R"({"t":"theme","mode":"dark"})", {}},
      // Notifications (ready in this fixture).
      {"notify",
       From::page,
       R"({"t":"notify","id":"m:1_a.b-c","title":"  )" + title130 + R"(  ","body":" gövde ",
           "sticky":true})",
       {"OnNotify(m:1_a.b-c," + title130.substr(0, 120) + ",gövde,true)"}},
      {"notify blank title", From::page, R"({"t":"notify","id":"a","title":" \t "})", {}},
      {"notify bad id", From::page, R"({"t":"notify","id":"a b","title":"x"})", {}},
      {"notify long id",
       From::page,
       R"({"t":"notify","id":")" + std::string(81, 'a') + R"(","title":"x"})",
       {}},
      {"notify_close", From::page, R"({"t":"notify_close","id":"m:1"})", {"OnNotifyClose(m:1)"}},
      {"notify_close bad id", From::page, R"({"t":"notify_close","id":""})", {}},
      // Refresh.
      {"refresh filtered",
       From::page,
       R"({"t":"refresh","what":["cert","cert","foo",5,"update"]})",
       {"OnRefresh([cert cert update])"}},
      {"refresh not a list", From::page, R"({"t":"refresh","what":"config"})", {"OnRefresh([])"}},
      {"refresh from tab", From::tab, R"({"t":"refresh","what":["cert"]})", {}},
      // Links.
      {"open_url",
       From::page,
       R"({"t":"open_url","url":"https://example.com/a?b=1"})",
       {"OnOpenURL(https://example.com/a?b=1)"}},
      {"open_url refused", From::page, R"x({"t":"open_url","url":"javascript:alert(1)"})x", {}},
      {"open_url from tab", From::tab, R"({"t":"open_url","url":"https://example.com"})", {}},
      // Phone data for the call windows.
      {"phone_data",
       From::page,
       R"({"t":"phone_data","what":"team","data":[{"n":1}],"error":")" + err250 + R"("})",
       {},
       {},
       {fmt::format(R"({{"t":"phone_data","what":"team","data":[{{"n":1}}],"error":"{}"}})",
                    err250.substr(0, 200))}},
      {"phone_data without data",
       From::page,
       R"({"t":"phone_data","what":"lines"})",
       {},
       {},
       {R"({"t":"phone_data","what":"lines","data":null,"error":""})"}},
      {"phone_data unknown kind", From::page, R"({"t":"phone_data","what":"contacts"})", {}},
      // Ignored outright.
      {"call-window message from page", From::page, R"({"t":"call_cmd","action":"answer"})", {}},
      {"unknown type", From::page, R"({"t":"bogus"})", {}},
      {"no type", From::page, R"({"op":"close"})", {}},
      {"type not text", From::page, R"({"t":5})", {}},
      {"not an object", From::page, R"([1,2])", {}},
      {"null message", From::page, R"(null)", {}},
      // The page key opens "relogin" to anyone holding it.
      {"relogin unrecognised",
       From::stranger,
       R"({"t":"relogin","key":")" + kKey + R"("})",
       {"OnRelogin()"}},
  });
}

TEST_F(HubMessages, CallWindowTable) {
  // Longer than the id field allows: 64 of the 70 characters are passed on. The query below is cut
  // from 50 to 40 in the same way.
  const std::string id70(70, 'i');
  const std::string q50(50, 'q');
  // Commands are rebuilt field by field, so the page gets only known fields, with a missing id as
  // empty text. For dial, the number keeps ASCII digits, +, * and #: "*#+1٣２ 2" becomes "*#+12",
  // because the third and fourth digits are not ASCII. If nothing is left the command is dropped,
  // and longer numbers are cut to 32. A bad line (over 12 digits, a letter, or not text) is left
  // out while the call still goes ahead. dtmf takes exactly one digit, * or #. open and expand
  // also bring the panel forward.
  run({
      {"phone_req",
       From::popup,
       R"({"t":"phone_req","what":"team","q":")" + q50 + R"("})",
       {},
       {fmt::format(R"({{"t":"phone_req","what":"team","q":"{}"}})", q50.substr(0, 40))}},
      {"phone_req no q",
       From::popup,
       R"({"t":"phone_req","what":"history","q":3})",
       {},
       {R"({"t":"phone_req","what":"history","q":""})"}},
      {"phone_req unknown", From::popup, R"({"t":"phone_req","what":"contacts"})", {}},
      {"phone_req from tab", From::tab, R"({"t":"phone_req","what":"team"})", {}},
      {"popup_min", From::popup, R"({"t":"popup_min"})", {"OnPopupMin()"}},
      {"popup_min from page", From::page, R"({"t":"popup_min"})", {}},
      {"popup_hide", From::popup, R"({"t":"popup_hide"})", {"OnPopupHide()"}},
      {"popup_pin without on", From::popup, R"({"t":"popup_pin"})", {"OnPopupPin(false)"}},
      {"popup_pin on", From::popup, R"({"t":"popup_pin","on":true})", {"OnPopupPin(true)"}},
      {"popup_pin text", From::popup, R"({"t":"popup_pin","on":"true"})", {"OnPopupPin(false)"}},
      // Commands.
      {"answer",
       From::popup,
       R"({"t":"call_cmd","action":"answer","id":")" + id70 + R"("})",
       {},
       {fmt::format(R"({{"t":"call_cmd","action":"answer","id":"{}"}})", id70.substr(0, 64))}},
      {"capital action", From::popup, R"({"t":"call_cmd","action":"Answer"})", {}},
      {"unknown action", From::popup, R"({"t":"call_cmd","action":"transfer"})", {}},
      {"open brings the panel",
       From::popup,
       R"({"t":"call_cmd","action":"open","id":"c1"})",
       {"OnFocus(phone)"},
       {R"({"t":"call_cmd","action":"open","id":"c1"})"}},
      {"expand brings the panel",
       From::popup,
       R"({"t":"call_cmd","action":"expand"})",
       {"OnFocus(phone)"},
       {R"({"t":"call_cmd","action":"expand","id":""})"}},
      {"dial cleaned",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"+90 (532) 123-45-67","name":"Ayşe",
           "line":"2"})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"+905321234567","name":"Ayşe",
            "line":"2"})"}},
      {"dial keeps + * #, drops other digits",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"*#+1٣２ 2","name":7})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"*#+12","name":""})"}},
      {"dial letters only",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"ara beni","name":"x"})",
       {}},
      {"dial no number", From::popup, R"({"t":"call_cmd","action":"dial"})", {}},
      {"dial 40 digits",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":")" + std::string(40, '5') + R"("})",
       {},
       {fmt::format(R"({{"t":"call_cmd","action":"dial","id":"","number":"{}","name":""}})",
                    std::string(32, '5'))}},
      {"dial line 13 digits",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"1","line":"1234567890123"})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"1","name":""})"}},
      {"dial line 1a",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"1","line":"1a"})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"1","name":""})"}},
      {"dial line number",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"1","line":2})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"1","name":""})"}},
      {"dial line 12 digits",
       From::popup,
       R"({"t":"call_cmd","action":"dial","number":"1","line":"123456789012"})",
       {},
       {R"({"t":"call_cmd","action":"dial","id":"","number":"1","name":"",
            "line":"123456789012"})"}},
      {"dtmf 5",
       From::popup,
       R"({"t":"call_cmd","action":"dtmf","tone":"5","id":"c"})",
       {},
       {R"({"t":"call_cmd","action":"dtmf","id":"c","tone":"5"})"}},
      {"dtmf *",
       From::popup,
       R"({"t":"call_cmd","action":"dtmf","tone":"*"})",
       {},
       {R"({"t":"call_cmd","action":"dtmf","id":"","tone":"*"})"}},
      {"dtmf #",
       From::popup,
       R"({"t":"call_cmd","action":"dtmf","tone":"#"})",
       {},
       {R"({"t":"call_cmd","action":"dtmf","id":"","tone":"#"})"}},
      {"dtmf +", From::popup, R"({"t":"call_cmd","action":"dtmf","tone":"+"})", {}},
      {"dtmf 55", From::popup, R"({"t":"call_cmd","action":"dtmf","tone":"55"})", {}},
      {"dtmf A", From::popup, R"({"t":"call_cmd","action":"dtmf","tone":"A"})", {}},
      {"dtmf empty", From::popup, R"({"t":"call_cmd","action":"dtmf","tone":""})", {}},
      {"dtmf missing", From::popup, R"({"t":"call_cmd","action":"dtmf"})", {}},
      {"dtmf from tab", From::tab, R"({"t":"call_cmd","action":"dtmf","tone":"5"})", {}},
  });
}

TEST_F(HubMessages, CallWindowSizeRoundsAndBounds) {
  // Limits are tested on the value as sent, and only then is it rounded. So a height of 59.9 is
  // ignored although it would round to 60, and a width of 199.9 or 480.2 is reported as 0, meaning
  // none given. Halves round up: 300.5 gives 301 and 300.49 gives 300. Heights over 560 are
  // lowered to 560 as long as they are at most 2240; above that the message is ignored. The hook
  // takes the width first, although the rows name the height first.
  struct Case {
    const char* msg;
    const char* want;  // nullptr: ignored
  } cases[] = {
      {R"({"h":59})", nullptr},
      {R"({"h":59.9})", nullptr},
      {R"({"h":60})", "OnPopupSize(0,60)"},
      {R"({"h":300.5,"w":320.4})", "OnPopupSize(320,301)"},
      {R"({"h":300.49,"w":320.5})", "OnPopupSize(321,300)"},
      {R"({"h":900,"w":600})", "OnPopupSize(0,560)"},
      {R"({"h":2240,"w":480})", "OnPopupSize(480,560)"},
      {R"({"h":2240.01})", nullptr},
      {R"({"h":300,"w":199.9})", "OnPopupSize(0,300)"},
      {R"({"h":300,"w":200})", "OnPopupSize(200,300)"},
      {R"({"h":300,"w":480.2})", "OnPopupSize(0,300)"},
      {R"({"h":300,"w":"320"})", "OnPopupSize(0,300)"},
      {R"({"h":"300"})", nullptr},
      {R"({"w":320})", nullptr},
  };
  for (const auto& c : cases) {
    Msg m = J(c.msg);
    // The type is added here, so that the rows above show only the fields being tested.
    m.as_object()["t"] = "popup_size";
    send(popup, m);
    // A null want stands for no hook call, which is compared as an empty list.
    const auto want = c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{};
    EXPECT_EQ(rec.take(), want) << c.msg;
  }
}

// Bringing the panel forward does not depend on a connected page: the hook still runs for open, so
// the shell can show a panel whose page is absent. answer has no hook of its own and leaves no
// trace.
TEST_F(HubTest, CallWindowCommandsWithoutAPageStillBringThePanel) {
  hub->Disconnect(page);
  send(popup, R"({"t":"call_cmd","action":"open","id":"c1"})");
  send(popup, R"({"t":"call_cmd","action":"answer"})");
  EXPECT_EQ(rec.take(), std::vector<std::string>{"OnFocus(phone)"});
  EXPECT_EQ(page->size(), 0u);
}

// ---- status snapshot and call state ------------------------------------------------------

// A tab that asks for the panel without pause (a page caught in a loop): the panel page and the
// desktop get at most twenty at once and twenty a second after that; the rest is dropped, said
// once and counted when the tab goes. Another tab and the panel page itself are not held back.
TEST_F(HubTest, TabRequestsForThePanelAreLimitedPerTab) {
  testkit::LogCapture log;
  // Counts messages of the given types among those the page has received so far. The page is not
  // cleared during this test, so the counts only grow and later steps compare against earlier
  // ones.
  auto pageGot = [&](std::initializer_list<const char*> types) {
    const auto all = page->msgs();
    return std::count_if(all.begin(), all.end(), [&](const Msg& m) {
      return std::any_of(types.begin(), types.end(), [&](const char* t) { return m.at("t") == t; });
    });
  };
  // focus and open_chat are counted together because they draw on one allowance per tab; limiting
  // them apart would let twice as many through.
  auto forwarded = [&] { return pageGot({"focus", "open_chat"}); };
  auto logged = [&](const std::string& line) {
    const auto all = log.lines();
    return std::count(all.begin(), all.end(), line);
  };
  // Uses seen() and not take(), so the lines stay and the number can be compared with the total of
  // forwarded messages.
  auto focusHooks = [&] {
    const auto all = rec.seen();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& c) { return c.starts_with("OnFocus("); });
  };
  // The loop's own duration sets the upper bound below, so a slow machine does not fail the test.
  // If it took 0.35 s, seven more requests may have passed: at most 20 + 7 + 1 = 28, the last one
  // for a fraction that was cut off.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    send(tab, R"({"t":"focus","view":"phone"})");
    send(tab, R"({"t":"open_chat","phone":"5320000000"})");
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto passed = forwarded();
  EXPECT_GE(passed, 20);
  EXPECT_LE(passed, 20 + static_cast<long>(took * 20) + 1) << took << " s";
  // A dropped request must not run the hook either, otherwise the window would keep jumping
  // forward although the page hears nothing.
  EXPECT_EQ(focusHooks(), passed);  // a chat opened brings the panel forward too
  EXPECT_EQ(logged("sekme panele çok sık istek gönderiyor: fazlası iletilmiyor "
                   "(sayfa=https://crm.example.com)"),
            1);

  // One request from another tab and a hundred from the page all pass while the first tab is still
  // held back, which makes the 101 below.
  auto other = connect("https://crm.example.com", true);
  send(other, R"({"t":"focus"})");
  for (int i = 0; i < 100; ++i)
    send(page, R"({"t":"open_chat","phone":"5320000000"})");
  EXPECT_EQ(forwarded(), passed + 101);

  // The allowance comes back with time.
  std::this_thread::sleep_for(200ms);
  // At twenty a second, 200 ms give back about four requests, so this single one must pass even if
  // the allowance was used up.
  send(tab, R"({"t":"focus"})");
  EXPECT_EQ(forwarded(), passed + 102);

  // What got through from the first tab alone, without the 101 of the others. It sent 2000 in the
  // loop and one after the pause; had 20 passed in the loop, total would be 21 and the line would
  // report 1980 dropped.
  const auto total = forwarded() - 101;
  hub->Disconnect(tab);
  EXPECT_TRUE(
      log.contains(fmt::format("sekme çok sık gönderdiği için panele iletilmeyen {} isteği vardı "
                               "(sayfa=https://crm.example.com)",
                               2001 - total)));
}

TEST_F(HubTest, ShellBadgeArithmetic) {
  // OnShell gets ringing as count reads it, OnBadges as num reads it, so a value out of range
  // reaches the first hook but adds nothing to the second. The first badge number is phone plus
  // ringing: 1 + 2 = 3 in the first row. The flag says whether ringing is above zero, and the last
  // number adds chats, internal and system. In the third row -5 and 2000000 both read as 0 and 2.9
  // as 2, so the sum is 2.
  struct Case {
    const char* msg;
    const char* shell;
    const char* badges;
  } cases[] = {
      {R"({"ringing":2,"badges":{"chats":3,"internal":1,"system":0,"phone":1}})",
       "OnShell(2,false)", "OnBadges(3,true,4)"},
      {R"({"ringing":0})", "OnShell(0,false)", "OnBadges(0,false,0)"},
      {R"({"ringing":1,"badges":{"chats":-5,"internal":2000000,"system":2.9,"phone":"4"}})",
       "OnShell(1,false)", "OnBadges(1,true,2)"},
      {R"({"ringing":-2.7,"in_call":true,"badges":{"phone":999999.9}})", "OnShell(-2,true)",
       "OnBadges(999999,false,0)"},
      {R"({"ringing":"3","in_call":1,"badges":[1,2,3]})", "OnShell(0,false)",
       "OnBadges(0,false,0)"},
      {R"({"ringing":1000000,"badges":{"chats":1}})", "OnShell(1000000,false)",
       "OnBadges(0,false,1)"},
  };
  for (const auto& c : cases) {
    Msg m = J(c.msg);
    m.as_object()["t"] = "shell";
    send(page, m);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{c.shell, c.badges})) << c.msg;
    // Only a literal true counts as a call, so the row with "in_call":1 leaves InCall() false. A
    // message without the field also ends a call reported by the row before it.
    EXPECT_EQ(hub->InCall(), flag(m, "in_call")) << c.msg;
  }
}

TEST_F(HubTest, ShellSnapshotGoesToTabsAndIsKeptForSubscribers) {
  send(tab, R"({"t":"subscribe"})");  // nothing stored yet
  EXPECT_EQ(tab->size(), 0u);

  send(page, R"({"t":"shell","badges":{"chats":1},"ringing":0,"in_call":true,"extra":1})");
  // The snapshot is rebuilt from three fields: status is null because it was missing, while
  // in_call and extra are not passed on to tabs.
  const Msg want = J(R"({"t":"shell","status":null,"badges":{"chats":1},"ringing":0})");
  EXPECT_EQ(tab->msgs(), std::vector<Msg>{want});
  EXPECT_EQ(page->size(), 0u);
  EXPECT_EQ(popup->size(), 0u);
  EXPECT_EQ(stranger->size(), 0u);

  // Kept to show that subscribe sends the stored record again. The page may ask for it too, though
  // it is left out of the broadcast it caused.
  const Msg* stored = tab->addrs()[0];
  send(tab, R"({"t":"subscribe"})");
  send(page, R"({"t":"subscribe"})");
  EXPECT_EQ(tab->addrs().back(), stored);  // the very same record
  EXPECT_EQ(page->last(), want);
  // Neither a stranger nor a call window may fetch the snapshot, and they get no refusal, just
  // silence.
  send(stranger, R"({"t":"subscribe"})");
  send(popup, R"({"t":"subscribe"})");
  EXPECT_EQ(stranger->size(), 0u);
  EXPECT_EQ(popup->size(), 0u);
}

TEST_F(HubTest, CallStateIsCleanedStoredAndCounted) {
  // calls has to be a list, so the object here becomes null. The error is cut from 250 to 200
  // characters, and the hook gets 2.9 as 2 and -1 unchanged.
  send(page, R"({"t":"call_state","calls":{"id":1},"error":")" + std::string(250, 'e') +
                 R"(","ringing":2.9,"active":-1,"pc":true})");
  EXPECT_EQ(popup->last(), Msg({{"t", "call_state"},
                                {"calls", nullptr},
                                {"muted", false},
                                {"pc", true},
                                {"dial", false},
                                {"error", std::string(200, 'e')}}));
  // A report without fields replaces the former one completely: pc goes back to false and the
  // error to empty, instead of keeping older values. calls is null here, unlike the empty list
  // sent when the page goes away.
  send(page, R"({"t":"call_state"})");
  EXPECT_EQ(popup->last(), J(R"({"t":"call_state","calls":null,"muted":false,"pc":false,
                               "dial":false,"error":""})"));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"OnCallState(2,-1)", "OnCallState(0,0)"}));
  EXPECT_EQ(tab->size(), 0u);
  // Counted by size, because a wrongly accepted message would add a third record to the two the
  // page caused.
  send(tab, R"({"t":"call_state","calls":[]})");  // the page's alone
  EXPECT_EQ(popup->size(), 2u);
}

// ---- logout and cut-off tabs -------------------------------------------------------------

TEST_F(HubTest, UnpairCutsOffTabsOnly) {
  // Both rounds use one hub, so in the second the tab has already been cut off once. It still has
  // to get the new notice, with that round's repair value.
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    hub->SetSession(Session{"t", "ACME", 42, kGateway, ""});
    // Sets a call and a snapshot that exist before the logout. It also reaches the tabs, which is
    // why the connections are cleared only afterwards.
    send(page, R"({"t":"shell","status":"online","in_call":true})");
    auto fresh = connect("https://crm.example.com", true);
    for (auto* c : {&page, &tab, &stranger, &popup})
      (*c)->clear();
    fresh->clear();
    rec.take();

    hub->Unpair(repair);
    const Msg want{{"t", "unpaired"}, {"repair", repair}};
    EXPECT_EQ(tab->msgs(), std::vector<Msg>{want});
    EXPECT_EQ(fresh->msgs(), std::vector<Msg>{want});
    EXPECT_EQ(page->size() + popup->size() + stranger->size(), 0u);
    EXPECT_FALSE(hub->Session());
    EXPECT_TRUE(hub->InCall());  // left as it is

    // Everything a cut-off tab sends but pairing is answered with the same stored message.
    const Msg* stored = tab->addrs()[0];
    send(tab, R"({"t":"subscribe"})");
    send(tab, R"({"t":"focus","view":"phone"})");
    send(tab, R"({"t":"bogus"})");
    EXPECT_EQ(tab->addrs(), (std::vector<const Msg*>{stored, stored, stored, stored}));
    // The focus from the cut-off tab was answered but not carried out: no hook ran, and the page
    // got nothing either.
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(page->size(), 0u);

    // No more status broadcasts to it; the shell snapshot is gone.
    send(page, R"({"t":"shell","status":"away"})");
    EXPECT_EQ(tab->size(), 4u);
    send(page, R"({"t":"subscribe"})");
    EXPECT_EQ(page->last(), J(R"({"t":"shell","status":"away","badges":null,"ringing":null})"));
    rec.take();
  }
}

// ---- pairing -----------------------------------------------------------------------------

namespace {

// A valid code is 48 lowercase hex characters. The last one is free to vary, and the claim
// functions below use it to tell which pairing is asking.
const std::string kCode = std::string(47, 'a') + "0";
// Two sessions of one operator that differ only in the token, as when the same person pairs twice;
// kB is another operator. Tests tell from the stored token whether a session was kept or replaced.
const Session kA1{"tok-A1", "ACME", 42, kGateway, ""};
const Session kA2{"tok-A2", "ACME", 42, kGateway, ""};
const Session kB{"tok-B", "BETA", 7, kGateway, ""};

Msg pairMsg(const std::string& code = kCode, const std::string& base = kGateway) {
  return Msg{{"t", "pair"}, {"code", code}, {"base_url", base}};
}
Msg errorMsg(const std::string& text) {
  return Msg{{"t", "error"}, {"message", text}};
}
// Carries no token, so the answers for kA1 and kA2 are equal. Which of the two sessions the hub
// holds has to be checked through Session() or rec.paired.
Msg pairedMsg(const Session& s) {
  return Msg{{"t", "paired"}, {"uniq", s.Uniq}, {"agent_id", s.AgentID}};
}

}  // namespace

class Pairing : public HubTest {
 protected:
  // The gateway hands out `s` with the page origin `origin` for every code.
  void gatewayGives(Session s, std::string origin = "") {
    // Set on the copy that the claim captures by value, so the constant passed in stays as it is
    // and the function can run after this call has returned.
    s.Origin = std::move(origin);
    rec.claim = [s](const Context&, const std::string&, const std::string&) {
      return Result<Session>(s);
    };
  }
  // Reads with seen(), so the hook lines are still there for a later take(). Only lines of Claim
  // are picked, which lets tests ask whether the gateway was reached at all.
  std::vector<std::string> claims() {
    std::vector<std::string> out;
    for (const auto& c : rec.seen()) {
      if (c.starts_with("Claim(")) out.push_back(c);
    }
    return out;
  }
};

TEST_F(Pairing, RefusedBeforeTheGateway) {
  // The gateway would accept any code, so an attempt that got past the checks would leave a
  // session and a Claim line behind.
  gatewayGives(kA1);
  // The first five rows break the code rule one at a time: a capital letter, one character too
  // few, one too many, a line break as the 48th character, and a letter beyond f. The last two
  // have a valid code and a base that is not on the allowed list.
  struct Case {
    std::string code, base;
    const char* want;
  } cases[] = {
      {std::string(47, 'a') + "B", kGateway, "Geçersiz eşleşme kodu"},
      {std::string(47, 'a'), kGateway, "Geçersiz eşleşme kodu"},
      {std::string(49, 'a'), kGateway, "Geçersiz eşleşme kodu"},
      {std::string(47, 'a') + "\n", kGateway, "Geçersiz eşleşme kodu"},
      {std::string(47, 'a') + "g", kGateway, "Geçersiz eşleşme kodu"},
      {kCode, "https://evil.example.com/chat-gateway", "Bu sunucu uygulamada tanımlı değil"},
      {kCode, "", "Bu sunucu uygulamada tanımlı değil"},
  };
  testkit::LogCapture log;
  for (const auto& c : cases) {
    send(tab, pairMsg(c.code, c.base));
    EXPECT_EQ(tab->last(), errorMsg(c.want)) << c.code << " " << c.base;
  }
  // A code that is not text is treated as an invalid one. The base is missing too, and the answer
  // shows that the code is checked first.
  send(tab, Msg{{"t", "pair"}, {"code", 5}});
  EXPECT_EQ(tab->last(), errorMsg("Geçersiz eşleşme kodu"));
  EXPECT_TRUE(claims().empty());
  EXPECT_FALSE(hub->Session());
  EXPECT_TRUE(
      log.contains("eşleşme reddedildi: Bu sunucu uygulamada tanımlı değil "
                   "(sayfa=https://crm.example.com gateway=https://evil.example.com/"
                   "chat-gateway)"));

  // Without the allow hook every gateway is refused.
  Hooks h = rec.hooks();
  h.AllowedGateway = nullptr;
  // Rebuilding gives a new tab as well, so last() below cannot be an answer from the table above.
  build(h);
  send(tab, pairMsg());
  EXPECT_EQ(tab->last(), errorMsg("Bu sunucu uygulamada tanımlı değil"));
  EXPECT_TRUE(claims().empty());
}

// A page that sends pairing attempts without end: every one is answered, but the log takes
// only the first ten of a connection one by one, says so once, and counts the rest when the
// connection ends; each connection has its own count.
TEST_F(Pairing, RefusalsOfOneConnectionAreLoggedTenThenCounted) {
  testkit::LogCapture log;
  // Counts by the beginning of a line, because the rest varies with the reason and the page. Lines
  // that must match to the end are given in full.
  auto lines = [&](const std::string& start) {
    const auto all = log.lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
  };
  // Answers go on for the whole thousand although the log stops at ten: only the writing is
  // limited, so the page is told about each refusal.
  for (int i = 0; i < 1000; ++i) {
    send(stranger, pairMsg("kısa"));
    ASSERT_EQ(stranger->last(), errorMsg("Geçersiz eşleşme kodu")) << i;
  }
  EXPECT_EQ(lines("eşleşme reddedildi: "), 10);
  EXPECT_EQ(lines("bu bağlantının sonraki eşleşme retleri tek tek günlüğe yazılmayacak "
                  "(sayfa=https://elsewhere.example.org)"),
            1);
  send(tab, pairMsg("kısa"));
  EXPECT_EQ(tab->last(), errorMsg("Geçersiz eşleşme kodu"));
  // Ten from the stranger and one from the tab. With a count shared by the whole hub the tab's
  // refusal would be missing here.
  EXPECT_EQ(lines("eşleşme reddedildi: "), 11);

  hub->Disconnect(stranger);
  hub->Disconnect(tab);
  EXPECT_TRUE(
      log.contains("bağlantının günlüğe tek tek yazılmayan 990 eşleşme reddi daha vardı "
                   "(sayfa=https://elsewhere.example.org)"));
  // One line for two closed connections: the tab had a single refusal, already logged, so nothing
  // is left to count. The stranger's line gives 1000 - 10 = 990.
  EXPECT_EQ(lines("bağlantının günlüğe tek tek yazılmayan "), 1);
  EXPECT_TRUE(claims().empty());
}

// A failed claim comes after the local checks, so the gateway was asked once. Its reason is added
// to the hub's own text, and no session is left behind.
TEST_F(Pairing, ClaimFailureIsShownToThePage) {
  rec.claim = [](const Context&, const std::string&, const std::string&) {
    return Result<Session>(fail("eksik oturum bilgisi"));
  };
  send(tab, pairMsg());
  EXPECT_EQ(tab->last(), errorMsg("Eşleşme yapılamadı: eksik oturum bilgisi"));
  EXPECT_EQ(claims(), std::vector<std::string>{"Claim(" + kGateway + ")"});
  EXPECT_FALSE(hub->Session());
}

TEST_F(Pairing, CodeMustBelongToThePage) {
  struct Case {
    const char* name;
    bool known;
    const char* pageOrigin;
    const char* codeOrigin;
    bool pairs;
  } cases[] = {
      {"recognised, unbound code", true, "https://crm.example.com", "", true},
      {"unrecognised, unbound code", false, "https://crm.example.org", "", false},
      {"unrecognised, its own origin", false, "https://crm.example.org",
       " HTTPS://CRM.Example.org// ", true},
      {"recognised, another origin", true, "https://crm.example.com", "https://crm.example.org",
       false},
      {"unrecognised, another origin", false, "https://crm.example.org",
       "https://crm.example.org:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(rec.hooks());
    rec.paired.clear();
    gatewayGives(kA1, c.codeOrigin);
    auto conn = connect(c.pageOrigin, c.known);
    rec.take();
    send(conn, pairMsg());
    // The origin comes with the gateway's answer, so this refusal happens after the claim and has
    // to leave no session.
    if (!c.pairs) {
      EXPECT_EQ(conn->last(), errorMsg("Eşleşme kodu bu sayfaya ait değil"));
      EXPECT_FALSE(hub->Session());
      continue;
    }
    EXPECT_EQ(conn->last(), pairedMsg(kA1));
    std::vector<std::string> want{"Claim(" + kGateway + ")"};
    // The origin is learned only when the page was not recognised before, and ahead of OnPaired;
    // the list comparison fixes that order.
    if (!c.known) want.push_back(std::string("OnLearnOrigin(") + c.pageOrigin + ")");
    want.push_back("OnPaired(ACME,42)");
    EXPECT_EQ(rec.take(), want);
    // The stored session has the claimed gateway and no origin.
    EXPECT_EQ(hub->Session(), kA1);
    ASSERT_EQ(rec.paired.size(), 1u);
    EXPECT_EQ(rec.paired[0], kA1);
    // Now recognised: it may do what tabs do.
    send(conn, R"({"t":"focus"})");
    EXPECT_EQ(rec.take(), std::vector<std::string>{"OnFocus()"});
  }
}

TEST_F(Pairing, Outcomes) {
  // The session the hub holds when the tab starts to pair.
  enum class Cur { none, A, B };
  enum class Race { none, logout, pairA, pairB };  // what completes while the claim waits
  // The tab's own claim ends with kA2 in all rows; cur, inCall, loaded and race decide what
  // becomes of it. Another operator is replaced unless a call is on. The same operator keeps kA1
  // when the panel is loaded, without OnPaired, and changes to kA2 when it is not. A logout or
  // another operator's pairing that completes meanwhile wins over this claim. If the newer pairing
  // is for the same operator, its kA1 stays even with no panel loaded, and the tab is still told
  // that it is paired.
  struct Case {
    const char* name;
    Cur cur;
    bool inCall;
    bool loaded;
    Race race;
    const char* error;                  // nullptr: "paired"
    std::optional<Session> after;       // the hub's session afterwards
    std::vector<std::string> onPaired;  // tokens given to OnPaired, the racing pairing's first
    bool othersCutOff;
  } cases[] = {
      {"none", Cur::none, true, true, Race::none, nullptr, kA2, {"tok-A2"}, false},
      {"none, logout first",
       Cur::none,
       false,
       true,
       Race::logout,
       "Daha yeni bir eşleşme yapıldı",
       std::nullopt,
       {},
       false},
      {"other operator", Cur::B, false, true, Race::none, nullptr, kA2, {"tok-A2"}, true},
      {"other operator in a call",
       Cur::B,
       true,
       true,
       Race::none,
       "Uygulamada başka bir operatörün görüşmesi sürüyor",
       kB,
       {},
       false},
      {"other operator, newer pairing",
       Cur::B,
       false,
       true,
       Race::pairB,
       "Daha yeni bir eşleşme yapıldı",
       kB,
       {},
       false},
      {"same operator, panel loaded", Cur::A, true, true, Race::none, nullptr, kA1, {}, false},
      {"same operator, panel not loaded",
       Cur::A,
       false,
       false,
       Race::none,
       nullptr,
       kA2,
       {"tok-A2"},
       false},
      {"same operator, newer pairing",
       Cur::none,
       false,
       false,
       Race::pairA,
       nullptr,
       kA1,
       {"tok-A1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(rec.hooks());
    rec.paired.clear();
    rec.pageLoaded = c.loaded;
    if (c.cur == Cur::A) hub->SetSession(kA1);
    if (c.cur == Cur::B) hub->SetSession(kB);
    // The page reports the call, since that is where the hub knows it from. The message also
    // stores a snapshot, which the take-over rows need in order to show that it is dropped.
    send(page, Msg{{"t", "shell"}, {"status", "online"}, {"in_call", c.inCall}});
    auto other = connect("https://crm.example.com", true);
    // A connection of its own for the racing pairing, so that its answer does not mix with the one
    // checked on tab.
    auto racer = connect("https://crm.example.com", true);
    for (auto* conn : {&page, &tab, &other})
      (*conn)->clear();

    // Runs inside the tab's pairing. For a racing row it sends a second pairing from here, which
    // calls this same function again; the other code makes that inner call return at once, so it
    // completes before the outer one gets its answer. A final 1 stands for kA1 and 2 for kB.
    rec.claim = [&](const Context&, const std::string&, const std::string& code) {
      if (code != kCode) return Result<Session>(code.back() == '1' ? kA1 : kB);
      // Something completes while this claim waits; the hub's lock is free meanwhile.
      if (c.race == Race::logout) hub->Unpair(false);
      if (c.race == Race::pairA) send(racer, pairMsg(std::string(47, 'b') + "1"));
      if (c.race == Race::pairB) send(racer, pairMsg(std::string(47, 'b') + "2"));
      return Result<Session>(kA2);
    };
    send(tab, pairMsg());

    // pairedMsg(kA2) also fits the rows that keep kA1, because the answer names the operator and
    // not the token.
    EXPECT_EQ(tab->last(), c.error ? errorMsg(c.error) : pairedMsg(kA2));
    EXPECT_EQ(hub->Session(), c.after);
    std::vector<std::string> tokens;
    for (const auto& s : rec.paired)
      tokens.push_back(s.Token);
    EXPECT_EQ(tokens, c.onPaired);
    const Msg unpaired = J(R"({"t":"unpaired","repair":false})");
    if (c.othersCutOff) {
      EXPECT_EQ(other->msgs(), std::vector<Msg>{unpaired});
      // Being cut off lasts: a later request gets the notice again instead of the status.
      send(other, R"({"t":"subscribe"})");
      EXPECT_EQ(other->last(), unpaired);
      // The old operator's snapshot is gone; the new operator's tab is not cut off.
      const auto before = tab->size();
      // The size is compared because silence is the expected result: the tab is now recognised for
      // the new operator, but there is no snapshot to give it.
      send(tab, R"({"t":"subscribe"})");
      EXPECT_EQ(tab->size(), before);
    } else if (c.race != Race::logout) {
      // The logout row is skipped, as Unpair itself sends the notice to the recognised tabs. In
      // the other rows nobody but the pairing tab may hear of it.
      EXPECT_EQ(other->size(), 0u);
      EXPECT_EQ(page->size(), 0u);
    }
    rec.take();
  }
}

TEST_F(Pairing, LaterStartedClaimWinsWhateverTheAnswerOrder) {
  for (bool laterAnswersFirst : {true, false}) {
    SCOPED_TRACE(laterAnswersFirst);
    build(rec.hooks());
    auto t1 = tab;
    auto t2 = connect("https://crm.example.com", true);
    // entered tells the test that a claim has begun, release lets it answer. Waiting for entered1
    // before the second thread starts fixes the order of starting, whichever answer is let through
    // first.
    std::latch entered1(1), entered2(1), release1(1), release2(1);
    rec.claim = [&](const Context&, const std::string&, const std::string& code) {
      if (code.back() == '1') {
        entered1.count_down();
        release1.wait();
        return Result<Session>(kA1);
      }
      entered2.count_down();
      release2.wait();
      return Result<Session>(kB);
    };
    std::jthread first([&] { send(t1, pairMsg(std::string(47, 'c') + "1")); });
    entered1.wait();
    std::jthread second([&] { send(t2, pairMsg(std::string(47, 'c') + "2")); });
    entered2.wait();
    // With the later answer first, the earlier claim finds a newer pairing and is refused. The
    // other way round it succeeds for a moment, then its tab is cut off when kB takes over. Both
    // orders end with the same session.
    if (laterAnswersFirst) {
      release2.count_down();
      second.join();
      release1.count_down();
      first.join();
      EXPECT_EQ(t1->last(), errorMsg("Daha yeni bir eşleşme yapıldı"));
    } else {
      release1.count_down();
      first.join();
      release2.count_down();
      second.join();
      // The first pairing completed, then the later one took over.
      EXPECT_EQ(t1->msgs().back(), J(R"({"t":"unpaired","repair":false})"));
    }
    EXPECT_EQ(t2->last(), pairedMsg(kB));
    EXPECT_EQ(hub->Session(), kB);
  }
}

TEST_F(Pairing, LogoutDuringAClaim) {
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    build(rec.hooks());
    // Holds the claim open until Unpair has returned, so the logout surely falls between the start
    // of the pairing and its answer.
    std::latch entered(1), release(1);
    rec.claim = [&](const Context&, const std::string&, const std::string&) {
      entered.count_down();
      release.wait();
      return Result<Session>(kA1);
    };
    std::jthread pairing([&] { send(tab, pairMsg()); });
    entered.wait();
    hub->Unpair(repair);
    release.count_down();
    pairing.join();
    if (!repair) {
      // After a logout by choice the waiting claim must not bring a session back.
      EXPECT_EQ(tab->last(), errorMsg("Daha yeni bir eşleşme yapıldı"));
      EXPECT_FALSE(hub->Session());
    } else {
      // A session the server dropped may be replaced by a pairing already under way.
      EXPECT_EQ(tab->last(), pairedMsg(kA1));
      EXPECT_EQ(hub->Session(), kA1);
      // A tab still cut off would now get the unpaired notice, and last() would change. Staying at
      // the paired answer shows that pairing lifted it.
      send(tab, R"({"t":"focus"})");  // no longer cut off
      EXPECT_EQ(tab->last(), pairedMsg(kA1));
    }
  }
}

TEST_F(Pairing, ClaimDeadlineAndCancellation) {
  // The claim gets the connection's context with the deadline added.
  std::optional<Context::Clock::duration> left;
  rec.claim = [&](const Context& ctx, const std::string&, const std::string&) {
    // Without a deadline this falls back to the clock's epoch, which gives a large negative rest
    // and fails the checks below instead of throwing inside the claim.
    left = ctx.deadline().value_or(Context::Clock::time_point()) - Context::Clock::now();
    return Result<Session>(fail("x"));
  };
  send(tab, pairMsg());
  ASSERT_TRUE(left);
  // The standard limit is ten seconds. The lower bound leaves one second for the way from Handle
  // to the claim.
  EXPECT_GT(*left, 9s);
  EXPECT_LE(*left, 10s);

  // A gateway that does not answer in time.
  hub->setClaimTimeout(150ms);
  rec.claim = [](const Context& ctx, const std::string&, const std::string&) {
    // Waits far longer than the 150 ms limit, so the deadline is what ends it, and ctx.err() then
    // supplies the reason shown to the page.
    ctx.waitFor(60s);
    return Result<Session>(fail(ctx.err()));
  };
  send(tab, pairMsg());
  EXPECT_EQ(tab->last(), errorMsg("Eşleşme yapılamadı: süre doldu"));

  // The connection ends while the claim waits.
  hub->setClaimTimeout(60s);
  // Removes the Claim lines of the two attempts above. Otherwise waitFor would match one of them
  // and the cancel could come before this claim had begun.
  rec.take();
  CancelSource conn;
  std::jthread pairing([&] { hub->Handle(conn.context(), tab, pairMsg()); });
  ASSERT_TRUE(rec.waitFor("Claim(" + kGateway + ")"));
  conn.cancel();
  // Joined before reading, because the answer is sent from that thread.
  pairing.join();
  EXPECT_EQ(tab->last(), errorMsg("Eşleşme yapılamadı: iptal edildi"));
  EXPECT_FALSE(hub->Session());
}

TEST_F(Pairing, PairedAnswerLogAndTokenSecrecy) {
  testkit::LogCapture log;
  // The base address in the gateway's answer is not used: the stored session is expected to carry
  // the address the page asked for.
  gatewayGives(Session{"gizli-token-123", "ACME", 42, "https://ignored.example.com", ""});
  send(tab, pairMsg());
  const Msg paired = tab->last();
  EXPECT_EQ(paired, J(R"({"t":"paired","uniq":"ACME","agent_id":42})"));
  EXPECT_TRUE(paired.at("agent_id").is_int64());
  // The dumped text is checked as well, so the number has to appear as plain digits for the page,
  // not in a floating-point form.
  EXPECT_NE(testkit::dump(paired).find("\"agent_id\":42"), std::string::npos);
  EXPECT_EQ(hub->Session()->BaseURL, kGateway);

  // With the panel loaded and the same operator, the first session stays. The log has a separate
  // wording for that case, so both lines are looked for.
  rec.pageLoaded = true;
  auto second = connect("https://crm.example.com", true);
  send(second, pairMsg());  // same operator again: the panel keeps its session
  EXPECT_EQ(second->last(), paired);
  EXPECT_EQ(hub->Session()->Token, "gizli-token-123");

  EXPECT_TRUE(
      log.contains("eşleşti: firma=ACME operatör=42 sayfa=https://crm.example.com "
                   "gateway=" +
                   kGateway));
  EXPECT_TRUE(
      log.contains("eşleşti (aynı operatör, panelin oturumu korundu): firma=ACME "
                   "operatör=42 sayfa=https://crm.example.com gateway=" +
                   kGateway));
  // The secret must not appear in any captured log line, nor in a message recorded by one of the
  // five connections. Only its beginning is searched for, so a shortened token would be found too.
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("gizli-token"), std::string::npos);
  for (auto* c : {&page, &tab, &stranger, &popup, &second}) {
    for (const auto& m : (*c)->msgs())
      EXPECT_EQ(testkit::dump(m).find("gizli-token"), std::string::npos);
  }
}

// ---- concurrency -------------------------------------------------------------------------

namespace {

// A connection that, on every message it is sent, checks from another thread that the hub's
// state can be read meanwhile: a send made under the hub's lock would leave that reader
// waiting.
class ProbingConn : public RecConn {
 public:
  explicit ProbingConn(std::function<void()> probe) : probe_(std::move(probe)) {}
  // Probes on the sending thread before recording, so the check takes place while the hub is still
  // inside its call to Send.
  void Send(const Msg& m) override {
    probe_();
    RecConn::Send(m);
  }

 private:
  std::function<void()> probe_;
};

}  // namespace

TEST(HubLock, IsFreeWhileHooksRunAndMessagesGoOut) {
  std::unique_ptr<Hub> hub;
  std::mutex mu;
  std::vector<std::string> blocked;
  int probes = 0;
  // Asks from a second thread for a value that needs the hub's state, while the calling thread is
  // still inside a hook or a Send. If the answer does not come within ten seconds, the place is
  // noted in blocked. The calling thread could not test this itself without the risk of waiting on
  // its own lock.
  auto probe = [&](const std::string& where) {
    // Detached, so that a reader stuck behind a held lock cannot hold up the probe itself.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([&hub, done] {
      (void)hub->InCall();
      done->set_value();
    }).detach();
    const bool free = finished.wait_for(10s) == std::future_status::ready;
    std::lock_guard lock(mu);
    ++probes;
    if (!free) blocked.push_back(where);
  };
  Recorder rec;
  Hooks h = rec.hooks();
  h.OnPaired = [&](const Session&) { probe("OnPaired"); };
  h.OnLearnOrigin = [&](const std::string&) { probe("OnLearnOrigin"); };
  h.OnFocus = [&](const std::string&) { probe("OnFocus"); };
  h.OnShell = [&](std::int64_t, bool) { probe("OnShell"); };
  h.OnBadges = [&](std::int64_t, bool, std::int64_t) { probe("OnBadges"); };
  h.OnCallState = [&](std::int64_t, std::int64_t) { probe("OnCallState"); };
  h.OnPopupSize = [&](std::int64_t, std::int64_t) { probe("OnPopupSize"); };
  h.PageLoaded = [&] {
    probe("PageLoaded");
    return true;
  };
  h.AllowedGateway = [&](const std::string&) {
    probe("AllowedGateway");
    return true;
  };
  h.Claim = [&](const Context&, const std::string&, const std::string&) {
    probe("Claim");
    // The origin equals that of the connections, because the stranger that pairs below is
    // unrecognised and needs a code bound to its page.
    return Result<Session>(Session{"tok", "ACME", 42, "", "https://crm.example.com"});
  };
  // The hub has to be in place before the first connection is made: the greeting already goes
  // through Send, whose probe calls into it.
  hub = NewHub(kKey, h);
  auto conn = [&](const std::string& name, bool known) {
    auto c = std::make_shared<ProbingConn>([&, name] { probe("Send to " + name); });
    hub->ConnectFrom(c, "https://crm.example.com", known);
    return c;
  };
  auto page = conn("page", false), tab = conn("tab", true), other = conn("other", true);
  auto stranger = conn("stranger", false), popup = conn("popup", false);
  auto send = [&](const std::shared_ptr<ProbingConn>& c, Msg m) { hub->Handle(Context(), c, m); };
  // The order lets messages go out from stored state as well: the call state is there before the
  // call window announces itself, and the snapshot before the tab subscribes. Later a session of
  // another operator is set, so that the pairing takes over and cuts tabs off.
  send(page, {{"t", "page"}, {"key", kKey}});
  send(page, {{"t", "call_state"}, {"ringing", 1}});
  send(popup, {{"t", "popup"}, {"key", kKey}});
  send(page, {{"t", "shell"}, {"ringing", 1}});
  send(tab, {{"t", "subscribe"}});
  send(tab, {{"t", "focus"}});
  send(popup, {{"t", "call_cmd"}, {"action", "open"}});
  send(popup, {{"t", "popup_size"}, {"h", 300}});
  hub->SetSession(Session{"old", "BETA", 7, "", ""});
  send(stranger, {{"t", "pair"}, {"code", kCode}, {"base_url", kGateway}});  // takes over
  send(other, {{"t", "focus"}});                                             // cut off: answered
  hub->SendPage({{"t", "open_view"}, {"view", "audio"}});
  // Confirms that the pairing went through; had it been refused, the sends and hooks of a
  // take-over would not have been probed.
  EXPECT_EQ(stranger->last(), J(R"({"t":"paired","uniq":"ACME","agent_id":42})"));
  hub->Unpair(false);

  EXPECT_EQ(blocked, std::vector<std::string>{});
  // An empty blocked list would also result if nothing had been probed, so a minimum number of
  // probes is required.
  EXPECT_GE(probes, 25);
}

TEST_F(HubTest, BlockingClaimDoesNotHoldUpOtherConnections) {
  std::latch entered(1), release(1);
  rec.claim = [&](const Context&, const std::string&, const std::string&) {
    entered.count_down();
    release.wait();
    return Result<Session>(kA1);
  };
  // A separate tab does the waiting, which leaves tab free to show that other recognised
  // connections are served meanwhile.
  auto pairing_tab = connect("https://crm.example.com", true);
  std::jthread pairing([&] { send(pairing_tab, pairMsg()); });
  entered.wait();

  // While the claim waits, other connections and the shell get through.
  send(tab, R"({"t":"focus","view":"phone"})");
  // Reports a call while the claim waits. The pairing still succeeds at the end, since there is no
  // session of another operator to protect.
  send(page, R"({"t":"shell","status":"online","in_call":true})");
  send(popup, R"({"t":"call_cmd","action":"answer","id":"c1"})");
  EXPECT_TRUE(hub->InCall());
  EXPECT_FALSE(hub->Session());
  // The exact list shows that both requests passed before the claim was released, in the order
  // they were sent.
  EXPECT_EQ(page->msgs(), Js({R"({"t":"focus","view":"phone"})",
                              R"({"t":"call_cmd","action":"answer","id":"c1"})"}));
  EXPECT_EQ(tab->last(), J(R"({"t":"shell","status":"online","badges":null,"ringing":null})"));

  release.count_down();
  pairing.join();
  EXPECT_EQ(pairing_tab->last(), pairedMsg(kA1));
}

TEST_F(HubTest, ManyConnectionsAtOnceKeepEachConnectionsOrder) {
  // kAsks equals the number of requests one tab may make at once. With a higher value some could
  // be dropped, depending on timing, and the count at the end would no longer be exact.
  constexpr int kPopups = 6, kTabs = 4, kEach = 300, kAsks = 20;
  std::vector<std::shared_ptr<RecConn>> popups, tabs;
  for (int i = 0; i < kPopups; ++i) {
    popups.push_back(connect("dovrel://localhost", false));
    send(popups.back(), R"({"t":"popup","key":")" + kKey + R"("})");
  }
  for (int i = 0; i < kTabs; ++i)
    tabs.push_back(connect("https://crm.example.com", true));
  for (auto& c : popups)
    c->clear();
  for (auto& c : tabs)
    c->clear();
  page->clear();

  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  // Call windows send numbered commands to the page.
  for (int i = 0; i < kPopups; ++i) {
    // i is captured by value because the loop variable changes while the thread runs; the rest is
    // shared by reference and outlives the threads.
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        send(popups[i],
             Msg{{"t", "call_cmd"}, {"action", "hangup"}, {"id", fmt::format("{}-{}", i, n)}});
      }
    });
  }
  // Tabs ask for the panel (as often as one tab may at once), then send what a tab is refused.
  for (int i = 0; i < kTabs; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        // After its twenty requests a tab sends hide, which is ignored from a tab and brings no
        // answer. It adds load on the hub without changing what tab or page should receive.
        send(tabs[i], n >= kAsks   ? R"({"t":"hide"})"
                      : n % 2 == 0 ? R"({"t":"focus"})"
                                   : R"({"t":"open_chat","name":"x"})");
      }
    });
  }
  // The page reports numbered status and call states.
  threads.emplace_back([&] {
    for (int n = 0; n < kEach; ++n) {
      // The counter travels in a field that is passed on: as a number in status, and below as text
      // in error, which has to be text to survive the cleaning.
      send(page, Msg{{"t", "shell"}, {"status", n}, {"in_call", n % 2 == 0}});
      send(page, Msg{{"t", "call_state"}, {"error", std::to_string(n)}});
    }
  });
  // Connections come and go, and the shell reads and writes the session.
  threads.emplace_back([&] {
    // Runs until the others are done, so connections join, take the call-window role and leave
    // throughout the run. The session is rewritten and read at the same time, without the fixed
    // connections getting a message for it.
    while (!stop) {
      auto c = connect("https://crm.example.com", true);
      send(c, R"({"t":"popup","key":")" + kKey + R"("})");
      hub->SetSession(kA1);
      (void)hub->Session();
      (void)hub->InCall();
      hub->Disconnect(c);
    }
  });
  // Leaves out the last thread, the one that loops until stop is set; joining it here would wait
  // for ever.
  for (std::size_t i = 0; i + 1 < threads.size(); ++i)
    threads[i].join();
  stop = true;
  threads.back().join();

  // Every command of each call window reached the page, in the order sent, and so did
  // every request of the tabs.
  std::vector<int> next(kPopups, 0);
  int fromTabs = 0;
  for (const auto& m : page->msgs()) {
    if (m.at("t") != "call_cmd") {
      ++fromTabs;
      continue;
    }
    const auto id = testkit::text(m, "id");
    const int who = std::stoi(id.substr(0, id.find('-')));
    EXPECT_EQ(id, fmt::format("{}-{}", who, next[who]));
    ++next[who];
  }
  EXPECT_EQ(next, std::vector<int>(kPopups, kEach));
  // 4 tabs with 20 requests each give 80, so none was lost and none of the ignored messages got
  // through.
  EXPECT_EQ(fromTabs, kTabs * kAsks);
  // Every call window saw every call state, and every tab every status snapshot, in order.
  auto numbered = [](const RecConn& c, const char* type, const char* key) {
    std::vector<int> got;
    for (const auto& m : c.msgs()) {
      if (m.at("t") != type) continue;
      const Msg& v = m.at(key);
      got.push_back(v.is_string() ? std::stoi(testkit::text(v))
                                  : static_cast<int>(v.to_number<std::int64_t>()));
    }
    return got;
  };
  std::vector<int> all(kEach);
  std::iota(all.begin(), all.end(), 0);
  for (const auto& c : popups)
    EXPECT_EQ(numbered(*c, "call_state", "error"), all);
  for (const auto& c : tabs) {
    EXPECT_EQ(numbered(*c, "shell", "status"), all);
    // Exactly one message per snapshot: the coming and going connections and the repeated
    // SetSession calls have sent these tabs nothing extra.
    EXPECT_EQ(c->size(), static_cast<std::size_t>(kEach));
  }
}
