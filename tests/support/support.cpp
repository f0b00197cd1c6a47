/*
 * Gives tests scratch folders, file reads and writes, a record of the log, polling waits, shell
 * output and a scripted HTTP server. The server accepts on one thread and hands each connection to
 * a worker, which reads one request, records it, asks the current handler and plays out the reply.
 * Handler, requests and worker list share one mutex, while an atomic stop flag is polled during
 * socket reads and scripted waits so that the destructor can join the threads.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::testkit {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "dovrel-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so the template has to be a writable string.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, so the owner's are put back before the
  // removal. Errors land in `ec`, which keeps the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

LogCapture::LogCapture() {
  // The observer holds `this`, so the destructor has to unregister it before the mutex and the
  // lines go.
  id_ = log::addObserver([this](const std::string& m) {
    std::lock_guard lock(mu_);
    lines_.push_back(m);
  });
}

LogCapture::~LogCapture() {
  log::removeObserver(id_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& message) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l == message) return true;
  }
  return false;
}

bool LogCapture::waitFor(const std::string& message, std::chrono::milliseconds timeout) const {
  return testkit::waitFor([&] { return contains(message); }, timeout);
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), "127.0.0.1") {}

HttpServer::HttpServer(Handler handler, const std::string& ipv4)
    : handler_(std::move(handler)), host_(ipv4) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("test http server: bad address " + host_);
  }
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
  // running at once do not collide.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("test http server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop needs the listening socket; a client that connects before the
  // thread runs waits in the listen queue.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // The acceptor ends first, so no worker is added after the list is taken and the socket is not
  // closed under its poll.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    // The list is swapped out so that the joins happen without the lock, which serve() needs to
    // record a request; joining under it could deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    t.join();
}

std::string HttpServer::url() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {
// Reads with a short poll so that the server can stop; false when the peer closed.
bool readSome(int fd, std::string& buf, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char tmp[16384];
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that could end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void waitForStop(const std::atomic<bool>& stop) {
  while (!stop)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

void HttpServer::serve(int fd) {
  std::string buf;
  for (;;) {
    std::size_t headEnd;
    // The whole buffer is searched after each read, as the blank line may be split between two
    // reads.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(fd, buf, stop_)) {
        ::close(fd);
        return;
      }
    }
    HttpRequest req;
    std::istringstream head(buf.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    std::size_t contentLength = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = text::asciiLower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      if (name == "content-length") contentLength = std::stoul(value);
      req.headers[name] = value;
    }
    buf.erase(0, headEnd + 4);
    while (buf.size() < contentLength) {
      if (!readSome(fd, buf, stop_)) {
        ::close(fd);
        return;
      }
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);

    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // Copied so that the handler runs without the lock and may itself call requests(), which
      // already holds this request, or setHandler(). Handlers of several connections can run at
      // the same time.
      handler = handler_;
    }
    const HttpReply reply = handler(req);
    if (reply.delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The order decides when several options are set: hang wins over reset, and reset over raw.
    // The delay has passed before any of them.
    if (reply.hang) {
      waitForStop(stop_);
      ::close(fd);
      return;
    }
    if (reply.reset) {
      // Lingering for zero seconds makes close drop the connection with a reset instead of the
      // usual orderly end.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(fd);
      return;
    }
    if (!reply.raw.empty()) {
      writeAll(fd, reply.raw);
    } else {
      std::ostringstream out;
      // A given contentLength is sent even when it differs from the body: 100 with a 10-byte body
      // plays an answer cut short.
      out << "HTTP/1.1 " << reply.status << ' ' << reasonOf(reply.status) << "\r\n"
          << "Content-Type: " << reply.contentType << "\r\n"
          << "Content-Length: " << reply.contentLength.value_or(reply.body.size()) << "\r\n"
          << "Connection: close\r\n\r\n"
          << reply.body;
      writeAll(fd, out.str());
    }
    if (reply.stall) waitForStop(stop_);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // This last look catches a condition met during the final sleep, and gives a zero timeout its
  // one check.
  return pred();
}

std::string run(const std::string& cmd) {
  std::string out;
  // A shell that can't be started gives empty text, and the command's exit status is dropped.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace dovrel::testkit
