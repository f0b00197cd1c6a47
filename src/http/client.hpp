// The process-wide HTTP client: libcurl with one shared connection cache, an overall time-out
// on top of the caller's cancellation (a cancel interrupts a request that waits on the
// network), the system's CA store for https and proxies from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::http {

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>>
      headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  std::chrono::milliseconds timeout{15000};  // overall: connect, send and the whole answer
  std::size_t maxBody = 1 << 20;             // answer bytes kept; more sets `overLimit`
};

struct Response {
  long status = 0;
  std::string statusText;  // the reason phrase as the server sent it ("Not Found")
  std::string body;        // at most maxBody bytes
  bool overLimit = false;  // the server sent more than maxBody bytes (the rest was not read)
};

// Sends one request and reads its answer. Errors: the transport failed, the time-out passed
// ("süre doldu" wrapped), or ctx was cancelled (Context::ErrCanceled wrapped).
Result<Response> send(const Context& ctx, const Request& req);

// Streams the answer body into `sink` as it arrives (a sink that returns false stops the
// transfer). The answer's status and reason are known before the first chunk reaches the sink;
// `onStatus` may refuse the body by returning false (then nothing reaches the sink).
struct StreamHandlers {
  std::function<bool(long status, const std::string& statusText)> onStatus;
  std::function<bool(std::string_view chunk)> sink;
};
Result<Response> stream(const Context& ctx, const Request& req, const StreamHandlers& handlers);

}  // namespace dovrel::http
