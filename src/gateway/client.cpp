/*
 * Sends JSON POSTs and reduces each answer to one Status or value. post builds the request, reads
 * the first JSON value of the body as an envelope and hands its data to the caller's decoder.
 * Claim and PageCode pass a lambda that fills a local of theirs, which they return only after post
 * has succeeded. The time limit is the one piece of shared state, an atomic read anew for each
 * request.
 */
#include "gateway/client.hpp"

#include <fmt/format.h>

#include <atomic>

#include "http/client.hpp"

namespace dovrel::gateway {

namespace {

std::atomic<std::chrono::milliseconds::rep> timeoutMs{15'000};

struct Envelope {
  std::string status;
  // Points into the parsed answer, so it may be used only while that value lives; post keeps both
  // in one scope.
  const jsonutil::Json* data = nullptr;  // absent or null: nullptr
};

// The envelope's members; nothing when they have the wrong types.
std::optional<Envelope> readEnvelope(const jsonutil::Json& j) {
  Envelope env;
  // A bare null passes as an envelope without status or data, so with HTTP status 502 post reports
  // "sunucu hatası (502)" and not an unreadable answer.
  if (j.is_null()) return env;
  if (!j.is_object()) return std::nullopt;
  if (!jsonutil::readField(j, "status", env.status)) return std::nullopt;
  if (const auto* d = jsonutil::field(j, "data"); d && !d->is_null()) env.data = d;
  return env;
}

}  // namespace

std::chrono::milliseconds requestTimeout() {
  return std::chrono::milliseconds(timeoutMs.load());
}

void setRequestTimeout(std::chrono::milliseconds d) {
  timeoutMs = d.count();
}

Status post(const Context& ctx, const std::string& url, const jsonutil::Json& body,
            const DataDecoder& out) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = jsonutil::compact(body);
  req.timeout = requestTimeout();
  req.maxBody = kMaxAnswer;
  auto resp = http::send(ctx, req);
  if (!resp) return std::unexpected(resp.error());

  // A body over the limit is read only up to it: an envelope that has not ended there fails.
  const auto value = jsonutil::firstValue(resp->body);
  const auto env = value ? readEnvelope(*value) : std::nullopt;
  if (!env) return fail(fmt::format("sunucu cevabı okunamadı ({})", resp->status));

  if (env->status == "success") {
    if (!env->data) return fail("sunucu cevabında veri yok");
    return out ? out(*env->data) : Status();
  }
  std::string message;
  // The result is dropped because an empty message has its own fallback, the text with the HTTP
  // status.
  if (env->data) (void)jsonutil::readField(*env->data, "message", message);
  if (message.empty()) message = fmt::format("sunucu hatası ({})", resp->status);
  return fail(std::move(message));
}

Result<session::Session> Claim(const Context& ctx, const std::string& baseURL,
                               const std::string& code) {
  session::Session s;
  jsonutil::Object body;
  body["code"] = code;
  auto st = post(ctx, baseURL + "/embed/desktop/claim", body, [&](const jsonutil::Json& data) {
    auto decoded = session::sessionFromJson(data);
    if (!decoded) return Status(std::unexpected(decoded.error()));
    s = std::move(*decoded);
    return Status();
  });
  if (!st) return std::unexpected(st.error());
  // Both values are required here because PageCode sends them with its request.
  if (s.Token.empty() || s.Uniq.empty()) return fail("eksik oturum bilgisi");
  s.BaseURL = baseURL;
  return s;
}

Result<std::string> PageCode(const Context& ctx, const session::Session& s) {
  std::string code;
  jsonutil::Object body;
  body["token"] = s.Token;
  body["uniq_code"] = s.Uniq;
  auto st = post(ctx, s.BaseURL + "/embed/desktop/code", body, [&](const jsonutil::Json& data) {
    if (!data.is_object()) return Status(fail("sayfa kodu cevabı bir nesne değil"));
    if (!jsonutil::readField(data, "code", code)) return Status(fail("sayfa kodu metin değil"));
    return Status();
  });
  if (!st) return std::unexpected(st.error());
  return code;
}

}  // namespace dovrel::gateway
