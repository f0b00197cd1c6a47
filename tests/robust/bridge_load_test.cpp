// The bridge under load and misbehaving clients, over real loopback sockets: silent and
// half-spoken connections by the thousand, a call window that stops reading, and long ordered
// streams under concurrent traffic. What must hold: the panel page and the call windows keep
// exchanging call states, nothing is lost or reordered, and every resource taken for a
// connection is given back when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "robust/bridge.hpp"
#include "support/support.hpp"

namespace dovrel::robust {
namespace {

Json callState(int seq, std::size_t pad = 0) {
  Json call = {{"id", "c" + std::to_string(seq)}, {"state", "ringing"}, {"seq", seq}};
  if (pad) call.as_object()["pad"] = std::string(pad, 'x');
  return {{"t", "call_state"}, {"calls", jsonutil::Array{call}}, {"ringing", 1}, {"active", 0}};
}

constexpr int kTcpEstablished = 1;  // the state's number in /proc/net/tcp

int seqOf(const Json& m) {
  if (!m.is_object() || testkit::text(m, "t") != "call_state" ||
      !testkit::member(m, "calls").is_array() || m.at("calls").as_array().empty()) {
    return -1;
  }
  const Json& seq = testkit::member(m.at("calls").at(0), "seq");
  return seq.is_int64() ? static_cast<int>(seq.get_int64()) : -1;
}

// The page sends call states one at a time; the call window answers each with a command that
// the page must receive. Gives the number of round trips completed.
int exchange(WsClient& page, WsClient& popup, int rounds, int first = 0) {
  for (int i = first; i < first + rounds; ++i) {
    if (!page.send(callState(i))) return i - first;
    auto got = popup.recvType("call_state");
    if (!got || seqOf(*got) != i) return i - first;
    if (!popup.send({{"t", "call_cmd"}, {"action", "answer"}, {"id", "c" + std::to_string(i)}})) {
      return i - first;
    }
    auto cmd = page.recvType("call_cmd");
    if (!cmd || testkit::text(*cmd, "id") != "c" + std::to_string(i)) return i - first;
  }
  return rounds;
}

TEST(BridgeLoad, SilentAndHalfSpokenConnectionsAreDroppedWhileCallsFlow) {
  ASSERT_GE(raiseFileLimit(), 2600u) << "the test needs room for its connections";
  app::BridgeOptions opts;
  opts.serve.firstByteWait = 2s;
  opts.serve.headerWait = 2s;
  Bridge b({}, opts);
  ASSERT_NE(b.port(), 0);

  auto page = b.page();
  auto popup = b.popup();
  ASSERT_EQ(exchange(page, popup, 5), 5);
  const std::size_t filesBefore = openFiles();
  const std::size_t threadsBefore = threads();

  const int silentCount = longRun() ? 4000 : 1000;
  const int halfCount = longRun() ? 800 : 200;
  std::vector<int> silent, half;
  for (int i = 0; i < silentCount; ++i) {
    const int fd = dial(b.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back(fd);
  }
  for (int i = 0; i < halfCount; ++i) {
    const int fd = dial(b.port());
    ASSERT_GE(fd, 0);
    // Half of them plain, half of them the start of a TLS handshake record.
    const std::string_view start =
        i % 2 ? std::string_view("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOri")
              : std::string_view("\x16\x03\x01\x02\x00\x01", 6);
    ASSERT_TRUE(writeAll(fd, start));
    half.push_back(fd);
  }

  // With all of them connected, the page and the call window go on exchanging.
  EXPECT_EQ(exchange(page, popup, 100, 100), 100);

  // Each of them is dropped at its deadline, without a byte written to it. One minute in all
  // for every one of them to go, so that a listener that never drops them fails in a minute.
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  int stillOpen = 0, answered = 0;
  for (int fd : silent) {
    auto r = waitClosed(fd, left());
    if (!r) ++stillOpen;
    if (r && *r) ++answered;
    ::close(fd);
  }
  for (int fd : half) {
    // A broken TLS handshake may be told so with an alert; a half request gets nothing.
    if (!waitClosed(fd, left())) ++stillOpen;
    ::close(fd);
  }
  EXPECT_EQ(stillOpen, 0);
  EXPECT_EQ(answered, 0) << "silent connections must be closed without an answer";

  // The exchange still works, and what the dropped connections took is given back.
  EXPECT_EQ(exchange(page, popup, 20, 1000), 20);
  std::size_t files = 0;
  testkit::waitFor([&] { return (files = openFiles()) <= filesBefore; }, 10s);
  EXPECT_LE(files, filesBefore);
  // A handler thread that the pool added on a busy machine ends after its idle time (5 s).
  std::size_t threadsNow = 0;
  testkit::waitFor([&] { return (threadsNow = threads()) <= threadsBefore; }, 10s);
  EXPECT_LE(threadsNow, threadsBefore);
}

// A call window that stops reading is cut off at one of its two bounds, whichever comes
// first: the bytes waiting for it pass the queue limit, or its queue makes no progress for the
// write time-out. Each case makes only one of them reachable. The other call windows get every
// call state, in order, and every command they send on reaches the page.
TEST(BridgeLoad, CallWindowThatStopsReadingIsCutOffOthersLoseNothing) {
  struct Case {
    const char* bound;
    std::size_t queueLimit;
    std::chrono::milliseconds writeTimeout;
  };
  const Case cases[] = {{"queue limit", 1 << 20, 600s}, {"no progress", std::size_t(1) << 32, 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    app::BridgeOptions opts;
    opts.endpoint.queueLimit = c.queueLimit;
    opts.endpoint.writeTimeout = c.writeTimeout;
    Bridge b({}, opts);
    ASSERT_NE(b.port(), 0);

    auto page = b.page();
    auto good = b.popup();
    auto stuck = b.popup(/*rcvbuf=*/4096);  // announced, then never read again
    auto other = b.popup();

    // Large call states (50 kB each; more than the socket buffers can hold in all) fill the
    // stuck window's buffers. The others answer each one with a command.
    const int count = longRun() ? 2000 : 200;
    std::atomic<bool> ok{true};
    // The page stays at most a few call states ahead of what the reading windows have read, so
    // that their queues stay far below the queue limit however slowly this test reads them;
    // the stuck window's queue grows all the same.
    constexpr int kAhead = 8;
    std::counting_semaphore<kAhead> room(kAhead);
    std::thread reader([&] {
      for (int i = 0; i < count && ok; ++i) {
        auto a = good.recvType("call_state", 30s);
        auto c = other.recvType("call_state", 30s);
        if (!a || !c || seqOf(*a) != i || seqOf(*c) != i) {
          ADD_FAILURE() << "call state " << i << " did not reach the reading call windows";
          ok = false;
          break;
        }
        room.release();
        const std::string n = std::to_string(i);
        if (!good.send({{"t", "call_cmd"}, {"action", "hold"}, {"id", "g" + n}}) ||
            !other.send({{"t", "call_cmd"}, {"action", "hold"}, {"id", "o" + n}})) {
          ADD_FAILURE() << "a reading call window could not send";
          ok = false;
          break;
        }
      }
    });
    std::thread commands([&] {
      int g = 0, o = 0;
      while ((g < count || o < count) && ok) {
        auto cmd = page.recvType("call_cmd", 30s);
        if (!cmd) {
          ADD_FAILURE() << "the page stopped getting commands after g" << g << " and o" << o;
          ok = false;
          break;
        }
        const std::string id = testkit::text(*cmd, "id");
        int& next = id.starts_with("g") ? g : o;
        if (id.substr(1) != std::to_string(next)) {
          ADD_FAILURE() << "command " << id << " lost or out of order";
          ok = false;
          break;
        }
        ++next;
      }
    });
    for (int i = 0; i < count && ok; ++i) {
      if (!room.try_acquire_for(30s)) {
        if (ok) ADD_FAILURE() << "the reading call windows did not get call state " << i - kAhead;
        ok = false;
        break;
      }
      if (!page.send(callState(i, 50000))) {
        ADD_FAILURE() << "the page could not send call state " << i;
        ok = false;
      }
    }
    reader.join();
    commands.join();
    EXPECT_TRUE(ok);

    // The stuck window is cut off by the server, without a byte read from it here: a read
    // would be progress to the server, and the exchange may end before the write time-out.
    std::optional<int> serverEnd;
    EXPECT_TRUE(testkit::waitFor(
        [&] { return (serverEnd = peerTcpState(stuck.fd())) != kTcpEstablished; }, 30s))
        << "the server's end of the stuck call window's connection is still established (state "
        << serverEnd.value_or(0) << ")";
    // What it can still read ends early, with the end of the connection.
    auto got = waitClosed(stuck.fd(), 30s);
    ASSERT_TRUE(got.has_value()) << "the connection of the stuck call window is still open";
    EXPECT_LT(*got, static_cast<std::size_t>(count) * 50000);
    // And the page is still served: a command from a call window reaches it.
    ASSERT_TRUE(good.send({{"t", "call_cmd"}, {"action", "hangup"}, {"id", "last"}}));
    auto cmd = page.recvType("call_cmd", 30s);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(testkit::text(*cmd, "id"), "last");
  }
}

// A call window that announces itself while the page is busy sending call states is given the
// stored state and then every new one: what it sees must never go back to an older state.
TEST(BridgeLoad, CallWindowJoiningDuringAStreamNeverSeesAnOlderState) {
  Bridge b;
  ASSERT_NE(b.port(), 0);
  auto page = b.page();
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    for (int i = 0; !stop; ++i) {
      if (!page.send(callState(i))) return;
    }
  });
  const int joins = longRun() ? 2000 : 200;
  int backwards = 0;
  std::string example;
  for (int j = 0; j < joins; ++j) {
    WsClient w;
    ASSERT_TRUE(w.open(b.port(), kShellOrigin));
    ASSERT_TRUE(w.recvType("hello").has_value());
    ASSERT_TRUE(w.send({{"t", "popup"}, {"key", kPageKey}}));
    int last = -1;
    for (int k = 0; k < 5; ++k) {
      auto m = w.recvType("call_state");
      ASSERT_TRUE(m.has_value());
      const int seq = seqOf(*m);
      if (seq < last) {
        ++backwards;
        example = std::to_string(last) + " then " + std::to_string(seq);
      }
      last = std::max(last, seq);
    }
  }
  stop = true;
  stream.join();
  EXPECT_EQ(backwards, 0) << "call windows saw an older call state after a newer one, e.g. "
                          << example;
}

TEST(BridgeLoad, LongStreamArrivesInOrderUnderTrafficFromFiftyOthers) {
  ASSERT_GE(raiseFileLimit(), 256u);
  Bridge b;
  ASSERT_NE(b.port(), 0);
  auto page = b.page();
  auto popup = b.popup();

  const int count = longRun() ? 100000 : 10000;
  const int tabs = 50;
  const int perTab = longRun() ? 2000 : 200;
  const int toPage = 20;

  std::vector<WsClient> others;
  for (int i = 0; i < tabs; ++i)
    others.push_back(b.tab());

  // The call window reads the page's stream.
  std::atomic<int> received{0};
  std::atomic<bool> streamOK{true};
  std::thread popupReader([&] {
    for (int i = 0; i < count; ++i) {
      auto m = popup.recvType("call_state", 60s);
      if (!m || seqOf(*m) != i) {
        ADD_FAILURE() << "message " << i << " lost or out of order: "
                      << (m ? testkit::dump(*m) : std::string("nothing"));
        streamOK = false;
        return;
      }
      received = i + 1;
    }
  });

  // The page reads what the fifty tabs send it, checking each tab's own order.
  std::vector<int> nextFromTab(tabs, 0);
  std::atomic<bool> tabsOK{true};
  std::thread pageReader([&] {
    for (int n = 0; n < tabs * toPage; ++n) {
      auto m = page.recvType("open_chat", 60s);
      if (!m) {
        ADD_FAILURE() << "the page stopped receiving after " << n << " messages";
        tabsOK = false;
        return;
      }
      const int tab = std::stoi(testkit::text(*m, "phone", "-1"));
      const int seq = std::stoi(testkit::text(*m, "subno", "-1"));
      if (tab < 0 || tab >= tabs || seq != nextFromTab[tab]) {
        ADD_FAILURE() << "tab message out of order: " << testkit::dump(*m);
        tabsOK = false;
        return;
      }
      ++nextFromTab[tab];
    }
  });

  // Each tab's first `toPage` messages are chats for the page (a tab may have twenty passed on at
  // once, and more only as time goes by); the rest are subscriptions, which the hub answers on
  // the tab's own connection.
  std::vector<std::thread> senders;
  for (int t = 0; t < tabs; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < perTab; ++i) {
        if (i < toPage) {
          others[t].send({{"t", "open_chat"},
                          {"phone", std::to_string(t)},
                          {"name", "Sekme"},
                          {"subno", std::to_string(i)}});
        } else {
          others[t].send({{"t", "subscribe"}});
        }
      }
    });
  }
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(page.send(callState(i)));

  for (auto& s : senders)
    s.join();
  popupReader.join();
  pageReader.join();
  EXPECT_TRUE(streamOK);
  EXPECT_EQ(received.load(), count);
  EXPECT_TRUE(tabsOK);
}

}  // namespace
}  // namespace dovrel::robust
