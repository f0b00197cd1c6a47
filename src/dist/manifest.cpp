#include "dist/manifest.hpp"

#include <sstream>

#include <fmt/format.h>

#include "dist/decode.hpp"
#include "dovrel/build_settings.hpp"
#include "gateway/http.hpp"
#include "util/json.hpp"

namespace dovrel::dist {
namespace {

using Json = nlohmann::json;

Status textList(const Json& obj, std::string_view key, std::vector<std::string>& out,
                std::string_view where) {
  const auto* v = jsonutil::field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(decode::typeError(where, "metin listesi"));
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return fail(decode::typeError(where, "metin listesi"));
    }
  }
  out = std::move(items);
  return {};
}

Result<config::Managed> managedFromJson(const Json& j) {
  config::Managed m;
  if (auto st = decode::object(j, "config"); !st) return fail(st.error());
  if (j.is_null()) return m;
  Status st = decode::text(j, "local_host", m.LocalHost, "config.local_host");
  if (st) st = decode::integer(j, "port", m.Port, "config.port");
  if (st) st = decode::text(j, "update", m.Update, "config.update");
  if (st) st = textList(j, "allowed_origins", m.AllowedOrigins, "config.allowed_origins");
  if (st) st = textList(j, "gateways", m.Gateways, "config.gateways");
  if (!st) return fail(st.error());
  return m;
}

Result<CertBundle> certFromJson(const Json& j) {
  CertBundle c;
  if (auto st = decode::object(j, "cert"); !st) return fail(st.error());
  Status st = decode::text(j, "cert", c.Cert, "cert.cert");
  if (st) st = decode::text(j, "key", c.Key, "cert.key");
  if (st) st = decode::text(j, "not_after", c.NotAfter, "cert.not_after");
  if (!st) return fail(st.error());
  return c;
}

// The first JSON value of the body; what follows it is not read.
std::optional<Json> firstValue(const std::string& body) {
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return j;
}

}  // namespace

std::string FetchError::text() const {
  return fmt::format("bildirim reddedildi (HTTP {} {}): {}", Status, Code, Message);
}

Result<Manifest> manifestFromJson(const Json& data) {
  Manifest m;
  // A success answer must carry its record: an absent or null "data" would otherwise read as
  // empty managed settings and overwrite the server's real ones.
  if (!data.is_object()) return fail(decode::typeError("data", "nesne"));
  if (const auto* v = jsonutil::field(data, "config")) {
    auto managed = managedFromJson(*v);
    if (!managed) return fail(managed.error());
    m.Config = std::move(*managed);
  }
  if (const auto* v = jsonutil::field(data, "update"); v && !v->is_null()) {
    auto r = releaseFromJson(*v);
    if (!r) return fail(r.error());
    m.Update = std::move(*r);
  }
  if (const auto* v = jsonutil::field(data, "cert"); v && !v->is_null()) {
    auto c = certFromJson(*v);
    if (!c) return fail(c.error());
    m.Cert = std::move(*c);
  }
  return m;
}

std::string manifestRequest(std::string_view token, std::string_view uniq, bool wantCert,
                            std::string_view version) {
  jsonutil::OrderedJson body;
  body["token"] = token;
  body["uniq_code"] = uniq;
  body["want_cert"] = wantCert;
  body["version"] = version;
  body["platform"] = build::kPlatform;
  return jsonutil::compact(body);
}

std::expected<Manifest, FetchFailure> Fetch(const Context& ctx, std::string_view baseURL,
                                            std::string_view token, std::string_view uniq,
                                            bool wantCert, std::string_view version) {
  auto plain = [](Error e) { return std::unexpected(FetchFailure{std::move(e), std::nullopt}); };

  http::Request req;
  req.method = "POST";
  req.url = std::string(baseURL) + "/embed/desktop/manifest";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = manifestRequest(token, uniq, wantCert, version);
  req.timeout = kFetchTimeout;
  req.maxBody = kManifestLimit;
  auto resp = http::send(ctx, req);
  if (!resp) return plain(resp.error());

  // The envelope: "status" must be a text when present; "data" stays raw until it is known.
  const Error unreadable(fmt::format("bildirim okunamadı (HTTP {})", resp->status));
  // Past the limit nothing is read: a value that the limit cuts off does not parse.
  auto env = firstValue(resp->body);
  if (!env || !(env->is_object() || env->is_null())) return plain(unreadable);
  std::string status;
  if (!decode::text(*env, "status", status, "status")) return plain(unreadable);
  const Json* data = jsonutil::field(*env, "data");
  const Json none;

  if (status == "success") {
    auto m = manifestFromJson(data ? *data : none);
    if (!m) return plain(m.error());
    return *m;
  }

  FetchError refusal;
  refusal.Status = resp->status;
  if (data && data->is_object()) {
    (void)decode::text(*data, "code", refusal.Code, "code");
    (void)decode::text(*data, "message", refusal.Message, "message");
  }
  Error e(refusal.text());
  return std::unexpected(FetchFailure{std::move(e), std::move(refusal)});
}

}  // namespace dovrel::dist
