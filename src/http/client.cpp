/*
 * Runs HTTP requests over libcurl, blocking the calling thread until the answer is in, the time is
 * up or the context is cancelled. `send` and `stream` both go through `perform`, which drives one
 * easy handle with a multi handle of its own while the `Transfer` callbacks fill the response or
 * feed the caller's sink. The function table and the share handle are made on first use and kept
 * for the whole process; the other handles belong to a single request and are freed before
 * `perform` returns.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

namespace dovrel::http {
namespace {

// libcurl, opened with the first request rather than with the program: requests come only after
// the start-up (the gateway, the sync, the downloads), and the library with the fifteen objects
// it needs in turn would otherwise be loaded and bound before the program's first window, each of
// them also searched by every symbol that the toolkit's own libraries look up as they load.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The types come from curl's header through decltype, which does not evaluate its operand, so no
// entry makes the program itself need the library at link time.
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
};

// The library's functions, opened once for the whole process (and never closed).
Result<const Curl*> openCurl() {
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a request;
  // RTLD_LOCAL keeps the library's symbols out of the lookups of objects loaded later.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(fmt::format("HTTP kitaplığı açılamadı: {}", ::dlerror()));
  auto* c = new Curl;
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    // Gathers every absent name instead of stopping at the first, so one error reads for example
    // "curl_multi_poll, curl_multi_wakeup".
    if (!fn) missing += (missing.empty() ? "" : ", ") + std::string(name);
  };
  bind(c->globalInit, "curl_global_init");
  bind(c->shareInit, "curl_share_init");
  bind(c->shareSetopt, "curl_share_setopt");
  bind(c->easyInit, "curl_easy_init");
  bind(c->easySetopt, "curl_easy_setopt");
  bind(c->easyGetinfo, "curl_easy_getinfo");
  bind(c->easyStrerror, "curl_easy_strerror");
  bind(c->easyCleanup, "curl_easy_cleanup");
  bind(c->slistAppend, "curl_slist_append");
  bind(c->slistFreeAll, "curl_slist_free_all");
  bind(c->multiInit, "curl_multi_init");
  bind(c->multiAddHandle, "curl_multi_add_handle");
  bind(c->multiPerform, "curl_multi_perform");
  bind(c->multiInfoRead, "curl_multi_info_read");
  bind(c->multiPoll, "curl_multi_poll");
  bind(c->multiWakeup, "curl_multi_wakeup");
  bind(c->multiRemoveHandle, "curl_multi_remove_handle");
  bind(c->multiCleanup, "curl_multi_cleanup");
  if (!missing.empty()) {
    delete c;
    return fail(fmt::format("HTTP kitaplığı ({}) eksik: {}", kCurlLibrary, missing));
  }
  // Has to come before any handle is made. It runs once, because `curl()` calls this function from
  // the initializer of a static.
  c->globalInit(CURL_GLOBAL_DEFAULT);
  return c;
}

// The static's initializer runs once even when several threads send their first request together;
// the others wait for it. A failure is kept as well, so later requests get the same error without
// another try at loading.
Result<const Curl*> curl() {
  static const Result<const Curl*> lib = openCurl();
  return lib;
}

// One connection cache, DNS cache and TLS session cache for the whole process.
struct Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so a DNS lookup does not
  // wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(const Curl& c) {
    share = c.shareInit();
    c.shareSetopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    c.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The lock callbacks get this pointer back, so the object must keep its address as long as the
    // share is in use.
    c.shareSetopt(share, CURLSHOPT_USERDATA, this);
    c.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The access kind (shared or single) is ignored: a std::mutex has one mode, so readers exclude
  // each other too.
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
std::string failureText(const Curl& c, CURLcode code) {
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
    default:
      return fmt::format("bağlantı hatası ({}: {})", static_cast<int>(code), c.easyStrerror(code));
  }
}

Shared& shared(const Curl& c) {
  static Shared* s = new Shared(c);  // kept to the end of the process
  return *s;
}

// Fills in for a status line without a reason phrase, as in HTTP/2. A status not listed gives an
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

// The state of one request, handed to the callbacks as their user pointer. It lives on `perform`'s
// stack, and the callbacks run inside multiPerform on that same thread, so its fields need no
// lock.
struct Transfer {
  const Curl* curl = nullptr;
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const StreamHandlers* handlers = nullptr;
  Response resp;
  bool statusReported = false;
  bool refused = false;  // onStatus said no
  bool stopped = false;  // the sink said stop, or the body limit was reached

  // Reports the status once, before the first body byte.
  bool reportStatus() {
    // Later chunks get the first decision again without a second call to `onStatus`.
    if (statusReported) return !refused;
    statusReported = true;
    curl->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    if (resp.statusText.empty()) resp.statusText = standardReason(resp.status);
    if (handlers && handlers->onStatus && !handlers->onStatus(resp.status, resp.statusText)) {
      refused = true;
    }
    return !refused;
  }

  // Called for each header line, but only status lines matter here. It returns the full size
  // because libcurl takes any other count as an error and ends the transfer.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found": a new answer (after a redirect, or a 100 Continue).
      t->resp.statusText.clear();
      // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13 and
      // loses its line end. "HTTP/2 200 " followed by a line end leaves an empty reason, which
      // `reportStatus` then fills with "OK".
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
    return size * n;
  }

  // Returning 0 for a non-empty chunk makes libcurl end the transfer with CURLE_WRITE_ERROR;
  // `refused` or `stopped` is set first, so that `perform` can tell this from a real failure. With
  // a sink the body is not kept and `maxBody` does not apply.
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (!t->reportStatus()) return 0;
    if (t->handlers && t->handlers->sink) {
      if (!t->handlers->sink(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    // With maxBody 1048576 and 1040000 bytes held, room is 8576: a chunk of 16384 is cut to that
    // and sets `overLimit`, while one of exactly 8576 still passes. The min keeps the unsigned
    // subtraction from wrapping.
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
  // A context that is already over costs neither the loading of the library nor a connection.
  if (ctx.done()) return fail(Error::wrap(what + ": %w", ctx.err()));

  const auto lib = curl();
  if (!lib) return fail(what + ": " + lib.error().text());
  const Curl& c = **lib;
  CURL* easy = c.easyInit();
  if (!easy) return fail(what + ": istemci oluşturulamadı");
  Transfer t;
  t.curl = &c;
  t.easy = easy;
  t.req = &req;
  t.handlers = handlers;

  // The overall time-out is the shorter of the request's own and the context's deadline.
  auto timeout = req.timeout;
  bool ctxDeadlineFirst = false;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left < timeout) {
      // With 4000 ms left and a request time-out of 15000, 4000 is used. The floor of 1 matters
      // when the deadline has just passed, since libcurl reads 0 as no time-out at all.
      timeout = std::max(left, std::chrono::milliseconds(1));
      ctxDeadlineFirst = true;
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    // libcurl copies each string, so the temporary may go; the list itself is not copied and must
    // outlive the transfer.
    headers = c.slistAppend(headers, (name + ": " + value).c_str());
  }
  c.easySetopt(easy, CURLOPT_URL, req.url.c_str());
  c.easySetopt(easy, CURLOPT_SHARE, shared(c).share);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  c.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  c.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme such as file.
  c.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  c.easySetopt(easy, CURLOPT_MAXREDIRS, 10L);
  c.easySetopt(easy, CURLOPT_HTTPHEADER, headers);
  c.easySetopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  c.easySetopt(easy, CURLOPT_HEADERDATA, &t);
  c.easySetopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  c.easySetopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.method == "POST") {
    c.easySetopt(easy, CURLOPT_POST, 1L);
    // The size must be set before the body: COPYPOSTFIELDS copies at once, and without a size it
    // would stop at the first zero byte.
    c.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easySetopt(easy, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    // Replaces only the method's name in the request. A GET reaches neither branch, so a body set
    // on it is not sent.
    c.easySetopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      c.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      c.easySetopt(easy, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
  }

  // A multi handle serves this one transfer because its poll can be woken from another thread,
  // which is how a cancel interrupts a silent connection.
  CURLM* multi = c.multiInit();
  c.multiAddHandle(multi, easy);
  std::atomic<bool> cancelled{false};
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  // Runs on the thread that asks for the stop, or right here if the stop has already been asked
  // for. The flag is set before the wake-up, so the loop finds it set when the poll returns.
  onCancel.emplace(ctx.stopToken(), std::function<void()>([&] {
                     cancelled = true;
                     c.multiWakeup(multi);
                   }));

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (c.multiPerform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The transfer's own result comes only through this message; multiPerform's return value
      // reports on the multi handle alone.
      while (CURLMsg* msg = c.multiInfoRead(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (cancelled) break;
    // Returns early on socket activity, a libcurl timer or a wake-up; 1000 ms is just the longest
    // wait before the loop looks again.
    c.multiPoll(multi, nullptr, 0, 1000, nullptr);
    if (cancelled) break;
  }
  // Must precede multiCleanup: destroying the stop callback waits for a call still running on
  // another thread, so none can wake a freed handle afterwards.
  onCancel.reset();

  // An answer without a body never reached `onBody`, so its status is read here, while the easy
  // handle still exists. A refusal at this point changes nothing in the result.
  if (!cancelled && result == CURLE_OK) t.reportStatus();
  // The easy handle leaves the multi handle before either is freed, and the header list goes last
  // because the easy handle refers to it.
  c.multiRemoveHandle(multi, easy);
  c.multiCleanup(multi);
  c.easyCleanup(easy);
  c.slistFreeAll(headers);

  // Cancellation is tested first, so it wins even over a transfer that had just finished.
  if (cancelled) return fail(Error::wrap(what + ": %w", Context::ErrCanceled()));
  // Ended from our side, which counts as success: the caller gets the status and whatever body was
  // kept.
  if (result == CURLE_WRITE_ERROR && (t.stopped || t.refused)) return t.resp;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // Tells the caller whose limit ran out: the context's own error if its deadline was the
    // shorter, otherwise the deadline error for the request's time-out.
    return fail(Error::wrap(what + ": %w", ctxDeadlineFirst ? ctx.err() : Context::ErrDeadline()));
  }
  if (result != CURLE_OK) {
    return fail(what + ": " + failureText(c, result));
  }
  return t.resp;
}

}  // namespace

Result<Response> send(const Context& ctx, const Request& req) {
  return perform(ctx, req, nullptr);
}

// The handlers are held by pointer only, which is enough because `perform` returns after the last
// callback. Without a sink the body is collected as in `send`.
Result<Response> stream(const Context& ctx, const Request& req, const StreamHandlers& handlers) {
  return perform(ctx, req, &handlers);
}

}  // namespace dovrel::http
