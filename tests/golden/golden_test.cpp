// Every settings file and every message the program writes, byte for byte, against the files
// in data/; and what the readers make of unusual documents. A difference in a single byte
// (spacing, key order, an escape, a number's form) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/hub.hpp"
#include "bridge/hub_fixture.hpp"
#include "config/config.hpp"
#include "dist/manifest.hpp"
#include "dist/release.hpp"
#include "gateway/client.hpp"
#include "session/store.hpp"
#include "support/doubles.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;
using bridge::Msg;

// Turns what the program writes, and what its readers make of odd input, into text and compares
// that text with stored files through golden(). Settings files are compared as they stand on disk,
// apart from the temporary folder's path. The other tests gather lines in one string, with shown()
// making the bytes printable, and compare it once at the end. Conversations run through a hub
// whose connections are FrameConn objects that keep the encoded frames. The order of a table or
// script is part of the expected text, so adding or moving an entry changes the golden file.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The golden file `name` must hold exactly `got`.
void golden(const std::string& name, const std::string& got) {
  const fs::path path = fs::path(DOVREL_GOLDEN_DIR) / name;
  // With the variable set to exactly "1" the file is overwritten and nothing is compared, so a run
  // in this mode says nothing about whether the output is right. The changed files in the data
  // folder have to be read before they are kept.
  if (const char* w = std::getenv("DOVREL_GOLDEN_WRITE"); w && std::string(w) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  // Leaves only golden(), not the calling test, so one absent file does not stop the comparison of
  // those that follow.
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(readBytes(path), got) << "golden file " << name;
}

// Bytes as ASCII: printable ASCII as it is (and the backslash doubled), every other byte as \xHH.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // char may be signed. Without the cast a byte such as 0xC5 would be negative and the shift
    // below would index outside kHex. With it, 0xC5 gives kHex[12] and kHex[5], shown as \xC5.
    const auto c = static_cast<unsigned char>(ch);
    // Doubling keeps the text unambiguous: the byte 1 is shown as \x01, while a backslash followed
    // by the letters x01 is shown as \\x01.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Uses the bridge's own encoder, so the reader test below also records how a value that was read
// is written again.
std::string frameText(const Msg& m) {
  return *bridge::encode(m);
}

// ---- settings files ------------------------------------------------------------------------

TEST(Golden, SettingsFiles) {
  testkit::TempDir tmp;
  const fs::path dir = tmp / "Dovrel";
  fs::create_directories(dir);

  // The first start's config.json, from the built-in defaults.
  ASSERT_TRUE(config::Load(dir, tmp / "no-system.json"));
  // The settings folder is the test's own: it stands as DIR in the golden files.
  const auto inFolder = [&](std::string text) {
    const std::string path = tmp.path().string();
    // The path replaced is that of tmp, not of dir, so the folder name stays in the text: with tmp
    // at /tmp/q, /tmp/q/Dovrel/x becomes DIR/Dovrel/x. Without this the golden file would hold a
    // path that changes from run to run.
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path))
      text.replace(at, path.size(), "DIR");
    return text;
  };
  golden("config.json", inFolder(readBytes(dir / "config.json")));

  // ... and from a machine-wide default with texts that need escapes and non-ASCII letters.
  const fs::path home2 = tmp / "Dovrel2";
  // A second, empty folder makes this a first start again, with no config.json from the load above
  // in it.
  fs::create_directories(home2);
  {
    std::ofstream(tmp / "system.json", std::ios::binary)
        << "{\"allowed_origins\": [\"crm.örnek.com.tr\", \"a\\\"b\\\\c/d\", \"\\u0001\\t\\u007f\", "
           "\"\\ud83d\\ude00 \xE2\x82\xAC\"], \"gateways\": "
           "[\"https://crm.xn--rnek-4qa.com.tr/gw?q=ş\"], "
           "\"local_host\": \"local.örnek\", \"cert_file\": \"\", \"LISTEN\": \"127.0.0.1:9000\"}";
  }
  const auto fromSystem = config::Load(home2, tmp / "system.json");
  ASSERT_TRUE(fromSystem) << fromSystem.error().text();
  golden("config-system.json", inFolder(readBytes(home2 / "config.json")));

  config::Config c = config::defaults(dir);
  config::Managed m{"local.örnek.com", 9443, "off", {"a.example.com", "ş\"\\"}, {"https://g/x"}};
  ASSERT_TRUE(c.SaveManaged(m));
  golden("managed.json", readBytes(dir / "managed.json"));
  // managed.json and prefs.json are both saved twice under the same name, so the golden comparison
  // has to come between the two saves.
  ASSERT_TRUE(c.SaveManaged(config::Managed{}));
  golden("managed-empty.json", readBytes(dir / "managed.json"));

  ASSERT_TRUE(c.SavePrefs(config::Prefs{true, "dark"}));
  golden("prefs-theme.json", readBytes(dir / "prefs.json"));
  ASSERT_TRUE(c.SavePrefs(config::Prefs{false, ""}));
  golden("prefs.json", readBytes(dir / "prefs.json"));

  // Capitals, a port and a path in one address and a plain host in the other: the golden file
  // fixes the form in which such addresses are stored, and their order.
  ASSERT_TRUE(c.AddLearned("https://CRM.Example.com:8443/path"));
  ASSERT_TRUE(c.AddLearned("http://Ikinci.Example.ORG"));
  golden("learned-origins.json", readBytes(dir / "learned-origins.json"));
}

// The secret of the saved session, as the credential store is given it.
using testkit::MemoryStore;

TEST(Golden, StoredRecordsAndRequests) {
  std::string out;
  MemoryStore store;
  // The second session holds quotes, a backslash, a line break and non-ASCII letters. Its agent id
  // is the smallest 64-bit integer, written as a subtraction because 9223372036854775808 alone
  // does not fit a signed 64-bit literal.
  for (const auto& s :
       {session::Session{"tok", "ACME", 42, "https://gw.example.com/chat-gateway", ""},
        session::Session{"t\"o\\k/\n", "ŞİRKET", -9223372036854775807 - 1,
                         "https://gw.örnek.com.tr", "https://crm.example.com"}}) {
    ASSERT_TRUE(session::Save(s, store));
    // The same store takes both sessions, so its secret is noted before the next Save replaces it.
    out += "session " + shown(store.secret.value()) + "\n";
  }
  dist::Release r{"1.2.3",
                  "https://dl.example.com/Dovrel-1.2.3",
                  std::string(64, 'a'),
                  12345678,
                  "c2lnbmF0dXJl",
                  "Yenilikler: ş\n\"alıntı\"",
                  "linux"};
  out += "release " + shown(jsonutil::compact(dist::toJson(r))) + "\n";
  out += "release-pretty " + shown(jsonutil::pretty(dist::toJson(r))) + "\n";
  // The same release with two texts emptied, so that the lines "release" and "release-bare" show
  // what an empty Notes and Platform change in the output.
  r.Notes.clear();
  r.Platform.clear();
  out += "release-bare " + shown(jsonutil::compact(dist::toJson(r))) + "\n";
  out += "manifest " + shown(dist::manifestRequest("tok", "ACME", true, "1.2.3")) + "\n";
  out += "manifest " + shown(dist::manifestRequest("t\"ş", "", false, "")) + "\n";

  // What the gateway is sent.
  testkit::HttpServer server([](const testkit::HttpRequest& req) {
    testkit::HttpReply reply;
    reply.body =
        req.target.ends_with("/claim")
            ? R"({"status":"success","data":{"token":"tok","uniq_code":"ACME","agent_id":42}})"
            : R"({"status":"success","data":{"code":"kod"}})";
    return reply;
  });
  const std::string base = server.url() + "/chat-gateway";
  // The handler picks its answer by the end of the target, because Claim needs a session in data
  // and PageCode a code. The quotes and the backslash in the arguments show how they are escaped
  // in the request.
  ASSERT_TRUE(gateway::Claim(Context(), base, "kod-\"ş\"-1"));
  ASSERT_TRUE(gateway::PageCode(Context(), session::Session{"t\\k", "ACME", 1, base, ""}));
  // Keeps only the last part of the target and the body, so "/chat-gateway/embed/desktop/claim" is
  // listed as "claim". The server's address, whose port can differ between runs, stays out of the
  // text.
  for (const auto& req : server.requests())
    out += req.target.substr(req.target.rfind('/') + 1) + " " + shown(req.body) + "\n";
  golden("records.txt", out);
}

// ---- messages ------------------------------------------------------------------------------

// Records the bytes of every frame it is sent.
class FrameConn : public bridge::Conn {
 public:
  void Send(const Msg& m) override { add(frameText(m)); }
  // Stores the frame as it was handed over instead of encoding the message again, so the record
  // holds the bytes a connection would have been given.
  void SendEncoded(const Msg&, const bridge::Frame& f) override { add(*f); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands out the frames and leaves the list empty in one step under the lock, so a frame is
    // reported once and none added meanwhile is lost.
    return std::exchange(frames_, {});
  }

 private:
  void add(std::string f) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(f));
  }
  // Guards frames_ in add() and take(), so a frame may arrive on another thread than the one that
  // collects.
  std::mutex mu_;
  std::vector<std::string> frames_;
};

// One line of the script: who sends it (or a step of the program's own, after '!').
struct Step {
  const char* who;
  std::string text;
};

TEST(Golden, MessagesOfAConversation) {
  using bridge::testing::kGateway;
  using bridge::testing::kKey;
  bridge::testing::Recorder rec;
  // Stands in for the gateway: a claim succeeds with this fixed session whatever the code, so the
  // conversation needs no server.
  rec.claim = [](const Context&, const std::string&, const std::string&) {
    return Result<session::Session>(
        session::Session{"tok-A1", "ACME", 42, kGateway, "https://crm.example.com"});
  };
  auto hub = bridge::NewHub(kKey, rec.hooks());
  // Sorted by name, which fixes the order in which collect() lists the frames of one step: page,
  // popup, stranger, tab, whatever the order of connecting. An unordered map could change the
  // golden text.
  std::map<std::string, std::shared_ptr<FrameConn>> conns;
  std::string out;
  const auto connect = [&](const std::string& who, const std::string& origin, bool known) {
    conns[who] = std::make_shared<FrameConn>();
    hub->ConnectFrom(conns[who], origin, known);
  };
  const auto collect = [&] {
    for (auto& [who, c] : conns) {
      for (const auto& f : c->take())
        out += "  " + who + " < " + shown(f) + "\n";
    }
  };
  // 48 characters, the last of them a digit; the script also sends "short" as a code to record the
  // answer to a malformed one.
  const std::string code = std::string(47, 'a') + "0";
  connect("page", "https://crm.example.com", true);
  connect("tab", "https://crm.example.com", true);
  connect("stranger", "https://elsewhere.example.org", false);
  connect("popup", "dovrel://localhost", false);
  // Frames sent on connecting, if there are any, are listed before the first step instead of under
  // it.
  collect();
  // The steps share one hub, so what a step causes depends on those before it: page and popup
  // present the key first, and the steps that unpair and disconnect come last. The numbers in the
  // page's messages include the largest uint64, the smallest int64, -0.0 and 3.0, so those that
  // are passed on show the form in which they are written.
  const std::vector<Step> script = {
      {"page", R"({"t":"page","key":")" + kKey + R"("})"},
      {"popup", R"({"t":"popup","key":")" + kKey + R"("})"},
      {"tab", R"({"t":"pair","code":")" + code + R"(","base_url":")" + kGateway + R"("})"},
      {"tab", R"({"t":"pair","code":"short","base_url":")" + kGateway + R"("})"},
      {"page", R"({"t":"caps"})"},
      {"page", R"({"t":"shell","status":"available","badges":{"phone":2,"chat":1},"ringing":1})"},
      {"page",
       R"({"t":"shell","status":"Çevrimiçi \"ş\" \u0001","ringing":true,"badges":[1,2.5]})"},
      {"tab", R"({"t":"subscribe"})"},
      {"page",
       R"({"t":"call_state","calls":[{"id":"c1","name":"Ayşe Yılmaz","number":"+905551112233",)"
       R"("state":"ringing","since":1765700000,"dir":"in","line":"1","extra":{"z":1,"a":[true,null]}},)"
       R"({"id":"c2","state":"active","since":1765699000.5,"muted":true}],"muted":false,"pc":true,)"
       R"("dial":true,"error":"","zeta":"x","alpha":-0.0,"big":1e300,"small":1.5e-7,)"
       R"("whole":3.0,"u":18446744073709551615,"n":-9223372036854775808})"},
      {"popup", R"({"t":"subscribe"})"},
      {"popup", R"({"t":"call_cmd","action":"answer","id":"c1"})"},
      {"popup",
       R"({"t":"call_cmd","action":"dial","number":"*#+1٣２ 2","name":"Ali \"Veli\"","line":"2"})"},
      {"popup", R"({"t":"call_cmd","action":"dtmf","tone":"5","id":"c"})"},
      {"popup", R"({"t":"call_cmd","action":"hold","id":"c2"})"},
      {"popup", R"({"t":"call_cmd","action":"open","id":"c1"})"},
      {"popup",
       R"({"t":"phone_req","what":"team","q":"Çağrılarım ve uzun bir arama metni ki kırk karakteri aşsın"})"},
      {"popup", R"({"t":"phone_req","what":"history","q":3})"},
      {"page",
       R"({"t":"phone_data","what":"team","data":[{"n":1,"name":"Ayşe"},{"n":2.25}],"error":""})"},
      {"page", R"({"t":"phone_data","what":"lines","data":null,"error":"hata: \"yok\""})"},
      {"page",
       R"({"t":"phone_data","what":"history","data":{"nums":[1e300,1.5e-7,-0.0,3.0,1e21,0.1,)"
       R"(18446744073709551615,-9223372036854775808,1e-5,123456789.125,0.000123,-7]},"error":""})"},
      {"popup", R"({"t":"popup_size","w":300.5,"h":400})"},
      {"popup", R"({"t":"popup_pin","on":true})"},
      {"tab", R"({"t":"open_chat","phone":"+90 555","name":"Ayşe","subno":"Ş1"})"},
      {"tab", R"({"t":"focus","view":"phone"})"},
      {"page", R"({"t":"open_view","view":"chats"})"},
      {"page", R"({"t":"notify","id":"m:1","title":"Yeni ileti","body":"Merhaba \"dünya\""})"},
      {"page", R"({"t":"theme","mode":"dark","dark":true})"},
      {"stranger", R"({"t":"pair","code":")" + code + R"("})"},
      {"stranger", R"({"t":"hello"})"},
      {"tab", R"({"t":"bogus","x":[1,{"b":2,"a":1}]})"},
      {"page", R"({"t":"call_state","calls":[],"muted":true,"pc":false,"dial":false})"},
      {"!", "sendpage"},
      {"!", "unpair-repair"},
      {"!", "session"},
      {"!", "unpair"},
      {"!", "disconnect-page"},
  };
  for (const auto& step : script) {
    out += std::string(step.who) + " > " + shown(step.text) + "\n";
    if (std::string_view(step.who) == "!") {
      // These steps call the hub directly instead of sending it a message. A text that matches
      // none of the branches does nothing, yet its line is still written.
      if (step.text == "sendpage") {
        hub->SendPage(
            jsonutil::readDocument(R"({"t":"open_view","view":"x","n":[1,2]})", 100).value());
      } else if (step.text == "unpair-repair") {
        hub->Unpair(true);
      } else if (step.text == "unpair") {
        hub->Unpair(false);
      } else if (step.text == "session") {
        // Follows an Unpair and brings in a session with another token, company and agent without
        // any pair message.
        hub->SetSession(session::Session{"tok-B", "BETA", 7, kGateway, ""});
      } else if (step.text == "disconnect-page") {
        hub->Disconnect(conns["page"]);
        // collect() must not visit this connection again. A later step by "page" would make
        // conns["page"] insert a null pointer and hand that to the hub, so such steps have to
        // stand before this one.
        conns.erase("page");
      }
    } else {
      // The second argument is the nesting limit, far above the depth of any step. A refusal here
      // means a typing error in the script, not a fault of the hub.
      auto m = jsonutil::readDocument(step.text, 10000);
      ASSERT_TRUE(m) << step.text;
      hub->Handle(Context(), conns[step.who], *m);
    }
    // Emptying all connections after each step puts the frames under the step that caused them. A
    // frame that arrived later would be listed under a later step.
    collect();
  }
  golden("messages.txt", out);
}

// ---- readers -------------------------------------------------------------------------------

// The message reader on unusual documents: what it reads, written back as a message, or that
// it refuses them.
TEST(Golden, MessageReader) {
  // Raw strings give the reader JSON escapes as written, while \x in ordinary strings gives it
  // single bytes, many of them invalid UTF-8. Entries with a NUL are built with a length, since a
  // plain literal would end there: "{} \0 x" needs 6 to keep the x.
  const std::vector<std::string> inputs = {
      R"({"t":"call_state","calls":[{"id":"c1","name":"Ayşe","since":1765700000}],"muted":false,"error":""})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      "null",
      "\xEF\xBB\xBF{}",
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":3})",
      R"({"B":1,"b":2,"A":3})",
      "[]",
      R"({"":{}})",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "-0",
      "-0.0",
      "0.0",
      "1E+2",
      "2.5e-3",
      "1e-400",
      "1e400",
      "-1e400",
      "0.1",
      "0.3",
      "1.5",
      "100.0",
      "1e15",
      "1e16",
      "1e17",
      "123456789012345678",
      "1234567890123456789012",
      "1e21",
      "1e22",
      "0.0001",
      "0.00001",
      "1e-5",
      "5e-324",
      "1.7976931348623157e308",
      "2.2250738585072014e-308",
      "3.141592653589793",
      "-12.5e10",
      "4.35",
      "9007199254740993",
      "9007199254740993.0",
      "0.1e1",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "[1.0,2.50,-3.25e2]",
      R"("\u00e7\u00C7\/\b\f\n\r\t\"\\")",
      R"("\ud83d\ude00")",
      R"("a\u0000b")",
      R"("\u001f\u007f\u0080\u00ff\u2028\uffff")",
      R"("\ud83d")",
      R"("\ud83dx")",
      R"("\ude00")",
      R"("\u12G4")",
      R"("\x")",
      "\"a\x01\"",
      "\"a\x7f\"",
      "\"a\xC3(b\"",
      "\"\xF0\x9F\x98\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      "\"\xFF\xFE\"",
      "\"\xE2\x82\"",
      "\"\xF4\x90\x80\x80\"",
      "{\"k\xFF\":1,\"k\xFE\":2}",
      "[\xC3\xA7]",
      "\"abc",
      "",
      "   ",
      "\xEF\xBB{}",
      "\xEF\xBB\xBF",
      "{} x",
      std::string("{} \0 x", 6),
      std::string("12\0", 3),
      std::string("[1,\0]", 5),
      std::string("\0", 1),
      std::string("\"a\0b\"", 5),
      "{}{}",
      "[1,]",
      "[,1]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      "{,}",
      "[1 2]",
      "tru",
      "nul",
      "True",
      "[1]]",
      "{]",
      "/* */ {}",
      "// x\n{}",
      "\f{}",
      "\xC2\xA0{}",
      "NaN",
      "Infinity",
      "'a'",
  };
  std::string out;
  for (const auto& in : inputs) {
    // The value is written back so that the text shows what reading kept. 9007199254740993 is 2^53
    // + 1, which fits an integer but not a double, so it and 9007199254740993.0 can come out
    // differently.
    const auto m = jsonutil::readDocument(in, 100);
    out += shown(in) + " => " + (m ? shown(frameText(*m)) : std::string("(refused)")) + "\n";
  }
  // The nesting limit counts arrays and objects, also after a NUL byte that ends the text.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The object in the third and fourth entries is five levels deep, counting object, array,
  // object, array, array, so a limit of 4 is one short and 5 just enough. The brackets in the
  // fifth entry stand inside a string and are no nesting.
  for (const auto& [in, limit] : std::vector<std::pair<std::string, std::size_t>>{
           {nested(10), 10},
           {nested(11), 10},
           {R"({"a":[{"b":[[]]}]})", 4},
           {R"({"a":[{"b":[[]]}]})", 5},
           {R"({"a":"[[[[[[[[[[[["})", 2},
           {std::string("[]\0", 3) + std::string(10, '['), 10},
           {std::string("[]\0", 3) + std::string(11, '['), 10},
       }) {
    const auto m = jsonutil::readDocument(in, limit);
    // The limit is part of the line, since the same input occurs with two limits.
    out += shown(in) + " @" + std::to_string(limit) + " => " +
           (m ? shown(frameText(*m)) : std::string("(refused)")) + "\n";
  }
  golden("reader.txt", out);
}

// What config.json's reader says of a file that is no JSON, or a wrong one: the same words and
// the same line and column.
TEST(Golden, ConfigReaderErrors) {
  // Some entries differ only in the order or case of a repeated key, which records which of the
  // two values is checked or kept. The lengths of the entries with a NUL are counted by hand:
  // {"listen":\0} is 12 bytes including the NUL.
  const std::vector<std::string> inputs = {
      "{\"listen\": ",
      "",
      "   ",
      "{} x",
      "{\n  \"listen\": \"127.0.0.1:8761\",\n  \"gateways\": [\"https://a\",]\n}",
      "[1, 2]",
      "\"metin\"",
      "null",
      "{\"listen\": 8761}",
      "{\"gateways\": \"https://a\"}",
      "{\"allowed_origins\": [1]}",
      "{\"allowed_origins\": null, \"gateways\": null}",
      "{\"Listen\": \"127.0.0.1:1\", \"LISTEN\": 5}",
      "{\"LISTEN\": 5, \"listen\": \"127.0.0.1:1\"}",
      "{\"listen\": \"127.0.0.1:1\", \"listen\": 5}",
      "{\"local_host\": \"ş\xFF\"}",
      "{\n\"ş\": \"\xC3\"}",
      "{\"a\":\n\n  tru}",
      "{\"a\": 1e400}",
      "{\"a\": \"\\ud800\"}",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF{x}",
      std::string("{}\0x", 4),
      std::string("{\"listen\":\0}", 12),
      "{\"çğ\": [1, 2, }",
      "\t{\"a\": 01}",
      "{\"a\": \"b\nc\"}",
      "// yorum\n{}",
  };
  std::string out;
  testkit::TempDir tmp;
  int n = 0;
  for (const auto& in : inputs) {
    // A numbered folder per input, so that no load finds a file left by an earlier one.
    const fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    std::ofstream(dir / "config.json", std::ios::binary) << in;
    const auto c = config::Load(dir, tmp / "no-system.json");
    // The error text is cut to start at "config.json", which drops the temporary folder's path in
    // front of it. An error that does not name the file makes substr throw, as find then returns
    // npos, and the test fails.
    out += shown(in) + " => " +
           (c ? "listen " + shown(c->Listen) + ", " + std::to_string(c->Gateways.size()) +
                    " gateways, " + std::to_string(c->AllowedOrigins.size()) + " origins"
              : shown(c.error().text().substr(c.error().text().find("config.json")))) +
           "\n";
  }
  golden("config-errors.txt", out);
}

// The other readers of documents from outside: the gateway's envelope, the manifest, the
// stored session.
TEST(Golden, DocumentReaders) {
  std::string out;
  // The agent ids cover a whole number written as 42.0, a fraction, one above the largest int64,
  // the smallest int64 and a number given as text. Two entries hold the token twice under
  // different cases, in both orders.
  const std::vector<std::string> sessions = {
      R"({"token":"t","uniq_code":"U","agent_id":42,"base_url":"b","origin":"o"})",
      R"({"TOKEN":"t","uniq_code":"U","agent_id":42.0})",
      R"({"token":"t","uniq_code":"U","agent_id":42.5})",
      R"({"token":"t","uniq_code":"U","agent_id":9223372036854775808})",
      R"({"token":"t","uniq_code":"U","agent_id":-9223372036854775808})",
      R"({"token":"t","uniq_code":"U","agent_id":"42"})",
      R"({"token":"t","Token":"u","uniq_code":"U"})",
      R"({"Token":"u","token":"t","uniq_code":"U"})",
      R"({"token":5,"uniq_code":"U"})",
      R"({"token":null,"uniq_code":"U"})",
      "[1]",
      "{\"token\":\"t\xFF\",\"uniq_code\":\"U\"}",
      "\xEF\xBB\xBF{\"token\":\"t\",\"uniq_code\":\"U\"}",
      "{\"token\":\"t\",\"uniq_code\":\"U\"} x",
  };
  for (const auto& s : sessions) {
    MemoryStore store;
    // Set directly instead of through Save, which could not produce these malformed records.
    store.secret = s;
    const auto got = session::Load(store);
    out += "session " + shown(s) + " => ";
    if (!got) {
      out += "error " + shown(got.error().text());
    } else if (!*got) {
      out += "none";
    } else {
      // Load has three outcomes, and the branches tell them apart: an error, a success without a
      // session, and a session. The first star opens the result and the second the optional inside
      // it.
      const auto& v = **got;
      out += shown(v.Token) + "|" + shown(v.Uniq) + "|" + std::to_string(v.AgentID) + "|" +
             shown(v.BaseURL) + "|" + shown(v.Origin);
    }
    out += "\n";
  }

  // Gateway answers, each through a real server: the claim and the page code.
  const std::vector<std::string> answers = {
      R"({"status":"success","data":{"token":"t","uniq_code":"U","agent_id":1,"code":"k"}})",
      R"({"Status":"success","DATA":{"Token":"t","uniq_code":"U","code":"k"}} trailing)",
      R"({"status":"success","data":{"token":"t","uniq_code":"U","code":"k"}}{"x":1})",
      R"({"status":"error","data":{"message":"Kod geçersiz: \"x\""}})",
      R"({"status":"error","data":{"message":5}})",
      R"({"status":5})",
      R"({"status":"success","data":null})",
      R"({"status":"success","data":{"token":"t","uniq_code":"U","agent_id":"x","code":7}})",
      "\xEF\xBB\xBF{\"status\":\"success\",\"data\":{\"token\":\"t\",\"uniq_code\":\"U\",\"code\":"
      "\"k\"}}",
      "{\"status\":\"success\",\"data\":{\"token\":\"t\xFF\",\"uniq_code\":\"U\",\"code\":\"k\"}}",
      "[1,2]",
      "12 13",
      "",
      "{\"status\":\"succ",
  };
  for (const auto& a : answers) {
    // The handler ignores the request, so the same body answers both the claim and the page code.
    // That is why the data objects above carry a token and a code together.
    testkit::HttpServer server([&](const testkit::HttpRequest&) {
      testkit::HttpReply r;
      r.body = a;
      return r;
    });
    const std::string base = server.url() + "/gw";
    const auto claim = gateway::Claim(Context(), base, std::string(48, 'a'));
    const auto code = gateway::PageCode(Context(), session::Session{"t", "U", 1, base, ""});
    // The claim's BaseURL is left out of the line, because it holds the test server's port and
    // would differ between runs.
    out += "gateway " + shown(a) + " => claim " +
           (claim ? shown(claim->Token) + "|" + shown(claim->Uniq) + "|" +
                        std::to_string(claim->AgentID)
                  : "error " + shown(claim.error().text())) +
           "; code " + (code ? shown(*code) : "error " + shown(code.error().text())) + "\n";
  }

  // Manifests, through a real server.
  const std::string rel =
      R"({"version":"1.2.3","url":"https://dl.example.com/D","sha256":"ab","size":10,"signature":"s"})";
  // The first manifest has all three parts, config, update and cert; the others leave parts out,
  // set them to null or give a field the wrong type. Among the sizes, 1.5 is no whole number and
  // 18446744073709551615 lies above the largest int64.
  const std::vector<std::string> manifests = {
      R"({"status":"success","data":{"config":{"local_host":"local.x","port":9443,"update":"off",)"
      R"("allowed_origins":["a","b"],"gateways":null},"update":)" +
          rel + R"(,"cert":{"cert":"C","key":"K","not_after":"2030"}}})",
      R"({"status":"success","data":{"CONFIG":{"Port":9443.0},"Update":null,"cert":null}})",
      R"({"status":"success","data":{"config":{"port":"9443"}}})",
      R"({"status":"success","data":{"config":{"allowed_origins":["a",1]}}})",
      R"({"status":"success","data":{"update":{"version":1}}})",
      R"({"status":"success","data":{"update":{"version":"1","size":1.5}}})",
      R"({"status":"success","data":{"update":{"version":"1","size":18446744073709551615}}})",
      R"({"status":"success","data":{"cert":{"cert":5}}})",
      R"({"status":"success","data":{"config":[1]}})",
      R"({"status":"success"})",
      R"({"status":"error","data":{"code":"E1","message":"Yok \"ş\""}})",
      R"({"status":"error","data":{"code":5}})",
      "[1]",
      "{\"status\":\"success\",\"data\":{\"config\":{\"local_host\":\"local.\xFF\"}}}",
  };
  for (const auto& a : manifests) {
    testkit::HttpServer server([&](const testkit::HttpRequest&) {
      testkit::HttpReply r;
      r.body = a;
      return r;
    });
    const auto m = dist::Fetch(Context(), server.url() + "/gw", "t", "U", true, "1.0.0");
    out += "manifest " + shown(a) + " => ";
    if (!m) {
      // An error may carry a refusal with a text of its own, which is added to the line only when
      // present.
      out += "error " + shown(m.error().text()) +
             (m.error().refusal ? " refusal " + shown(m.error().refusal->text()) : "");
    } else {
      const auto& c = m->Config;
      // The two lists appear by length only, so "gateways":null and a list that was left out would
      // both have to show as a number here.
      out += shown(c.LocalHost) + "|" + std::to_string(c.Port) + "|" + shown(c.Update) + "|" +
             std::to_string(c.AllowedOrigins.size()) + "|" + std::to_string(c.Gateways.size());
      // Update and Cert may be absent, and the line then simply lacks that part, which sets a
      // missing release apart from an empty one.
      if (m->Update)
        out += " update " + shown(m->Update->Version) + " " + std::to_string(m->Update->Size);
      // The three texts are joined without a separator: "C", "K" and "2030" from the first
      // manifest read CK2030.
      if (m->Cert) out += " cert " + shown(m->Cert->Cert + m->Cert->Key + m->Cert->NotAfter);
    }
    out += "\n";
  }
  // Sessions, gateway answers and manifests share this one file, in the order of the loops above.
  golden("document-readers.txt", out);
}

}  // namespace
}  // namespace dovrel
