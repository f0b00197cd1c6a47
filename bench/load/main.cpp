// dovrel-load: the bridge's load client and benchmark driver.
//
//   dovrel-load run --url URL [--key KEY] [--pid PID] [--quick] [--only NAME,...]
//       Runs every measurement against one server and prints one JSON object per figure:
//       {"metric":NAME,"value":X,"unit":U}. URL is ws://, wss:// (the bridge or the relay
//       written for comparison) or tcp:// (the raw relay). PID is the server's process, whose
//       resident memory is read from /proc. --only runs just the named measurements: tabs50,
//       memory, idle10k, lat0, lat200, shell, tput1, tput10, tput50, phone_req, connect.
//   dovrel-load tcp-relay
//       Serves the raw TCP relay (see tcp.cpp).
//   dovrel-load connect --url URL --count N
//       Opens N idle connections as browser tabs and keeps them until standard input ends.
//
// The client plays every part: the panel page (role "page"), call windows ("popup") and
// browser tabs. Times are taken with one steady clock in this process: a sender notes when it
// sent message n, the receiver's thread notes when it arrived.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link.hpp"
#include "tcp.hpp"

namespace dovrel::load {

std::optional<Target> parseTarget(std::string_view url) {
  Target t;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  t.scheme = std::string(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  rest = rest.substr(0, slash);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  t.host = std::string(rest.substr(0, colon));
  t.port = std::string(rest.substr(colon + 1));
  if (t.scheme != "ws" && t.scheme != "wss" && t.scheme != "tcp") return std::nullopt;
  return t;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kShellOrigin = "dovrel://localhost";
constexpr const char* kTabOrigin = "https://bench.example.com";

struct Options {
  Target target;
  std::string key;
  int pid = 0;
  bool quick = false;
  std::vector<std::string> only;  // empty: every measurement
};

void emit(const char* metric, double value, const char* unit) {
  std::printf("{\"metric\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"}\n", metric, value, unit);
  std::fflush(stdout);
}

// A number of the server's /proc/PID/status ("VmRSS:" in KiB, "Threads:"); -1 when absent.
long procStatus(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      long v = 0;
      in >> v;
      return v;
    }
  }
  return -1;
}

long rssKiB(int pid) {
  return procStatus(pid, "VmRSS:");
}

// The number after "seq": (or after "q":" for phone requests); -1 when there is none.
long seqOf(std::string_view m) {
  auto at = m.find("\"seq\":");
  std::size_t skip = 6;
  if (at == std::string_view::npos) {
    at = m.find("\"q\":\"");
    skip = 5;
  }
  if (at == std::string_view::npos) return -1;
  long v = -1;
  const char* p = m.data() + at + skip;
  std::from_chars(p, m.data() + m.size(), v);
  return v;
}

bool contains(std::string_view m, std::string_view what) {
  return m.find(what) != std::string_view::npos;
}

// A call state of the size the panel sends while a call rings (about 330 bytes).
std::string callState(long seq) {
  return R"({"t":"call_state","calls":[{"id":"c-7f3a91","state":"ringing","dir":"in",)"
         R"("number":"+905551234567","name":"Ayşe Yılmaz","line":"1","queue":"Satış",)"
         R"("since":1765700000,"seq":)" +
         std::to_string(seq) +
         R"(}],"muted":false,"pc":true,"dial":false,"error":"","ringing":1,"active":0})";
}

std::string shellMsg(long seq) {
  return R"({"t":"shell","status":{"state":"online","label":"Çevrimiçi","seq":)" +
         std::to_string(seq) +
         R"(},"badges":{"phone":1,"chats":3,"internal":0,"system":0},"ringing":1,"in_call":false})";
}

std::string phoneReq(long seq) {
  return R"({"t":"phone_req","what":"history","q":")" + std::to_string(seq) + R"("})";
}

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}

  // A connection in the given role, greeted and announced.
  std::unique_ptr<Link> open(const std::string& role) {
    if (o_.target.scheme == "tcp") {
      auto l = openTcp(o_.target);
      l->send(role);
      expect(l->recv(), "ok");
      return l;
    }
    auto l = openWs(o_.target, role == "tab" ? kTabOrigin : kShellOrigin);
    expect(l->recv(), "\"hello\"");
    if (role != "tab") {
      l->send(R"({"t":")" + role + R"(","key":")" + o_.key + R"("})");
      if (role == "page") expect(l->recv(), "\"caps\"");
    }
    return l;
  }

  const Options& opts() const { return o_; }

 private:
  static void expect(const std::optional<std::string>& m, std::string_view what) {
    if (!m || !contains(*m, what)) {
      throw std::runtime_error("beklenen mesaj gelmedi: " + std::string(what) + " (gelen " +
                               (m ? *m : std::string("hiçbir şey")) + ")");
    }
  }
  Options o_;
};

// Reads a link on its own thread and notes when each numbered message arrived.
class Receiver {
 public:
  Receiver(std::unique_ptr<Link> l, std::size_t capacity, std::string type)
      : link_(std::move(l)), at_(capacity), type_(std::move(type)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() { stop(); }

  void stop() {
    if (thread_.joinable()) {
      link_->close();
      thread_.join();
    }
  }
  // How many numbered messages have arrived; highest seen + 1 when they come in order.
  long count() const { return count_.load(std::memory_order_acquire); }
  bool sawSync() const { return sync_.load(); }
  Clock::time_point at(long seq) const { return at_[static_cast<std::size_t>(seq)]; }
  bool inOrder() const { return inOrder_.load(); }
  // Blocks until count() reaches n or the deadline passes.
  bool waitCount(long n, Clock::duration limit = 60s) const {
    const auto until = Clock::now() + limit;
    for (long c = count(); c < n; c = count()) {
      if (Clock::now() > until) return false;
      count_.wait(c, std::memory_order_acquire);
    }
    return true;
  }
  Link& link() { return *link_; }

 private:
  void loop() {
    long next = 0;
    while (auto m = link_->recv()) {
      const auto now = Clock::now();
      if (!contains(*m, type_)) continue;
      const long seq = seqOf(*m);
      if (seq < 0) {
        sync_ = true;
        continue;
      }
      // Before the first sync message only leftovers arrive (a call window is given the last
      // stored call state when it announces itself).
      if (!sync_) continue;
      if (seq != next) inOrder_ = false;
      next = seq + 1;
      if (static_cast<std::size_t>(seq) < at_.size()) at_[static_cast<std::size_t>(seq)] = now;
      count_.fetch_add(1, std::memory_order_release);
      count_.notify_all();
    }
  }

  std::unique_ptr<Link> link_;
  std::vector<Clock::time_point> at_;
  std::string type_;
  mutable std::atomic<long> count_{0};
  std::atomic<bool> sync_{false};
  std::atomic<bool> inOrder_{true};
  std::thread thread_;
};

// Until every receiver has seen one: the page repeats a message numbered -1, so that call
// windows whose announcement is still being handled are in place before measuring.
void syncAll(Link& page, std::vector<std::unique_ptr<Receiver>>& rs, bool shell) {
  const auto until = Clock::now() + 30s;
  for (;;) {
    bool all = true;
    for (auto& r : rs)
      all = all && r->sawSync();
    if (all) return;
    if (Clock::now() > until) throw std::runtime_error("alıcılar hazır olmadı");
    page.send(shell ? shellMsg(-1) : callState(-1));
    std::this_thread::sleep_for(20ms);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Memory of the server idle, before any connection.
void idleMemory(Client& c) {
  const int pid = c.opts().pid;
  if (pid <= 0) return;
  emit("rss_idle", static_cast<double>(rssKiB(pid)) / 1024.0, "MiB");
  emit("threads_idle", static_cast<double>(procStatus(pid, "Threads:")), "");
}

// Memory of the server with `n` idle tab connections open, after they closed, and after a
// second round of as many: memory that a server keeps for reuse stays level over rounds, memory
// that it loses grows with each.
void memory(Client& c, int n) {
  const int pid = c.opts().pid;
  if (pid <= 0) return;
  auto mib = [pid] { return static_cast<double>(rssKiB(pid)) / 1024.0; };
  auto threads = [pid] { return static_cast<double>(procStatus(pid, "Threads:")); };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Link>> idle;
    for (int i = 0; i < n; ++i)
      idle.push_back(c.open("tab"));
    std::this_thread::sleep_for(1s);
    if (round == 0) {
      emit("rss_1000", mib(), "MiB");
      emit("threads_1000", threads(), "");
    }
    for (auto& l : idle)
      l->close();
    idle.clear();
    std::this_thread::sleep_for(3s);
    emit(round == 0 ? "rss_after" : "rss_after2", mib(), "MiB");
  }
}

// A desk's browser tabs: `n` idle tab connections (50), the server's resident memory with them
// and what they add to it, per tab.
void deskTabs(Client& c, int n) {
  const int pid = c.opts().pid;
  if (pid <= 0) return;
  const auto before = static_cast<double>(rssKiB(pid));
  std::vector<std::unique_ptr<Link>> idle;
  for (int i = 0; i < n; ++i)
    idle.push_back(c.open("tab"));
  std::this_thread::sleep_for(1s);
  const auto with = static_cast<double>(rssKiB(pid));
  emit("rss_50", with / 1024.0, "MiB");
  emit("tab_kib_50", (with - before) / n, "KiB");
  for (auto& l : idle)
    l->close();
}

// Many idle plain connections at once: the server's memory and threads while it holds them.
// Plain ws servers only (the raw relay spends a thread on each).
void manyIdle(Client& c, int n) {
  const int pid = c.opts().pid;
  if (pid <= 0 || c.opts().target.scheme != "ws") return;
  std::vector<std::unique_ptr<Link>> idle;
  try {
    for (int i = 0; i < n; ++i)
      idle.push_back(c.open("tab"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%zu bağlantıdan sonra: %s\n", idle.size(), e.what());
    return;
  }
  std::this_thread::sleep_for(1s);
  emit("rss_10000", static_cast<double>(rssKiB(pid)) / 1024.0, "MiB");
  emit("threads_10000", static_cast<double>(procStatus(pid, "Threads:")), "");
  for (auto& l : idle)
    l->close();
}

// Connections opened per second (TCP, TLS when wss, upgrade and greeting), by 4 openers.
void connectionRate(Client& c, int n) {
  constexpr int openers = 4;
  std::atomic<int> left{n};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < openers; ++i) {
    ts.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        try {
          c.open("tab")->close();
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : ts)
    t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "bağlantı kurulamadı: %d\n", failed.load());
  emit("conn_per_s", (n - failed) / secs, "1/s");
}

// The page's first message: a numbered -1 call state, which the bridge stores and gives to
// call windows as they announce themselves. Receivers ignore it; a stored call state of an
// earlier pass would otherwise arrive among the new numbers.
std::unique_ptr<Link> openPage(Client& c) {
  auto page = c.open("page");
  page->send(callState(-1));
  std::this_thread::sleep_for(50ms);
  return page;
}

// call_state from the page to one call window, one message at a time; `tabs` idle tabs
// connected meanwhile.
void latency(Client& c, int tabs, int samples, const char* p50, const char* p99) {
  std::vector<std::unique_ptr<Link>> idle;
  for (int i = 0; i < tabs; ++i)
    idle.push_back(c.open("tab"));
  auto page = openPage(c);
  std::vector<std::unique_ptr<Receiver>> rs;
  rs.push_back(std::make_unique<Receiver>(c.open("popup"), samples, "call_state"));
  syncAll(*page, rs, false);
  std::vector<double> lat;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    page->send(callState(i));
    if (!rs[0]->waitCount(i + 1)) throw std::runtime_error("call_state gelmedi");
    lat.push_back(micros(rs[0]->at(i) - t0));
  }
  emit(p50, percentile(lat, 50), "us");
  emit(p99, percentile(lat, 99), "us");
  page->close();
  for (auto& l : idle)
    l->close();
}

// "shell" from the page to `tabs` tabs: the time until the last one has it.
void broadcast(Client& c, int tabs, int rounds) {
  auto page = c.open("page");
  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < tabs; ++i) {
    rs.push_back(std::make_unique<Receiver>(c.open("tab"), rounds, "\"shell\""));
  }
  syncAll(*page, rs, true);
  std::vector<double> lat;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    page->send(shellMsg(i));
    Clock::time_point last = t0;
    for (auto& r : rs) {
      if (!r->waitCount(i + 1)) throw std::runtime_error("shell gelmedi");
      last = std::max(last, r->at(i));
    }
    lat.push_back(micros(last - t0));
  }
  emit("bcast200_p50", percentile(lat, 50), "us");
  emit("bcast200_p99", percentile(lat, 99), "us");
  page->close();
}

// call_state messages per second from the page to `n` call windows, sent as fast as the page
// can; every window must get every message, in order.
void fanOut(Client& c, int n, int messages, const char* metric) {
  auto page = openPage(c);
  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < n; ++i) {
    rs.push_back(std::make_unique<Receiver>(c.open("popup"), messages, "call_state"));
  }
  syncAll(*page, rs, false);
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i)
    page->send(callState(i));
  for (auto& r : rs) {
    if (!r->waitCount(messages, 120s)) throw std::runtime_error("call_state eksik");
    if (!r->inOrder()) throw std::runtime_error("call_state sırası bozuk");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  emit(metric, messages / secs, "msg/s");
  page->close();
}

// phone_req messages per second from `n` call windows, all sending at once, to the page.
void fanIn(Client& c, int n, int perWindow) {
  auto page = std::make_unique<Receiver>(c.open("page"), 0, "phone_req");
  std::vector<std::unique_ptr<Link>> popups;
  for (int i = 0; i < n; ++i)
    popups.push_back(c.open("popup"));
  // A request numbered -1 from each window tells when all are in place.
  const auto until = Clock::now() + 30s;
  for (auto& p : popups)
    p->send(phoneReq(-1));
  while (!page->sawSync()) {
    if (Clock::now() > until) throw std::runtime_error("sayfa hazır olmadı");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  const long base = page->count();
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (auto& p : popups) {
    ts.emplace_back([&p, perWindow] {
      for (int i = 0; i < perWindow; ++i)
        p->send(phoneReq(i));
    });
  }
  for (auto& t : ts)
    t.join();
  if (!page->waitCount(base + static_cast<long>(n) * perWindow, 120s)) {
    throw std::runtime_error("phone_req eksik");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  emit("phone_req50", n * perWindow / secs, "msg/s");
  for (auto& p : popups)
    p->close();
}

void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int run(const Options& o) {
  raiseFileLimit();
  Client c(o);
  const int k = o.quick ? 10 : 1;
  auto want = [&o](std::string_view name) {
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
  };
  if (want("memory")) idleMemory(c);
  if (want("tabs50")) deskTabs(c, 50);
  if (want("memory")) memory(c, 1000 / k);
  if (want("idle10k")) manyIdle(c, 10000 / k);
  if (want("lat0")) latency(c, 0, 2000 / k, "lat0_p50", "lat0_p99");
  if (want("lat200")) latency(c, 200, 2000 / k, "lat200_p50", "lat200_p99");
  if (want("shell")) broadcast(c, 200, 200 / k);
  if (want("tput1")) fanOut(c, 1, 20000 / k, "tput1");
  if (want("tput10")) fanOut(c, 10, 10000 / k, "tput10");
  if (want("tput50")) fanOut(c, 50, 4000 / k, "tput50");
  if (want("phone_req")) fanIn(c, 50, 400 / k);
  if (want("connect")) connectionRate(c, 1000 / k);
  return 0;
}

}  // namespace
}  // namespace dovrel::load

int main(int argc, char** argv) {
  using namespace dovrel::load;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* usage =
      "kullanım: dovrel-load run --url URL [--key ANAHTAR] [--pid PID] [--quick] [--only AD,...]\n"
      "          dovrel-load tcp-relay\n"
      "          dovrel-load connect --url URL --count N\n";
  if (args.empty()) {
    std::cerr << usage;
    return 2;
  }
  if (args[0] == "tcp-relay") return runTcpRelay();

  Options o;
  std::string url;
  int count = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::runtime_error("eksik değer: " + args[i]);
      return args[++i];
    };
    try {
      if (args[i] == "--url") {
        url = value();
      } else if (args[i] == "--key") {
        o.key = value();
      } else if (args[i] == "--pid") {
        o.pid = std::stoi(value());
      } else if (args[i] == "--count") {
        count = std::stoi(value());
      } else if (args[i] == "--quick") {
        o.quick = true;
      } else if (args[i] == "--only") {
        const std::string names = value();
        for (std::size_t at = 0; at <= names.size();) {
          const auto end = std::min(names.find(',', at), names.size());
          if (end > at) o.only.push_back(names.substr(at, end - at));
          at = end + 1;
        }
      } else {
        std::cerr << usage;
        return 2;
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n' << usage;
      return 2;
    }
  }
  auto t = parseTarget(url);
  if (!t) {
    std::cerr << "geçersiz adres: " << url << '\n' << usage;
    return 2;
  }
  o.target = *t;
  try {
    if (args[0] == "run") return run(o);
    if (args[0] == "connect") {
      Client c(o);
      std::vector<std::unique_ptr<Link>> open;
      for (int i = 0; i < count; ++i)
        open.push_back(c.open("tab"));
      std::printf("{\"event\":\"connected\",\"count\":%d}\n", count);
      std::fflush(stdout);
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "dovrel-load: " << e.what() << '\n';
    return 1;
  }
  std::cerr << usage;
  return 2;
}
