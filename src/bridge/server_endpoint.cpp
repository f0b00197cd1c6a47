// The WebSocket endpoint: origin admission, registration with the hub, and the read loop that
// hands each message to the hub in order.
#include <optional>

#include "bridge/origin.hpp"
#include "bridge/server.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {
namespace {

// The hub's view of one WebSocket connection: what it is sent is encoded (once per message,
// however many connections receive it) and queued on the connection; Send never waits.
class wsConn final : public Conn {
 public:
  explicit wsConn(std::shared_ptr<WsSocket> c) : c_(std::move(c)) {}

  void Send(const Msg& m) override { c_->Write(encode(m)); }
  void SendEncoded(const Msg&, const Frame& f) override { c_->Write(f); }

 private:
  std::shared_ptr<WsSocket> c_;
};

constexpr std::size_t kMaxNesting = 10000;

// One incoming payload as a message: a JSON object (null reads as an empty one); nothing for
// anything else. Bytes that are not UTF-8 inside strings read as U+FFFD.
std::optional<Msg> decode(std::string_view payload) {
  auto m = jsonutil::readDocument(payload, kMaxNesting);
  if (!m) return std::nullopt;
  if (m->is_null()) return Msg(jsonutil::Object());
  if (!m->is_object()) return std::nullopt;
  return m;
}

// One admitted connection as the listener sees it: its messages go to the hub, in order; at
// the end the hub forgets it, and the closing line is written last.
class hubPeer final : public WsPeer {
 public:
  hubPeer(Hub& hub, ConnPtr conn, Context ctx, std::string origin)
      : hub_(hub), conn_(std::move(conn)), ctx_(std::move(ctx)), origin_(std::move(origin)) {}

  void OnMessage(std::string payload) override {
    if (auto m = decode(payload)) hub_.Handle(ctx_, conn_, *m);
  }

  // A hook call runs behind the routing and does not hold the next messages: the hooks still
  // come one at a time, in order, after the routing of their own message.
  Rest OnMessageNow(std::string payload) override {
    auto m = decode(payload);
    if (!m) return {};
    Hub::Routed routed = hub_.HandleNow(ctx_, conn_, *m);
    if (!routed.later) return {std::move(routed.hook), false};
    return {[this, m = std::move(*m)] { hub_.Handle(ctx_, conn_, m); }, true};
  }

  void OnClose() override {
    hub_.Disconnect(conn_);
    log::f("bağlantı kapandı: origin={}", origin_);
  }

 private:
  Hub& hub_;
  const ConnPtr conn_;
  const Context ctx_;
  const std::string origin_;
};

}  // namespace

WsHandler Handler(Hub& hub, std::function<std::vector<std::string>()> originPatterns,
                  EndpointOptions opts) {
  return [&hub, originPatterns = std::move(originPatterns), opts](WsRequest& req) {
    std::string origin = req.header("Origin");
    const Admission a = admitOrigin(origin);
    if (a.kind == Admission::Kind::Refused) {
      log::f("bağlantı reddedildi: origin={}", text::quote(origin));
      req.refuse(403, "origin gerekli");
      return;
    }
    req.Upgrade(opts, [&hub, &originPatterns, a, origin = std::move(origin),
                       ctx = req.Ctx()](std::shared_ptr<WsSocket> sock) {
      const bool known =
          a.kind == Admission::Kind::Web && originPatterns && matchOrigin(originPatterns(), a.host);
      log::f("bağlantı açıldı: origin={} (tanınan={})", origin, known);
      const ConnPtr conn = std::make_shared<wsConn>(std::move(sock));
      hub.ConnectFrom(conn, a.scheme + "://" + a.host, known);
      return std::make_shared<hubPeer>(hub, conn, ctx, origin);
    });
  };
}

}  // namespace dovrel::bridge
