// Test helpers shared by the module tests: temporary folders, log capture, and a small real
// HTTP/1.1 server on 127.0.0.1 whose answers each test scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::testkit {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& p);

// The tests' one wait: asks `pred` until it holds or `timeout` has passed, and gives its last
// answer. It asks again after 5 ms at first, then less often, up to every 50 ms, so that a quick
// condition is seen at once and a slow one (a window on the screen) is not asked in a busy loop.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(15));
// The standard output of a shell command.
std::string run(const std::string& cmd);
void writeText(const std::filesystem::path& p, const std::string& data);

// Collects the process log's messages while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& message) const;
  // Waits up to `timeout` until a message equal to `message` has been logged.
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout) const;

 private:
  int id_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::optional<std::size_t> contentLength;  // header value; the body's size when unset
  std::chrono::milliseconds delay{0};        // wait before answering
  bool hang = false;   // answer nothing; keep the connection open until the server stops
  bool stall = false;  // after the answer, keep the connection open until the server stops
  bool reset = false;  // drop the connection with a reset instead of answering
  std::string raw;     // when set, written as it is instead of a formed answer
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  // Listens on `ipv4` (an address of this machine or of the test's own network namespace).
  HttpServer(Handler handler, const std::string& ipv4);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://ADDRESS:PORT", 127.0.0.1 unless given
  std::vector<HttpRequest> requests() const;
  void setHandler(Handler handler);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace dovrel::testkit
