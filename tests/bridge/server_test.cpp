#include "bridge/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "bridge/server_workers.hpp"
#include "dist/testcerts.hpp"
#include "support/json.hpp"
#include "support/support.hpp"
#include "util/log.hpp"

namespace dovrel::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using testcerts::days;

const std::string kPageKey(64, 'a');
constexpr auto kLimit = 10s;  // longest wait for anything that should happen

// ---- clients -------------------------------------------------------------------------------

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

net::ssl::context& clientTls() {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.set_verify_mode(net::ssl::verify_none);
    return c;
  }();
  return ctx;
}

// Runs the client's io_context until the operation started by `start` completes.
template <class F>
error_code run(net::io_context& ioc, F start) {
  error_code result = beast::error::timeout;
  start([&](error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

// A client connection, plain or TLS. Every operation ends within kLimit.
template <class Stream>
struct Client {
  net::io_context ioc;
  Stream stream;
  long peerSerial = -1;

  Client() : stream(makeStream()) {}

  Stream makeStream() {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return Stream(ioc);
    } else {
      return Stream(ioc, clientTls());
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  error_code connect(std::uint16_t port, const char* serverName = "local.example.test") {
    tcp().expires_after(kLimit);
    auto ec = run(ioc, [&](auto h) {
      tcp().async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
    });
    if (ec) return ec;
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      SSL_set_tlsext_host_name(stream.native_handle(), serverName);
      tcp().expires_after(kLimit);
      ec = run(ioc, [&](auto h) { stream.async_handshake(net::ssl::stream_base::client, h); });
      if (ec) return ec;
      X509* peer = SSL_get1_peer_certificate(stream.native_handle());
      peerSerial = testcerts::serialOf(peer);
      X509_free(peer);
    }
    return {};
  }
};

struct Reply {
  error_code ec;
  int status = 0;
  std::string contentType;
  std::string body;
  long peerSerial = -1;
};

template <class Stream>
Reply get(std::uint16_t port, const std::string& target, const std::string& host = "127.0.0.1") {
  Client<Stream> c;
  Reply r;
  if ((r.ec = c.connect(port))) return r;
  r.peerSerial = c.peerSerial;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  if (!host.empty()) req.set(http::field::host, host);
  req.keep_alive(false);
  c.tcp().expires_after(kLimit);
  if ((r.ec = run(c.ioc, [&](auto h) { http::async_write(c.stream, req, h); }))) return r;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  c.tcp().expires_after(kLimit);
  if ((r.ec = run(c.ioc, [&](auto h) { http::async_read(c.stream, buf, res, h); }))) return r;
  r.status = res.result_int();
  r.contentType = std::string(res[http::field::content_type]);
  r.body = res.body();
  return r;
}

template <class Stream>
struct Ws {
  Client<Stream> c;
  websocket::stream<Stream&> ws{c.stream};
  websocket::response_type answer;
  beast::flat_buffer buf;

  // Connects and asks for the upgrade; an empty optional origin sends no Origin header.
  error_code open(std::uint16_t port, std::optional<std::string> origin,
                  const std::string& host = "127.0.0.1") {
    if (auto ec = c.connect(port)) return ec;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    c.tcp().expires_after(kLimit);
    return run(c.ioc, [&](auto h) { ws.async_handshake(answer, host, "/ws", h); });
  }

  error_code sendText(std::string_view text) {
    c.tcp().expires_after(kLimit);
    return run(c.ioc, [&](auto h) { ws.async_write(net::buffer(text), h); });
  }
  error_code send(const Msg& m) { return sendText(testkit::dump(m)); }

  // The next message, waiting at most `limit`.
  std::optional<std::string> read(std::chrono::milliseconds limit = kLimit,
                                  error_code* err = nullptr) {
    c.tcp().expires_after(limit);
    auto ec = run(c.ioc, [&](auto h) { ws.async_read(buf, h); });
    if (err) *err = ec;
    if (ec) return std::nullopt;
    std::string s = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    return s;
  }

  std::optional<Msg> readMsg() {
    auto s = read();
    if (!s) return std::nullopt;
    return testkit::parse(*s);
  }

  // Reads until a message of type `t` comes; the ones before it are dropped.
  std::optional<Msg> readUntil(const std::string& t) {
    for (;;) {
      auto m = readMsg();
      if (!m || testkit::text(*m, "t") == t) return m;
    }
  }

  // True when nothing arrives within `d` (the connection stays usable).
  bool quiet(std::chrono::milliseconds d) {
    if (buf.size() != 0) return false;
    pollfd p{c.tcp().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, int(d.count())) == 0;
  }

  void close() {
    c.tcp().expires_after(kLimit);
    run(c.ioc, [&](auto h) { ws.async_close(websocket::close_code::normal, h); });
  }
};

// A raw TCP connection for clients that misbehave on purpose.
struct Raw {
  int fd = -1;
  explicit Raw(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd); }
  void write(std::string_view s) {
    EXPECT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  // Waits until the server ends the connection; gives what it wrote before, or nothing when
  // the connection was still open after `limit`.
  std::optional<std::string> waitClosed(std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return got;
      got.append(b, std::size_t(n));
    }
  }
};

// A TLS client on a raw socket that sends its bytes in pieces of `piece` bytes, a moment apart
// and without the delay of small writes: the server gets every record, the hello first, in
// pieces.
struct Trickle {
  Raw raw;
  std::size_t piece;
  SSL* ssl = SSL_new(clientTls().native_handle());
  BIO* in = BIO_new(BIO_s_mem());   // from the server
  BIO* out = BIO_new(BIO_s_mem());  // to the server

  Trickle(std::uint16_t port, std::size_t p) : raw(port), piece(p) {
    int one = 1;
    ::setsockopt(raw.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, "local.example.test");
  }
  ~Trickle() { SSL_free(ssl); }

  // Sends what the client has written, at most `limit` bytes of it.
  void flush(std::size_t limit = SIZE_MAX) {
    char b[512];
    while (limit > 0 && BIO_ctrl_pending(out) > 0) {
      const int n = BIO_read(out, b, int(std::min({sizeof b, piece, limit})));
      if (n <= 0) return;
      raw.write(std::string_view(b, std::size_t(n)));
      limit -= std::size_t(n);
      std::this_thread::sleep_for(1ms);
    }
  }
  // Hands what the server sent to the client; false when nothing came or the server closed.
  bool receive() {
    pollfd p{raw.fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kLimit).count())) <= 0) return false;
    char b[4096];
    const ssize_t n = ::recv(raw.fd, b, sizeof b, 0);
    if (n <= 0) return false;
    BIO_write(in, b, int(n));
    return true;
  }
  bool handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl);
      flush();
      if (r == 1) return true;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }
  void send(std::string_view text) {
    SSL_write(ssl, text.data(), int(text.size()));
    flush();
  }
  // What the server sent, up to `want` or the end of the connection.
  std::string readUntil(std::string_view want) {
    std::string got;
    char b[4096];
    for (;;) {
      int n;
      while ((n = SSL_read(ssl, b, sizeof b)) > 0)
        got.append(b, std::size_t(n));
      if (got.find(want) != std::string::npos || !receive()) return got;
    }
  }
  // Asks for the WebSocket upgrade; gives what came up to the greeting.
  std::string upgrade() {
    send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: https://crm.example.com\r\n\r\n");
    return readUntil("\"hello\"");
  }
  // One masked text frame (a mask of zeros: the payload as it is), shorter than 126 bytes.
  static std::string frame(const std::string& text) {
    std::string f{char(0x81), char(0x80 | text.size()), 0, 0, 0, 0};
    return f + text;
  }
};

// ---- the bridge under test -----------------------------------------------------------------

ServeOptions quick() {
  ServeOptions o;
  o.firstByteWait = 400ms;
  o.headerWait = 400ms;
  return o;
}

struct BridgeSetup {
  Hooks hooks;
  std::vector<std::string> patterns{"*.example.com"};
  ServeOptions serve = quick();
  EndpointOptions endpoint;
  bool tls = true;
  std::string addr = "127.0.0.1:0";
};

class Bridge {
 public:
  explicit Bridge(BridgeSetup s = BridgeSetup()) : setup_(std::move(s)) {
    store = dist::NewCertStore(dir / "local.crt", dir / "local.key");
    hub = NewHub(kPageKey, setup_.hooks);
    patterns_ = setup_.patterns;
    auto opts = setup_.serve;
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    opts.onListening = [listening](std::uint16_t p) { listening->set_value(p); };
    std::shared_ptr<const dist::TLSConfig> tls;
    if (setup_.tls) tls = std::make_shared<const dist::TLSConfig>(store->TLSConfig());
    auto h = Handler(
        *hub,
        [this] {
          std::lock_guard lock(mu_);
          return patterns_;
        },
        setup_.endpoint);
    served_ = std::async(std::launch::async, [this, tls, h, opts] {
      return Serve(cancel_.context(), setup_.addr, tls, h, opts);
    });
    if (bound.wait_for(kLimit) == std::future_status::ready) port = bound.get();
    EXPECT_NE(port, 0) << "the listener did not open";
  }

  ~Bridge() {
    cancel_.cancel();
    if (served_.valid()) {
      auto st = served_.get();
      EXPECT_TRUE(st) << st.error().text();
    }
  }

  void setPatterns(std::vector<std::string> p) {
    std::lock_guard lock(mu_);
    patterns_ = std::move(p);
  }

  void installCert(const testcerts::Pair& p) { ASSERT_TRUE(store->Set(p.certPEM, p.keyPEM)); }

  // A plain connection announced as the panel page; its greeting and capabilities are read.
  std::unique_ptr<Ws<PlainStream>> page() {
    auto w = std::make_unique<Ws<PlainStream>>();
    EXPECT_FALSE(w->open(port, "https://crm.example.com"));
    EXPECT_TRUE(w->readUntil("hello"));
    EXPECT_FALSE(w->send(Msg{{"t", "page"}, {"key", kPageKey}}));
    EXPECT_TRUE(w->readUntil("caps"));
    return w;
  }

  testkit::TempDir dir;
  std::unique_ptr<dist::CertStore> store;
  std::unique_ptr<Hub> hub;
  std::uint16_t port = 0;

 private:
  BridgeSetup setup_;
  CancelSource cancel_;
  std::mutex mu_;
  std::vector<std::string> patterns_;
  std::future<Status> served_;
};

// Opens `page` over Stream and announces it as the panel page; its greeting and capabilities
// are read.
template <class Stream>
void announcePage(Bridge& b, Ws<Stream>& page) {
  ASSERT_FALSE(page.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(page.readUntil("hello"));
  ASSERT_FALSE(page.send(Msg{{"t", "page"}, {"key", kPageKey}}));
  ASSERT_TRUE(page.readUntil("caps"));
}

// Opens `popup` as a call window beside the announced `page`, and returns once it has joined
// (it has the page's first call state).
template <class PageStream, class Stream>
void joinWindow(Bridge& b, Ws<PageStream>& page, Ws<Stream>& popup) {
  ASSERT_FALSE(popup.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(popup.readUntil("hello"));
  ASSERT_FALSE(popup.send(Msg{{"t", "popup"}, {"key", kPageKey}}));
  ASSERT_FALSE(page.send(Msg{{"t", "call_state"}, {"calls", jsonutil::Array()}}));
  ASSERT_TRUE(popup.readUntil("call_state"));
}

// ---- listener ------------------------------------------------------------------------------

TEST(Listener, RootAndUnknownPathsOverPlainAndTls) {
  Bridge b;
  auto cert = testcerts::make(days(60));
  b.installCert(cert);
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, std::string(kStatusText)},        {"/?probe=1", 200, std::string(kStatusText)},
      {"/favicon.ico", 404, "404 page not found"}, {"/ws/", 404, "404 page not found"},
      {"/a/b", 404, "404 page not found"},
  };
  ASSERT_EQ(kStatusText.size(), 45u);
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.target) + (tls ? " over TLS" : " plain"));
      Reply r = tls ? get<TlsStream>(b.port, c.target) : get<PlainStream>(b.port, c.target);
      ASSERT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      if (tls) {
        EXPECT_EQ(r.peerSerial, cert.serial);
      }
    }
  }
}

// A page of another name that resolves to this address (DNS rebinding) is refused: "/" and
// the upgrade answer only under the listener's own names.
TEST(Listener, TheHostHeaderNamesTheListener) {
  BridgeSetup setup;
  setup.serve.hostNames = [] { return std::vector<std::string>{"local.example.test"}; };
  Bridge b(std::move(setup));
  b.installCert(testcerts::make(days(60)));
  const std::string port = ":" + std::to_string(b.port);
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1" + port, true},
      {"127.0.0.1", true},
      {"localhost" + port, true},
      {"LocalHost" + port, true},
      {"[::1]" + port, true},
      {"local.example.test" + port, true},
      {"evil.example" + port, false},
      {"127.0.0.1.evil.example" + port, false},
      {"local.example.test.evil.example" + port, false},
      {"localhost:1", false},
      {"127.0.0.2" + port, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (bool tls : {false, true}) {
      Reply r = tls ? get<TlsStream>(b.port, "/", c.host) : get<PlainStream>(b.port, "/", c.host);
      ASSERT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.status, c.allowed ? 200 : 403);
      EXPECT_EQ(r.body, c.allowed ? std::string(kStatusText) : "403 Forbidden");
    }
    if (c.host.empty()) continue;  // the WebSocket client always names a host
    Ws<PlainStream> ws;
    const auto ec = ws.open(b.port, "https://crm.example.com", c.host);
    EXPECT_EQ(!ec, c.allowed) << ec.message();
    if (!c.allowed) {
      EXPECT_EQ(ws.answer.result_int(), 403);
    }
  }
}

TEST(Listener, ListensOnLoopbackOnly) {
  const char* refused = "yerel bağlantı yalnız 127.0.0.1 üzerinde dinleyebilir";
  struct Case {
    const char* addr;
    std::string error;
  };
  const Case cases[] = {
      {"localhost:8761", refused},
      {"0.0.0.0:0", refused},
      {"192.168.1.10:0", refused},
      {"[::]:0", refused},
      {":0", refused},
      {"127.0.0.1", "adres \"127.0.0.1\": port eksik"},
      {"::1:0", "adres \"::1:0\": fazla ':' var"},
      {"[::1:0", "adres \"[::1:0\": ']' eksik"},
      {"127.0.0.1:99999", "adres \"127.0.0.1:99999\": geçersiz port"},
  };
  testkit::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto st = Serve(Context(), c.addr, nullptr, [](WsRequest&) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  for (const auto& l : log.lines())
    EXPECT_EQ(l.find("dinleniyor"), std::string::npos) << l;

  for (const char* addr : {"127.0.0.2:0", "[::1]:0", "[::ffff:127.0.0.1]:0"}) {
    SCOPED_TRACE(addr);
    BridgeSetup s;
    s.addr = addr;
    Bridge b(std::move(s));
    EXPECT_TRUE(log.waitFor(
        fmt::format("yerel bağlantı dinleniyor: {} (ws + wss aynı portta)", addr), kLimit));
  }
}

TEST(Listener, TakenPortFailsWithoutListeningLine) {
  Bridge first;
  testkit::LogCapture log;
  const std::string addr = fmt::format("127.0.0.1:{}", first.port);
  auto st = Serve(Context(), addr, nullptr, [](WsRequest&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("bind"), std::string::npos) << st.error().text();
  EXPECT_TRUE(log.lines().empty());
  // The first listener is not disturbed.
  EXPECT_EQ(get<PlainStream>(first.port, "/").status, 200);
}

TEST(Listener, SilentAndStalledClientsAreDroppedOthersServed) {
  Bridge b;
  Raw silent(b.port);
  Raw halfHeader(b.port);
  halfHeader.write("GET / HTTP/1.1\r\nHost: x\r\n");
  // While those two wait, another client is served at once.
  auto page = b.page();
  EXPECT_EQ(get<PlainStream>(b.port, "/").status, 200);

  auto gone = silent.waitClosed(kLimit);
  ASSERT_TRUE(gone) << "silent client still connected";
  EXPECT_EQ(*gone, "");
  gone = halfHeader.waitClosed(kLimit);
  ASSERT_TRUE(gone) << "client with an unfinished header still connected";
  EXPECT_EQ(*gone, "");
  // The WebSocket connection is not subject to either wait.
  EXPECT_FALSE(page->send(Msg{{"t", "page"}, {"key", kPageKey}}));
  EXPECT_TRUE(page->readUntil("caps"));
}

TEST(Listener, TlsWithoutCertificateFailsPlainWorks) {
  Bridge b;
  auto page = b.page();
  Client<TlsStream> tls;
  EXPECT_TRUE(tls.connect(b.port));
  Ws<TlsStream> wss;
  EXPECT_TRUE(wss.open(b.port, "https://crm.example.com"));
  // Plain WebSocket and HTTP on the same port go on working.
  EXPECT_FALSE(page->send(Msg{{"t", "page"}, {"key", kPageKey}}));
  EXPECT_TRUE(page->readUntil("caps"));
  EXPECT_EQ(get<PlainStream>(b.port, "/").status, 200);
}

TEST(Listener, NewCertificateServesTheNextHandshake) {
  Bridge b;
  auto first = testcerts::make(days(60));
  b.installCert(first);
  Ws<TlsStream> wss;
  ASSERT_FALSE(wss.open(b.port, "https://crm.example.com"));
  EXPECT_EQ(wss.c.peerSerial, first.serial);
  EXPECT_TRUE(wss.readUntil("hello"));

  auto second = testcerts::make(days(90));
  b.installCert(second);
  auto r = get<TlsStream>(b.port, "/");
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.peerSerial, second.serial);
  // The connection made before the change goes on.
  EXPECT_FALSE(wss.send(Msg{{"t", "page"}, {"key", kPageKey}}));
  EXPECT_TRUE(wss.readUntil("caps"));
}

// The hello, the upgrade and the messages after it arrive in pieces (the first piece is all
// the server has when it tells TLS from plain): each record is taken once it is whole.
TEST(Listener, TlsInPiecesIsServed) {
  BridgeSetup s;
  s.serve.headerWait = 5s;  // a byte at a time takes a while
  Bridge b(std::move(s));
  b.installCert(testcerts::make(days(60)));
  auto page = b.page();
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Trickle t(b.port, piece);
    ASSERT_TRUE(t.handshake());
    const auto upgraded = t.upgrade();
    EXPECT_EQ(upgraded.rfind("HTTP/1.1 101 ", 0), 0u) << upgraded;
    ASSERT_NE(upgraded.find("\"hello\""), std::string::npos) << upgraded;
    t.send(Trickle::frame(R"({"t":"open_chat","name":"p)" + std::to_string(piece) + R"("})"));
    auto chat = page->readUntil("open_chat");
    ASSERT_TRUE(chat);
    EXPECT_EQ(testkit::text((*chat).at("name")), "p" + std::to_string(piece));
  }
}

// A client that goes in the middle of a record, in the handshake or on an open WebSocket
// connection: the server ends that connection and serves the next.
TEST(Listener, TlsPeerGoneInTheMiddleOfARecord) {
  Bridge b;
  b.installCert(testcerts::make(days(60)));
  testkit::LogCapture log;
  {
    Trickle t(b.port, 512);
    SSL_do_handshake(t.ssl);
    t.flush(BIO_ctrl_pending(t.out) / 2);
    ::shutdown(t.raw.fd, SHUT_WR);
    EXPECT_TRUE(t.raw.waitClosed(kLimit)) << "half a hello kept the connection";
  }
  {
    Trickle t(b.port, 512);
    ASSERT_TRUE(t.handshake());
    ASSERT_NE(t.upgrade().find("\"hello\""), std::string::npos);
    const auto f = Trickle::frame(R"({"t":"x"})");
    SSL_write(t.ssl, f.data(), int(f.size()));
    t.flush(BIO_ctrl_pending(t.out) / 2);
    ::shutdown(t.raw.fd, SHUT_WR);
    // An open WebSocket connection has no idle bound: only the end of the stream ends it.
    EXPECT_TRUE(log.waitFor("bağlantı kapandı: origin=https://crm.example.com", kLimit));
    EXPECT_TRUE(t.raw.waitClosed(kLimit));
  }
  auto r = get<TlsStream>(b.port, "/");
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.status, 200);
}

TEST(Listener, WaitingHandlerHoldsOnlyItsOwnConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> claiming{false};
  BridgeSetup s;
  s.hooks.AllowedGateway = [](const std::string&) { return true; };
  s.hooks.Claim = [&](const Context& ctx, const std::string&,
                      const std::string&) -> Result<session::Session> {
    claiming = true;
    while (released.wait_for(10ms) != std::future_status::ready) {
      if (ctx.done()) return fail(ctx.err());
    }
    return fail("kod geçersiz");
  };
  Bridge b(std::move(s));

  Ws<PlainStream> tab;
  ASSERT_FALSE(tab.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(tab.readUntil("hello"));
  ASSERT_FALSE(tab.send(
      Msg{{"t", "pair"}, {"code", std::string(48, 'c')}, {"base_url", "https://gw.example.com"}}));
  ASSERT_FALSE(tab.send(Msg{{"t", "page"}, {"key", kPageKey}}));
  ASSERT_TRUE(testkit::waitFor([&] { return claiming.load(); }, kLimit));

  // Another connection is greeted and served while the first one waits for its claim.
  auto page = b.page();
  EXPECT_FALSE(page->send(Msg{{"t", "page"}, {"key", kPageKey}}));
  EXPECT_TRUE(page->readUntil("caps"));
  EXPECT_TRUE(tab.quiet(300ms)) << "the waiting connection moved on";

  release.set_value();
  // The first connection's messages are then handled in the order they came.
  auto answer = tab.readMsg();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer).at("t"), "error");
  auto next = tab.readMsg();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next).at("t"), "caps");
}

// ---- WebSocket endpoint --------------------------------------------------------------------

TEST(Endpoint, OriginAdmission) {
  Bridge b;
  b.hub->SetSession(session::Session{"token", "ACME", 42, "https://gw.example.com", ""});
  struct Case {
    std::optional<std::string> origin;
    std::vector<std::string> patterns;
    bool admitted;
    bool known;
  };
  const std::vector<std::string> wild{"*.example.com"};
  const Case cases[] = {
      {std::nullopt, wild, false, false},
      {"null", wild, false, false},
      {"ftp://files.example.com", wild, false, false},
      {"https://", wild, false, false},
      {"dovrel://localhost:8", wild, false, false},
      {"https://unknown.test", wild, true, false},
      {"https://app.example.com", wild, true, true},
      {"http://App.Example.COM", wild, true, true},
      {"https://example.com", wild, true, false},
      {"https://app.example.com:8443", wild, true, false},
      {"https://app.example.com:8443", {"  APP.example.com:8443 "}, true, true},
      {"https://app.example.com", {"app.example.com:8443"}, true, false},
      {"dovrel://localhost", wild, true, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.origin.value_or("");
    SCOPED_TRACE(c.origin ? shown : "no Origin header");
    b.setPatterns(c.patterns);
    testkit::LogCapture log;
    Ws<PlainStream> w;
    auto ec = w.open(b.port, c.origin);
    if (!c.admitted) {
      EXPECT_TRUE(ec);
      EXPECT_EQ(w.answer.result_int(), 403);
      EXPECT_EQ(w.answer.body(), "origin gerekli");
      EXPECT_TRUE(log.waitFor("bağlantı reddedildi: origin=\"" + shown + "\"", kLimit));
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    auto hello = w.readMsg();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello).at("t"), "hello");
    EXPECT_EQ((*hello).at("paired"), c.known);  // only a recognised page learns of the session
    EXPECT_TRUE(log.waitFor(fmt::format("bağlantı açıldı: origin={} (tanınan={})", shown, c.known),
                            kLimit));
    w.close();
    EXPECT_TRUE(log.waitFor("bağlantı kapandı: origin=" + shown, kLimit));
  }
}

TEST(Endpoint, MessagesInOrderNonObjectsSkippedLargeOnesRefused) {
  BridgeSetup s;
  s.serve.headerWait = 10s;  // also the bound of the closing handshake: room for a slow machine
  Bridge b(std::move(s));
  // What the hub knows when the closing line is written.
  std::atomic<int> inCallAtClose{-1};
  struct Observer {
    int id;
    ~Observer() { log::removeObserver(id); }
  } observer{log::addObserver([&](const std::string& m) {
    if (m.starts_with("bağlantı kapandı")) inCallAtClose = b.hub->InCall();
  })};

  auto page = b.page();
  for (const char* skipped : {"[1,2]", "not json", "\"text\"", "42", "{\"t\":", "null"}) {
    ASSERT_FALSE(page->sendText(skipped));
  }
  const std::string pad(60000, 'x');
  ASSERT_FALSE(page->send(Msg{{"t", "page"}, {"key", kPageKey}, {"pad", pad}}));
  auto caps = page->readMsg();
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps).at("t"), "caps");  // nothing came before it: the skipped ones had no answer

  ASSERT_FALSE(page->send(Msg{{"t", "shell"}, {"in_call", true}}));
  ASSERT_TRUE(testkit::waitFor([&] { return b.hub->InCall(); }, kLimit));

  page->sendText(std::string(70000, ' '));
  error_code ec;
  EXPECT_FALSE(page->read(kLimit, &ec));
  EXPECT_TRUE(ec);
  // The close frame names the reason (the answer to it may meet a socket already gone). The
  // server closes with the rest of the message unread, so now and then the peer's reset overtakes
  // the frame; a fresh connection then shows it.
  auto code = page->ws.reason().code;
  for (int i = 0; i < 5 && code != websocket::close_code::too_big; ++i) {
    auto again = b.page();
    again->sendText(std::string(70000, ' '));
    error_code again_ec;
    again->read(kLimit, &again_ec);
    code = again->ws.reason().code;
  }
  EXPECT_EQ(code, websocket::close_code::too_big) << ec.message();
  // The hub forgot the page (it was in a call) before the closing line was written.
  ASSERT_TRUE(testkit::waitFor([&] { return inCallAtClose.load() != -1; }, kLimit));
  EXPECT_EQ(inCallAtClose.load(), 0);
}

TEST(Endpoint, ConcurrentSendsArriveWhole) {
  Bridge b;
  auto page = b.page();
  const Msg one{{"t", "big"}, {"fill", std::string(1 << 20, 'a')}};
  const Msg two{{"t", "big"}, {"fill", std::string(1 << 20, 'b')}};
  std::thread t1([&] { b.hub->SendPage(one); });
  std::thread t2([&] { b.hub->SendPage(two); });
  auto x = page->readMsg();
  auto y = page->readMsg();
  t1.join();
  t2.join();
  ASSERT_TRUE(x && y);
  EXPECT_TRUE((*x == one && *y == two) || (*x == two && *y == one));
}

TEST(Endpoint, PeerThatStopsReadingDoesNotHoldSend) {
  BridgeSetup s;
  s.endpoint.writeTimeout = 300ms;
  Bridge b(std::move(s));
  testkit::LogCapture log;
  auto page = b.page();  // from here on the client reads nothing
  ASSERT_FALSE(page->send(Msg{{"t", "shell"}, {"in_call", true}}));
  ASSERT_TRUE(testkit::waitFor([&] { return b.hub->InCall(); }, kLimit));

  const Msg big{{"t", "big"}, {"fill", std::string(1 << 20, 'z')}};
  // Send only queues (a generous bound here: it must not wait for the peer); the connection
  // ends at its queue limit or its write bound, and the hub forgets it.
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    b.hub->SendPage(big);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(log.waitFor("bağlantı kapandı: origin=https://crm.example.com", kLimit));
  EXPECT_FALSE(b.hub->InCall());
}

// The network thread routes a call state, phone data and a call window's request at once, but
// never ahead of the sender's earlier messages: while the page's hook for "win" is held, the
// page's next messages wait behind it, and their hook calls come after it, in order. The other
// connections go on meanwhile.
TEST(Endpoint, MessagesRoutedAtOnceWaitForTheSendersEarlierOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<std::string> calls;
  auto called = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  BridgeSetup s;
  s.hooks.OnWin = [&](const std::string& op, const std::string&) {
    holding = true;
    released.wait_for(kLimit);
    called("win " + op);
  };
  s.hooks.OnCallState = [&](std::int64_t ringing, std::int64_t) {
    called("call_state " + std::to_string(ringing));
  };
  Bridge b(std::move(s));
  auto page = b.page();
  auto callState = [](const char* id, int ringing) {
    return Msg{{"t", "call_state"},
               {"calls", jsonutil::Json(jsonutil::Array{Msg{{"id", id}}})},
               {"ringing", ringing}};
  };
  ASSERT_FALSE(page->send(callState("a", 0)));
  Ws<PlainStream> popup;
  ASSERT_FALSE(popup.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(popup.readUntil("hello"));
  ASSERT_FALSE(popup.send(Msg{{"t", "popup"}, {"key", kPageKey}}));
  auto stored = popup.readUntil("call_state");  // the stored state: the window has joined
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored).at("calls").at(0).at("id"), "a");

  ASSERT_FALSE(page->send(Msg{{"t", "win"}, {"op", "min"}}));
  ASSERT_TRUE(testkit::waitFor([&] { return holding.load(); }, kLimit));
  ASSERT_FALSE(page->send(callState("b", 1)));
  ASSERT_FALSE(page->send(Msg{{"t", "phone_data"}, {"what", "lines"}, {"data", {1}}}));
  ASSERT_FALSE(popup.send(Msg{{"t", "phone_req"}, {"what", "team"}}));
  auto req = page->readUntil("phone_req");
  EXPECT_TRUE(req) << "a call window's request waited for another connection's hook";
  EXPECT_TRUE(popup.quiet(300ms)) << "the page's messages went ahead of its held hook";

  release.set_value();
  auto next = popup.readMsg();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next).at("t"), "call_state");
  EXPECT_EQ((*next).at("calls").at(0).at("id"), "b");
  auto data = popup.readMsg();
  ASSERT_TRUE(data);
  EXPECT_EQ((*data).at("t"), "phone_data");
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        std::lock_guard lock(mu);
        return calls.size() >= 3;
      },
      kLimit));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"call_state 0", "win min", "call_state 1"}));
}

// A hook step (the desktop's part of a call state) does not hold back the routing of the page's
// next call states, but keeps its place: the hooks come one at a time, in the order of their
// messages. While hook steps wait, the page's reading stops after stepsAhead messages.
TEST(Endpoint, HeldHookStepsKeepTheirOrderWithoutHoldingTheRouting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::int64_t> hooked;
  BridgeSetup s;
  s.hooks.OnCallState = [&](std::int64_t ringing, std::int64_t) {
    released.wait_for(kLimit);
    std::lock_guard lock(mu);
    hooked.push_back(ringing);
  };
  const std::size_t stepsAhead = s.serve.stepsAhead;
  Bridge b(std::move(s));
  auto page = b.page();
  Ws<PlainStream> popup;
  ASSERT_FALSE(popup.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(popup.readUntil("hello"));
  ASSERT_FALSE(popup.send(Msg{{"t", "popup"}, {"key", kPageKey}}));

  const int total = int(stepsAhead) + 10;
  for (int i = 1; i <= total; ++i) {
    ASSERT_FALSE(
        page->send(Msg{{"t", "call_state"},
                       {"calls", jsonutil::Json(jsonutil::Array{Msg{{"id", std::to_string(i)}}})},
                       {"ringing", i}}));
  }
  // The first hook waits; the call window still gets the next call states, up to the pause.
  int got = 0;
  auto next = [&] {
    auto m = popup.readMsg();
    if (!m || (*m).at("t") != "call_state") return false;
    EXPECT_EQ(testkit::text((*m).at("calls").at(0).at("id")), std::to_string(++got));
    return true;
  };
  for (std::size_t i = 0; i < stepsAhead; ++i)
    ASSERT_TRUE(next()) << "call state " << got + 1 << " waited for an earlier one's hook";
  EXPECT_TRUE(popup.quiet(300ms)) << "the page was read on while its hooks waited";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(hooked.empty());
  }

  release.set_value();
  while (got < total)
    ASSERT_TRUE(next());
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        std::lock_guard lock(mu);
        return hooked.size() == std::size_t(total);
      },
      kLimit));
  std::lock_guard lock(mu);
  for (int i = 0; i < total; ++i)
    EXPECT_EQ(hooked[std::size_t(i)], i + 1);
}

// Masked client frames of `payloads`, one after the other, as one block of bytes.
std::string clientFrames(const std::vector<std::string>& payloads) {
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  for (const auto& p : payloads) {
    out += char(0x81);
    if (p.size() < 126) {
      out += char(0x80 | p.size());
    } else if (p.size() <= 0xFFFF) {
      out += char(0x80 | 126);
      out += char(p.size() >> 8);
      out += char(p.size() & 0xFF);
    } else {
      out += char(0x80 | 127);
      for (int i = 7; i >= 0; --i)
        out += char((std::uint64_t(p.size()) >> (8 * i)) & 0xFF);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < p.size(); ++i)
      out += char(p[i] ^ char(mask[i % 4]));
  }
  return out;
}

// Many messages in one write, of sizes on both sides of the pieces the listener reads in: the
// call window gets every one whole and in order, over ws and over wss.
template <class Stream>
void messagesInOneWrite() {
  Bridge b;
  b.installCert(testcerts::make(days(60)));
  Ws<Stream> page;
  ASSERT_NO_FATAL_FAILURE(announcePage(b, page));
  Ws<PlainStream> popup;
  ASSERT_NO_FATAL_FAILURE(joinWindow(b, page, popup));

  std::vector<std::size_t> pads;
  for (std::size_t size : {10, 124, 1400, 1536, 1600, 16383, 16384, 16385, 40000, 60000}) {
    pads.push_back(size);
    for (int i = 0; i < 30; ++i)
      pads.push_back(std::size_t(i * 7));
  }
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    payloads.push_back(
        testkit::dump(Msg{{"t", "phone_data"},
                          {"what", "lines"},
                          {"data", {{"n", i}, {"pad", std::string(pads[i], 'p')}}}}));
  }
  const std::string bytes = clientFrames(payloads);
  error_code ec;
  net::write(page.c.stream, net::buffer(bytes), ec);
  ASSERT_FALSE(ec) << ec.message();
  for (std::size_t i = 0; i < pads.size(); ++i) {
    auto m = popup.readMsg();
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_EQ((*m).at("t"), "phone_data");
    ASSERT_EQ((*m).at("data").at("n"), i);
    ASSERT_EQ(testkit::text((*m).at("data").at("pad")).size(), pads[i]) << "message " << i;
  }
}

TEST(Endpoint, MessagesInOneWritePlain) {
  messagesInOneWrite<PlainStream>();
}
TEST(Endpoint, MessagesInOneWriteTls) {
  messagesInOneWrite<TlsStream>();
}

// Reads server frames (text, unmasked) from `c` as fast as they come: how many of the
// phone_data messages numbered 0, 1, ... arrived in order before `want` or a pause of two
// seconds.
template <class Stream>
int phoneDataInOrder(Client<Stream>& c, int want) {
  std::string in;
  int next = 0;
  std::vector<char> chunk(65536);
  while (next < want) {
    std::size_t got = 0;
    c.tcp().expires_after(2s);
    const auto ec = run(c.ioc, [&](auto h) {
      c.stream.async_read_some(net::buffer(chunk), [&, h](error_code e, std::size_t n) mutable {
        got = n;
        h(e);
      });
    });
    if (ec) break;
    in.append(chunk.data(), got);
    std::size_t at = 0;
    for (;;) {
      if (in.size() - at < 2) break;
      std::size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7F, head = 2;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (std::size_t(static_cast<unsigned char>(in[at + 2])) << 8) |
              static_cast<unsigned char>(in[at + 3]);
        head = 4;
      }
      if (in.size() - at < head + len) break;
      const auto m = testkit::parse(in.substr(at + head, len));
      if (testkit::text(m, "t") != "phone_data" || m.at("data").at("n") != next) return next;
      ++next;
      at += head + len;
    }
    in.erase(0, at);
  }
  return next;
}

// A page that sends without a pause, faster than the listener routes, does not keep the
// network thread from the writes its messages start: a call window that reads as fast as it is
// sent to gets every message in order and stays connected, though the page sends more than its
// queue may hold.
template <class Stream>
void aFloodLeavesTheWritesTheirTurn() {
  BridgeSetup setup;
  setup.endpoint.queueLimit = 1 << 20;
  Bridge b(setup);
  b.installCert(testcerts::make(days(60)));
  Ws<Stream> page;
  ASSERT_NO_FATAL_FAILURE(announcePage(b, page));
  Ws<Stream> popup;
  ASSERT_NO_FATAL_FAILURE(joinWindow(b, page, popup));

  constexpr int kMessages = 20000;  // about 5 MB, five times the window's queue
  std::vector<std::string> payloads;
  for (int i = 0; i < kMessages; ++i) {
    payloads.push_back(testkit::dump(Msg{{"t", "phone_data"},
                                         {"what", "lines"},
                                         {"data", {{"n", i}, {"pad", std::string(200, 'p')}}}}));
  }
  const std::string bytes = clientFrames(payloads);
  error_code sendFailed;
  std::thread sender([&] { net::write(page.c.stream, net::buffer(bytes), sendFailed); });
  const int got = phoneDataInOrder(popup.c, kMessages);
  // The sender may wait for a reader that has gone.
  if (got < kMessages) ::shutdown(page.c.tcp().socket().native_handle(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(got, kMessages) << "the call window's messages stopped";
  EXPECT_FALSE(sendFailed) << sendFailed.message();
}

TEST(Endpoint, AFloodLeavesTheWritesTheirTurnPlain) {
  aFloodLeavesTheWritesTheirTurn<PlainStream>();
}
TEST(Endpoint, AFloodLeavesTheWritesTheirTurnTls) {
  aFloodLeavesTheWritesTheirTurn<TlsStream>();
}

// Frames queued together leave together; each keeps its own length field, whichever of the
// three sizes it takes, and the order in which it was sent.
TEST(Endpoint, QueuedMessagesOfEveryLengthArriveWholeInOrder) {
  Bridge b;
  auto page = b.page();
  std::vector<Msg> sent;
  int n = 0;
  for (std::size_t size :
       {std::size_t{20}, std::size_t{125}, std::size_t{126}, std::size_t{127}, std::size_t{65535},
        std::size_t{65536}, std::size_t{300000}, std::size_t{8191}, std::size_t{8192}}) {
    Msg m{{"t", "big"}, {"n", n++}, {"fill", ""}};
    const auto base = encode(m)->size();
    if (size > base) m.as_object()["fill"] = std::string(size - base, 'x');
    if (size >= base) {
      ASSERT_EQ(encode(m)->size(), size);
    }
    sent.push_back(m);
  }
  for (int i = 0; i < 300; ++i)
    sent.push_back(Msg{{"t", "small"}, {"n", n++}});
  for (const auto& m : sent)
    b.hub->SendPage(m);
  for (const auto& m : sent) {
    auto got = page->readMsg();
    ASSERT_TRUE(got) << "message " << m.at("n");
    ASSERT_EQ(*got, m);
  }
}

// The library answers pings by itself while the connection writes its own frames: every answer
// arrives whole between two messages, and the messages whole and in order.
template <class Stream>
void pingsDuringAFlood() {
  Bridge b;
  b.installCert(testcerts::make(days(60)));
  Ws<Stream> page;
  ASSERT_NO_FATAL_FAILURE(announcePage(b, page));

  constexpr int kMessages = 3000, kPings = 300;
  std::vector<std::string> pongs;
  page.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    pongs.emplace_back(payload);
    // The answers come in order: after the last one every answer is in.
    if (payload == "last") b.hub->SendPage(Msg{{"t", "end"}});
  });
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      b.hub->SendPage(Msg{{"t", "seq"}, {"n", i}, {"pad", std::string(200, 'p')}});
  });

  int next = 0, pinged = 0;
  bool ended = false, pinging = false, lastSent = false;
  error_code failed;
  // One ping at a time; once every message is in, a last one.
  auto last = [&] {
    if (next < kMessages || pinging || lastSent) return;
    lastSent = pinging = true;
    page.ws.async_ping("last", [&](error_code ec) {
      pinging = false;
      if (ec) failed = ec;
    });
  };
  std::function<void()> read, ping;
  // Each step (a message read, a ping written) has kLimit from the one before: under a
  // sanitizer on a busy machine the whole exchange takes longer than that.
  read = [&] {
    page.ws.async_read(page.buf, [&](error_code ec, std::size_t) {
      if (ec) return void(failed = ec);
      page.c.tcp().expires_after(kLimit);
      auto m = testkit::parse(beast::buffers_to_string(page.buf.data()));
      page.buf.consume(page.buf.size());
      if (m.at("t") == "end") return void(ended = true);
      if (m.at("n") != next) return void(failed = beast::error::timeout);
      ++next;
      last();
      read();
    });
  };
  ping = [&] {
    pinging = true;
    page.ws.async_ping(websocket::ping_data(std::to_string(pinged).c_str()), [&](error_code ec) {
      pinging = false;
      if (ec) return void(failed = ec);
      page.c.tcp().expires_after(kLimit);
      if (++pinged < kPings && next < kMessages) return ping();
      last();
    });
  };
  page.c.tcp().expires_after(kLimit);
  read();
  ping();
  page.c.ioc.restart();
  page.c.ioc.run();
  sender.join();
  ASSERT_FALSE(failed) << failed.message() << " after message " << next;
  EXPECT_EQ(next, kMessages);
  EXPECT_TRUE(ended);
  ASSERT_EQ(pongs.size(), std::size_t(pinged) + 1);
  for (int i = 0; i < pinged; ++i)
    EXPECT_EQ(pongs[std::size_t(i)], std::to_string(i));
}

TEST(Endpoint, PingsDuringAFloodPlain) {
  pingsDuringAFlood<PlainStream>();
}
TEST(Endpoint, PingsDuringAFloodTls) {
  pingsDuringAFlood<TlsStream>();
}

// A text message must be UTF-8, as the WebSocket standard says: one that is not ends the
// connection with close code 1007, and nothing of it reaches the hub. A binary message is not
// checked; its bytes that are not UTF-8 reach the hub as U+FFFD.
TEST(Endpoint, InvalidUtf8EndsATextMessageAndIsReplacedInABinaryOne) {
  Bridge b;
  auto page = b.page();
  Ws<PlainStream> tab;
  ASSERT_FALSE(tab.open(b.port, "https://crm.example.com"));
  ASSERT_TRUE(tab.readUntil("hello"));
  const std::string bad = R"({"t":"open_chat","name":"a)"
                          "\xC3"
                          R"((b"})";

  tab.ws.binary(true);
  ASSERT_FALSE(tab.sendText(bad));
  auto chat = page->readUntil("open_chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat).at("name"), "a\xEF\xBF\xBD(b");

  tab.ws.text(true);
  ASSERT_FALSE(tab.sendText(bad));
  error_code ec;
  EXPECT_FALSE(tab.read(kLimit, &ec));
  EXPECT_EQ(tab.ws.reason().code, websocket::close_code::bad_payload) << ec.message();
  EXPECT_TRUE(page->quiet(300ms)) << "a message that ended its connection reached the page";
}

TEST(Endpoint, NotAnUpgradeGetsTheLibrarysAnswer) {
  Bridge b;
  testkit::LogCapture log;
  Raw raw(b.port);
  raw.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example.com\r\n\r\n");
  auto got = raw.waitClosed(kLimit);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 400")) << *got;
  for (const auto& l : log.lines())
    EXPECT_EQ(l.find("bağlantı açıldı"), std::string::npos);
}

// The context switches of every thread of this process so far, by thread id.
std::map<std::string, long> switchesByThread() {
  std::map<std::string, long> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    long sum = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::stol(line.substr(line.find(':') + 1));
    }
    out[t.path().filename().string()] = sum;
  }
  return out;
}

// The threads kept while idle sleep until work comes (they used to wake at every idle-exit
// deadline without acting on it); a thread started while others were held up still ends once
// idle.
TEST(Workers, IdleThreadsSleepAndExtraOnesEnd) {
  const auto others = switchesByThread();
  detail::Workers w({.threads = 2, .maxThreads = 8, .heldAfter = 5ms, .idleExit = 10ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 2; ++i)
    w.post([&, released] {
      released.wait();
      ++ran;
    });
  w.post([&] { ++ran; });  // runs on a thread started while the two are held
  const auto until = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i)
      std::this_thread::sleep_for(10ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return ran == 1; }));
  EXPECT_GT(w.threads(), 2u);
  release.set_value();
  ASSERT_TRUE(until([&] { return ran == 3 && w.threads() == 2; })) << w.threads();

  // Idle now (the supervisor too, after its last looks): over 30 idle-exit deadlines no thread
  // of the pool is woken.
  std::this_thread::sleep_for(300ms);
  const auto before = switchesByThread();
  std::this_thread::sleep_for(300ms);
  const auto now = switchesByThread();
  int pool = 0;
  for (const auto& [tid, n] : before) {
    if (others.contains(tid) || !now.contains(tid)) continue;
    ++pool;
    EXPECT_LE(now.at(tid) - n, 1) << "thread " << tid;
  }
  EXPECT_EQ(pool, 3);  // the two kept threads and the supervisor
}

}  // namespace
}  // namespace dovrel::bridge
