/*
 * Runs one blocking HTTP transfer per call on libcurl, for a caller that wants the whole body or
 * one that takes it in chunks. Both entry points go through perform, which sets up an easy handle,
 * drives it with a private multi handle on the calling thread and turns the outcome into a
 * Response or a worded error. The header and body callbacks fill a Transfer on perform's stack
 * while the loop runs. State shared between calls sits in one process-wide share handle.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

namespace dovrel::http {
namespace {

// One connection cache, DNS cache and TLS session cache for the whole process.
struct Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl can share, indexed by the curl_lock_data value it
  // passes in, so work on the DNS cache doesn't hold up work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // libcurl hands this pointer back to lock and unlock, so the object must keep its address
    // while the share is in use.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The access kind is ignored: readers of the same data exclude each other too, as the mutex has
  // no shared mode.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// What went wrong with a transfer, in the words an operator reads. The library's own text carries
// changing details (how many milliseconds a refused connect took), so it is given only for the
// rare failures that have no text of ours.
std::string failureText(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return "sunucuya bağlanılamadı";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "sunucu adı çözülemedi";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "vekil sunucunun adı çözülemedi";
    case CURLE_SEND_ERROR:
      return "istek gönderilirken bağlantı koptu";
    case CURLE_RECV_ERROR:
      return "cevap alınırken bağlantı koptu";
    case CURLE_GOT_NOTHING:
      return "sunucu cevap vermeden bağlantıyı kapattı";
    case CURLE_PARTIAL_FILE:
      return "cevap eksik geldi";
    case CURLE_WEIRD_SERVER_REPLY:
      return "sunucu cevabı anlaşılamadı";
    case CURLE_SSL_CONNECT_ERROR:
      return "güvenli bağlantı kurulamadı";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "sunucunun sertifikası doğrulanamadı";
    case CURLE_TOO_MANY_REDIRECTS:
      return "çok fazla yönlendirme";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "adresin şeması desteklenmiyor";
    case CURLE_URL_MALFORMAT:
      return "adres geçersiz";
    // Example: CURLE_FAILED_INIT, which perform sets when the multi handle fails, comes out as
    // "bağlantı hatası (2: ...)" with libcurl's text after the number.
    default:
      return fmt::format("bağlantı hatası ({}: {})", static_cast<int>(code),
                         curl_easy_strerror(code));
  }
}

// The first transfer creates it; a static local is initialised once even when several threads
// arrive together. No destructor runs at exit, so a thread still in a transfer then doesn't lose
// the share.
Shared& shared() {
  static Shared* s = new Shared;  // kept to the end of the process
  return *s;
}

// Fills in the phrase when the status line had none, as with HTTP/2. A code not listed gives an
// empty text.
std::string standardReason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The state of one transfer, reached by the callbacks through a raw pointer. It must stay in place
// until the easy handle is cleaned up.
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const StreamHandlers* handlers = nullptr;
  Response resp;
  bool statusReported = false;
  bool refused = false;  // onStatus said no
  bool stopped = false;  // the sink said stop, or the body limit was reached

  // Reports the status once, before the first body byte.
  bool reportStatus() {
    // Later chunks get the first verdict again, so onStatus is asked once at most.
    if (statusReported) return !refused;
    statusReported = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    if (resp.statusText.empty()) resp.statusText = standardReason(resp.status);
    if (handlers && handlers->onStatus && !handlers->onStatus(resp.status, resp.statusText)) {
      refused = true;
    }
    return !refused;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found": a new answer (after a redirect, or a 100 Continue).
      t->resp.statusText.clear();
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13.
      // Without a second space the text stays empty and reportStatus supplies one.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) {
          std::string_view reason = line.substr(sp2 + 1);
          while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
            reason.remove_suffix(1);
          }
          t->resp.statusText = std::string(reason);
        }
      }
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // Returning 0 for a non-empty chunk makes libcurl end with CURLE_WRITE_ERROR; perform tells a
    // deliberate stop from a real failure by the refused and stopped flags.
    if (!t->reportStatus()) return 0;
    if (t->handlers && t->handlers->sink) {
      if (!t->handlers->sink(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    // With maxBody 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 bytes and sets overLimit,
    // while a chunk of 2 fits and leaves it unset. The limit doesn't apply when a sink takes the
    // body.
    const std::size_t room = t->req->maxBody - std::min(t->req->maxBody, t->resp.body.size());
    if (len > room) {
      t->resp.body.append(data, room);
      t->resp.overLimit = true;
      t->stopped = true;
      return 0;
    }
    t->resp.body.append(data, len);
    return len;
  }
};

Result<Response> perform(const Context& ctx, const Request& req, const StreamHandlers* handlers) {
  const std::string what = fmt::format("{} {}", req.method, req.url);
  if (ctx.done()) return fail(Error::wrap(what + ": %w", ctx.err()));

  CURL* easy = curl_easy_init();
  if (!easy) return fail(what + ": istemci oluşturulamadı");
  Transfer t;
  t.easy = easy;
  t.req = &req;
  t.handlers = handlers;

  // The overall time-out is the shorter of the request's own and the context's deadline.
  auto timeout = req.timeout;
  bool ctxDeadlineFirst = false;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left < timeout) {
      // At least 1 ms, because libcurl reads a time-out of 0 as no limit. With 4 s left and a
      // request time-out of 15 s, 4000 is used.
      timeout = std::max(left, std::chrono::milliseconds(1));
      ctxDeadlineFirst = true;
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared().share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so a server can't send the client on to a file or
  // another protocol.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size goes first: COPYPOSTFIELDS copies at once and would otherwise measure the body with
    // strlen, cutting it at a zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
  }

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  std::atomic<bool> cancelled{false};
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  // Runs on the thread that requests the stop, or right here if the stop came earlier. The flag is
  // set before the wakeup, so the loop sees it when poll returns.
  onCancel.emplace(ctx.stopToken(), std::function<void()>([&] {
                     cancelled = true;
                     curl_multi_wakeup(multi);
                   }));

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (cancelled) break;
    // Returns early on socket activity, a libcurl timer or the wakeup; a wakeup sent just before
    // the call isn't lost. 1000 ms is only the longest single wait.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (cancelled) break;
  }
  // Destroying the callback waits for one running on another thread, so nothing can touch multi
  // after it is cleaned up below.
  onCancel.reset();

  // An answer without a body never reaches onBody, so its status is reported here.
  if (!cancelled && result == CURLE_OK) t.reportStatus();
  // Removing the handle also halts a cancelled transfer midway. The header list goes last, as the
  // easy handle refers to it without a copy.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  // A cancel wins even over a transfer that had just finished.
  if (cancelled) return fail(Error::wrap(what + ": %w", Context::ErrCanceled()));
  // A stop by the sink, a refusal or the body limit counts as success and gives what was gathered
  // so far.
  if (result == CURLE_WRITE_ERROR && (t.stopped || t.refused)) return t.resp;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error::wrap(what + ": %w", ctxDeadlineFirst ? ctx.err() : Context::ErrDeadline()));
  }
  if (result != CURLE_OK) {
    return fail(what + ": " + failureText(result));
  }
  return t.resp;
}

}  // namespace

Result<Response> send(const Context& ctx, const Request& req) {
  return perform(ctx, req, nullptr);
}

// The handlers are used by reference and called on this thread, before the function returns.
// Without a sink the body collects in the Response, as for send.
Result<Response> stream(const Context& ctx, const Request& req, const StreamHandlers& handlers) {
  return perform(ctx, req, &handlers);
}

}  // namespace dovrel::http
