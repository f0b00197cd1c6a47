/*
 * Maps each HTTP request to a page, a file or a call on Sim, and turns the result into a Response.
 * Checks run in a fixed order: the Host header first, then the GET routes for pages and releases,
 * then the POST routes, which share one parsed JSON body. The CRM page routes also need a known
 * Origin, and the administration routes need the admin key. The state behind the answers lives in
 * Sim and in the state folder; the handler itself keeps none between requests.
 */
#include "routes.hpp"

#include <regex>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::crmsim {

namespace {

constexpr const char* kGateway = "/chat-gateway";

// Sharing its name with the text namespace is harmless: lookup before "::" ignores functions, so
// text::trimSpace still finds the namespace.
Response text(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body) + "\n", {}, {}};
}

Response json(const Answer& a) {
  Response r;
  r.status = a.status;
  r.body = jsonutil::compact(a.body);
  if (!a.setCookie.empty()) r.headers.emplace_back("Set-Cookie", a.setCookie);
  return r;
}

std::string contentType(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The file is read again for each request, so an edited page shows without a restart. With nosniff
// the browser trusts the declared type, so a new kind of script or style file needs its extension
// in contentType.
Response page(const std::filesystem::path& file) {
  auto body = files::read(file);
  if (!body) return text(404, "bulunamadı");
  Response r{200, contentType(file), std::move(*body), {}, {}};
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

std::string cookie(const Request& req, std::string_view name) {
  const std::string all = req.header("cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    const std::string part = text::trimSpace(std::string_view(all).substr(pos, end - pos));
    // The "=" right after the name keeps a longer name such as "crmsim_sid2" from matching. From
    // "a=1; crmsim_sid=abc" the second part gives "abc"; the first match wins.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

// The handler holds sim by reference, so sim must outlive it; the options are moved in and only
// read.
Handler makeHandler(Sim& sim, RouteOptions opts) {
  return [&sim, opts = std::move(opts)](const Request& req) -> Response {
    // A missing Host header reads as an empty string and is refused like an unknown name.
    if (!opts.hosts.contains(text::asciiLower(req.header("host")))) {
      return text(403, "bilinmeyen sunucu adı");
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";

    // Pages and their files.
    if (get && (path == "/" || path == "/index.html")) return page(opts.webDir / "crm.html");
    if (get && path == std::string(kGateway) + "/embed/desktop.html") {
      return page(opts.webDir / "desktop.html");
    }
    // The name may hold no slash and only the dot before its extension, so the path cannot leave
    // webDir. "/static/desktop.js" gives "desktop.js".
    static const std::regex staticRE(R"(^/static/([a-z0-9][a-z0-9-]*\.(js|css|svg))$)");
    if (std::smatch m; get && std::regex_match(path, m, staticRE)) {
      return page(opts.webDir / m[1].str());
    }
    static const std::regex releaseRE(
        R"(^/releases/(dovrel-[0-9]+\.[0-9]+\.[0-9]+(-[a-z0-9_-]+)?)$)");
    if (std::smatch m; get && std::regex_match(path, m, releaseRE)) {
      Response r;
      r.contentType = "application/octet-stream";
      // Only the path is handed over; the server takes the body from the file.
      r.file = opts.stateDir / "releases" / m[1].str();
      if (!std::filesystem::is_regular_file(r.file)) return text(404, "bulunamadı");
      return r;
    }

    if (!post) return text(get ? 404 : 405, get ? "bulunamadı" : "yöntem desteklenmiyor");

    // An empty body counts as {}, so calls without arguments, such as logout, need not send one.
    // Broken JSON becomes null and fails the object check, as an array does.
    const Json body =
        req.body.empty() ? Json(jsonutil::Object()) : jsonutil::parse(req.body).value_or(Json());
    if (!body.is_object()) {
      return json(refuse(400, "İstek gövdesi bir JSON nesnesi değil", "BAD_REQUEST"));
    }

    // The gateway API that the desktop calls, and the panel page's code redemption.
    const std::string gw = std::string(kGateway) + "/embed/desktop/";
    if (path == gw + "claim") return json(sim.claim(body));
    if (path == gw + "code") return json(sim.pageCode(body));
    if (path == gw + "manifest") return json(sim.manifest(body));
    if (path == gw + "session") return json(sim.redeem(body));

    // The CRM page's own API: only for requests from this server's pages.
    if (path.starts_with("/crm/api/")) {
      const std::string origin = req.header("origin");
      if (!sim.isPageOrigin(origin)) {
        return json(refuse(403, "Bu sayfa kod isteyemez", "BAD_ORIGIN"));
      }
      const std::string sid = cookie(req, "crmsim_sid");
      // 9 is the length of "/crm/api/", so "/crm/api/pair-code" leaves "pair-code"; the 7 further
      // down does the same for "/admin/".
      const std::string op = path.substr(9);
      if (op == "login") return json(sim.login(body));
      if (op == "logout") return json(sim.logout(sid));
      if (op == "me") return json(sim.me(sid));
      if (op == "pair-code") return json(sim.pairCode(sid, origin));
      if (op == "revoke") return json(sim.revokeOwn(sid));
      return text(404, "bulunamadı");
    }

    if (path.starts_with("/admin/")) {
      // Without the empty check, an unset key would match a request that has no X-Admin-Key
      // header.
      if (opts.adminKey.empty() || !equalConstantTime(req.header("x-admin-key"), opts.adminKey)) {
        return json(refuse(403, "Yönetici anahtarı geçersiz", "FORBIDDEN"));
      }
      const std::string op = path.substr(7);
      if (op == "pair-code") return json(sim.adminPairCode(body));
      if (op == "revoke") return json(sim.adminRevoke(body));
      if (op == "managed") return json(sim.adminManaged(body));
      if (op == "cert") return json(sim.adminCert());
      if (op == "release") {
        auto str = [&](const char* k) {
          const Json& v = jsonutil::at(body, k);
          return v.is_string() ? jsonutil::text(v.get_string()) : std::string();
        };
        // "file" is a path on the server's own machine, not uploaded content. Fields that are not
        // strings arrive as empty text.
        auto rel = publishRelease(opts.stateDir, opts.releaseKey, str("file"), str("version"),
                                  str("platform"), str("notes"));
        if (!rel) return json(refuse(400, rel.error().text(), "BAD_RELEASE"));
        log::f("sürüm yayınlandı: {}", jsonutil::text(rel->at("version").get_string()));
        return json(ok(*rel));
      }
      if (op == "unpublish") {
        std::error_code ec;
        // Only the record goes; files under releases/ stay downloadable by name. Unpublishing
        // twice still answers ok.
        std::filesystem::remove(opts.stateDir / "release.json", ec);
        return json(ok(jsonutil::Object()));
      }
      return text(404, "bulunamadı");
    }
    return text(404, "bulunamadı");
  };
}

}  // namespace dovrel::crmsim
