// A small HTTP/1.1 server on a loopback address. Requests reach one handler function as plain
// records; the network side (and its compile cost) stays inside server.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace dovrel::crmsim {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // when set, the body is this file's content
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Binds and listens; port 0 takes a free port.
  static Result<std::unique_ptr<Server>> listen(const std::string& address, std::uint16_t port);
  ~Server();

  std::uint16_t port() const;
  // Serves until the process ends.
  void run(Handler handler, int threads);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::crmsim
