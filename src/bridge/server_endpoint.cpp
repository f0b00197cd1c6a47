// The WebSocket endpoint: origin admission, registration with the hub, and the read loop that
// hands each message to the hub in order.
#include <optional>

#include "bridge/origin.hpp"
#include "bridge/server.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {
namespace {

// The hub's view of one WebSocket connection. Writes are serialised by the socket; each is
// bounded by the write time-out, whoever calls.
class wsConn final : public Conn {
 public:
  wsConn(std::shared_ptr<WsSocket> c, std::chrono::milliseconds writeTimeout)
      : c_(std::move(c)), writeTimeout_(writeTimeout) {}

  void Send(const Msg& m) override {
    std::string data;
    try {
      data = jsonutil::compact(m);
    } catch (...) {
      return;  // a message that cannot be encoded is dropped
    }
    c_->Write(data, writeTimeout_);
  }

 private:
  std::shared_ptr<WsSocket> c_;
  std::chrono::milliseconds writeTimeout_;
};

// Bytes that are not UTF-8 become U+FFFD, as a JSON reader that tolerates them would read
// them inside strings.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = text::decodeRune(s, i);
    if (r == U'\uFFFD' && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Deepest nesting of arrays and objects, strings skipped.
std::size_t nesting(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr std::size_t kMaxNesting = 10000;

// One incoming payload as a message: a JSON object (null reads as an empty one); nothing for
// anything else.
std::optional<Msg> decode(std::string_view payload) {
  std::string fixed = validUtf8(payload);
  if (nesting(fixed) > kMaxNesting) return std::nullopt;
  Msg m = Msg::parse(fixed, nullptr, false);
  if (m.is_discarded()) return std::nullopt;
  if (m.is_null()) return Msg::object();
  if (!m.is_object()) return std::nullopt;
  return m;
}

}  // namespace

WsHandler Handler(Hub& hub, std::function<std::vector<std::string>()> originPatterns,
                  EndpointOptions opts) {
  return [&hub, originPatterns = std::move(originPatterns), opts](WsRequest& req) {
    const std::string origin = req.Header("Origin");
    const Admission a = admitOrigin(origin);
    if (a.kind == Admission::Kind::Refused) {
      log::f("bağlantı reddedildi: origin={}", text::quote(origin));
      req.Refuse(403, "origin gerekli");
      return;
    }
    auto sock = req.Upgrade();
    if (!sock) return;
    const bool known =
        a.kind == Admission::Kind::Web && originPatterns && matchOrigin(originPatterns(), a.host);
    log::f("bağlantı açıldı: origin={} (tanınan={})", origin, known);
    struct ClosingLine {
      const std::string& origin;
      ~ClosingLine() { log::f("bağlantı kapandı: origin={}", origin); }
    } closingLine{origin};

    sock->SetReadLimit(opts.readLimit);
    const ConnPtr conn = std::make_shared<wsConn>(sock, opts.writeTimeout);
    hub.ConnectFrom(conn, a.scheme + "://" + a.host, known);
    struct Leave {
      Hub& hub;
      const ConnPtr& conn;
      ~Leave() { hub.Disconnect(conn); }
    } leave{hub, conn};

    const Context ctx = req.Ctx();
    while (auto payload = sock->Read()) {
      if (auto m = decode(*payload)) hub.Handle(ctx, conn, *m);
    }
  };
}

}  // namespace dovrel::bridge
