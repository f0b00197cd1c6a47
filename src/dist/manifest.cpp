/*
 * Asks the server for managed settings, a release and a certificate in one POST, and turns the
 * JSON answer into a Manifest or a reason why there is none. Fetch sends the body built by
 * manifestRequest and reads the envelope. A "success" status passes "data" to manifestFromJson,
 * which hands each section to its own decoder; another status becomes a FetchError. Decoding is
 * strict, so one field of the wrong type fails the whole manifest. The release signature is not
 * checked here and nothing is saved, which leaves both to the caller.
 */
#include "dist/manifest.hpp"

#include <fmt/format.h>

#include "dovrel/build_settings.hpp"
#include "http/client.hpp"
#include "util/json.hpp"

namespace dovrel::dist {
namespace {

using jsonutil::Json;

// Stricter than decodeManaged for the settings file: that one blanks a bad field and goes on, this
// one refuses the record and names the field, such as "config.port".
Result<config::Managed> managedFromJson(const Json& j) {
  config::Managed m;
  if (!j.is_object() && !j.is_null()) return fail(decodeError("config", "nesne"));
  auto bad = [](std::string_view key, std::string_view kind) {
    return fail(decodeError("config." + std::string(key), kind));
  };
  if (!jsonutil::readField(j, "local_host", m.LocalHost)) return bad("local_host", "metin");
  if (!jsonutil::readField(j, "port", m.Port)) return bad("port", "tam sayı");
  if (!jsonutil::readField(j, "update", m.Update)) return bad("update", "metin");
  for (auto [key, out] :
       {std::pair<const char*, std::vector<std::string>*>{"allowed_origins", &m.AllowedOrigins},
        {"gateways", &m.Gateways}}) {
    if (!jsonutil::readField(j, key, *out)) return bad(key, "metin listesi");
  }
  return m;
}

// Checks types only. The PEM texts are not parsed and NotAfter stays a plain string.
Result<CertBundle> certFromJson(const Json& j) {
  CertBundle c;
  if (!j.is_object() && !j.is_null()) return fail(decodeError("cert", "nesne"));
  for (auto [key, out] : {std::pair<const char*, std::string*>{"cert", &c.Cert},
                          {"key", &c.Key},
                          {"not_after", &c.NotAfter}}) {
    if (!jsonutil::readField(j, key, *out)) {
      return fail(decodeError("cert." + std::string(key), "metin"));
    }
  }
  return c;
}

}  // namespace

std::string FetchError::text() const {
  return fmt::format("bildirim reddedildi (HTTP {} {}): {}", Status, Code, Message);
}

Result<Manifest> manifestFromJson(const Json& data) {
  Manifest m;
  // A success answer must carry its record: an absent or null "data" would otherwise read as
  // empty managed settings and overwrite the server's real ones.
  if (!data.is_object()) return fail(decodeError("data", "nesne"));
  if (const auto* v = jsonutil::field(data, "config")) {
    auto managed = managedFromJson(*v);
    if (!managed) return fail(managed.error());
    m.Config = std::move(*managed);
  }
  // Null counts as absent here, so the optional stays empty instead of holding a blank release
  // that would later fail Verify.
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
  jsonutil::Object body;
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
  // For failures without a refusal: the empty optional lets callers tell a missing or unusable
  // answer from a server that said no.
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
  auto env = jsonutil::firstValue(resp->body);
  if (!env || !(env->is_object() || env->is_null())) return plain(unreadable);
  std::string status;
  if (!jsonutil::readField(*env, "status", status)) return plain(unreadable);
  // Points into env, so env must stay alive and unchanged until the last use of data.
  const Json* data = jsonutil::field(*env, "data");
  const Json none;

  // The status text in the body decides the branch; the HTTP code is only reported in errors.
  if (status == "success") {
    auto m = manifestFromJson(data ? *data : none);
    if (!m) return plain(m.error());
    return *m;
  }

  // Code and message are optional. With neither, an HTTP 403 still counts as a refusal, with both
  // texts empty.
  FetchError refusal;
  refusal.Status = resp->status;
  if (data && data->is_object()) {
    (void)jsonutil::readField(*data, "code", refusal.Code);
    (void)jsonutil::readField(*data, "message", refusal.Message);
  }
  // The text must be built before refusal is moved from on the next line.
  Error e(refusal.text());
  return std::unexpected(FetchFailure{std::move(e), std::move(refusal)});
}

}  // namespace dovrel::dist
