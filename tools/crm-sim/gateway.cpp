/*
 * Answers the requests of a CRM server from memory: operators log in with a password, pairing
 * codes are exchanged for desktop tokens, and a token buys page codes and the settings manifest.
 * Control runs from login through a pairing code to claim, then from the token to a page code and
 * redeem. Codes, tokens, logins, managed settings and the certificate share one mutex, which the
 * public request methods take and the inner helpers expect to be held. Operator records are passed
 * around as pointers into operators_, so that vector must keep its elements in place. Releases go
 * through files in the state folder instead.
 */
#include "gateway.hpp"

#include <algorithm>
#include <regex>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace dovrel::crmsim {

namespace {

// Counted from the login itself; later requests do not extend it.
constexpr std::chrono::hours kLoginTTL{12};

// Hex text of `bytes` random bytes, so 24 bytes give 48 digits. Without randomness the process
// ends, because callers have no way to report a failure and must not get a guessable value.
std::string newSecret(std::size_t bytes) {
  auto b = random::bytes(bytes);
  if (!b) {
    log::line(b.error().text());
    std::exit(1);
  }
  return text::hexLower(*b);
}

// Blanks go first so that a slash before a trailing blank is still at the end when slashes are
// cut: " ABC/ " becomes "abc".
std::string normOrigin(std::string_view o) {
  return text::trimRightAll(text::asciiLower(text::trimSpace(o)), '/');
}

// The text under `key`, or empty when absent or not a text.
std::string str(const Json& j, const char* key) {
  const Json& v = jsonutil::at(j, key);
  return v.is_string() ? jsonutil::text(v.get_string()) : std::string();
}

// The member `key` of an object, or nullptr.
const Json* member(const Json& j, const char* key) {
  return j.is_object() ? j.get_object().if_contains(key) : nullptr;
}

// An entry whose end equals `now` is already gone, the same boundary claim() and redeem() use. The
// maps are shared, so callers hold mu_.
template <class Map>
void dropExpired(Map& m, std::chrono::steady_clock::time_point now) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.expires <= now; });
}

const Answer kInvalidToken =
    refuse(401, "Oturum geçersiz; uygulamayı yeniden eşleştirin", "INVALID_TOKEN");

Answer notLoggedIn() {
  return refuse(401, "Oturum açılmamış", "NOT_LOGGED_IN");
}

// Holds every key the program may be sent, at its neutral value. normalizeManaged() relies on both
// lists being arrays here, since it appends to them directly.
jsonutil::Object emptyManaged() {
  jsonutil::Object m;
  m["local_host"] = "";
  m["port"] = 0;
  m["update"] = "";
  m["allowed_origins"] = jsonutil::Array();
  m["gateways"] = jsonutil::Array();
  return m;
}

}  // namespace

// The success envelope; the cookie stays empty and login() or logout() fills it in afterwards.
Answer ok(OJson data) {
  jsonutil::Object body;
  body["status"] = "success";
  body["data"] = std::move(data);
  return Answer{200, std::move(body), {}};
}

// The HTTP status travels in the Answer only, not in the body. An empty `code` leaves the member
// out altogether.
Answer refuse(int status, const std::string& message, const std::string& code) {
  jsonutil::Object data;
  if (!code.empty()) data["code"] = code;
  data["message"] = message;
  jsonutil::Object body;
  body["status"] = "error";
  body["data"] = std::move(data);
  return Answer{status, std::move(body), {}};
}

// One incomplete record fails the whole load. The name and company may be empty; the user, company
// code, password hash and a positive agent number may not.
Result<std::vector<Operator>> loadOperators(const std::filesystem::path& path) {
  auto raw = files::read(path);
  if (!raw) return fail(raw.error().error);
  // Unparsable text turns into a JSON null here and is then reported as "not an array".
  const Json j = jsonutil::parse(*raw).value_or(Json());
  if (!j.is_array()) return fail("operatör dosyası bir JSON dizisi değil: " + path.string());
  std::vector<Operator> out;
  for (const auto& e : j.get_array()) {
    Operator op;
    op.user = str(e, "user");
    op.name = str(e, "name");
    op.uniq = str(e, "uniq_code");
    op.company = str(e, "company");
    op.password = str(e, "password");
    const Json* id = member(e, "agent_id");
    if (id && id->is_int64()) op.agentId = id->get_int64();
    if (op.user.empty() || op.uniq.empty() || op.agentId <= 0 || op.password.empty()) {
      std::string shown;
      jsonutil::messageTo(shown, e);
      return fail("operatör kaydı eksik: " + shown);
    }
    out.push_back(std::move(op));
  }
  if (out.empty()) return fail("operatör dosyası boş: " + path.string());
  return out;
}

// The exact bytes that are signed, so any change here breaks verification of releases. Version
// 1.2.3 for platform "linux" with 2048 bytes gives "dovrel-desktop/1/linux", "1.2.3", the hash and
// "2048", joined by newlines with none at the end; an empty platform leaves the first line as
// "dovrel-desktop/1".
std::string releaseMessage(const std::string& platform, const std::string& version,
                           const std::string& sha256, std::int64_t size) {
  std::string head = "dovrel-desktop/1";
  if (!platform.empty()) head += "/" + platform;
  return head + "\n" + version + "\n" + text::asciiLower(sha256) + "\n" + std::to_string(size);
}

Result<OJson> publishRelease(const std::filesystem::path& stateDir, EVP_PKEY* key,
                             const std::filesystem::path& file, const std::string& version,
                             const std::string& platform, const std::string& notes) {
  // Both texts become part of a file name, and these patterns admit no path separator. The
  // platform may be empty, which means a release for all platforms.
  static const std::regex verRE(R"(^\d+\.\d+\.\d+$)");
  static const std::regex platformRE(R"(^[a-z0-9_-]{0,32}$)");
  if (!std::regex_match(version, verRE))
    return fail("sürüm biçimi geçersiz: " + text::quote(version));
  if (!std::regex_match(platform, platformRE)) {
    return fail("platform adı geçersiz: " + text::quote(platform));
  }
  auto digest = digestFile(file);
  if (!digest) return fail(digest.error());
  if (digest->size == 0) return fail("boş dosya yayınlanamaz: " + file.string());

  const std::string name = "dovrel-" + version + (platform.empty() ? "" : "-" + platform);
  const auto dir = stateDir / "releases";
  if (auto made = files::makeDirs(dir); !made) return fail(made.error());
  std::error_code ec;
  // Copied under a temporary name in the same folder and then renamed, so the final name does not
  // show a half-copied file.
  const auto tmp = dir / (name + ".tmp");
  std::filesystem::copy_file(file, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(tmp, dir / name, ec);
  if (ec) return fail("dosya kopyalanamadı: " + file.string() + ": " + ec.message());

  auto sig = sign(key, releaseMessage(platform, version, digest->sha256, digest->size));
  if (!sig) return fail(sig.error());
  jsonutil::Object rel;
  rel["version"] = version;
  rel["file"] = name;
  rel["sha256"] = digest->sha256;
  rel["size"] = digest->size;
  rel["signature"] = base64(*sig);
  rel["notes"] = notes;
  rel["platform"] = platform;
  // Written last: the manifest reads this file, so it must not name a release before the binary is
  // in place and the signature is made.
  if (auto w = files::writeAtomic(stateDir / "release.json", jsonutil::pretty(rel)); !w) {
    return fail(w.error());
  }
  return rel;
}

// Starts from the neutral values and overwrites what `j` supplies, so the result has every key.
// Unknown keys are dropped, while one value of the wrong type rejects the whole object.
Result<OJson> normalizeManaged(const Json& j) {
  if (!j.is_object()) return fail("yönetilen ayarlar bir JSON nesnesi değil");
  jsonutil::Object m = emptyManaged();
  for (const char* key : {"local_host", "update"}) {
    if (const Json* it = member(j, key)) {
      if (!it->is_string()) return fail(std::string("yönetilen ayar metin değil: ") + key);
      m[key] = it->get_string();
    }
  }
  if (const Json* it = member(j, "port")) {
    // The parser may store a whole number as signed or unsigned, so both kinds are accepted;
    // 8443.0 is a floating-point value and is refused.
    if (!it->is_int64() && !it->is_uint64()) return fail("yönetilen ayar tam sayı değil: port");
    m["port"] = *it;
  }
  for (const char* key : {"allowed_origins", "gateways"}) {
    if (const Json* it = member(j, key)) {
      if (!it->is_array()) return fail(std::string("yönetilen ayar liste değil: ") + key);
      for (const auto& v : it->get_array()) {
        if (!v.is_string()) return fail(std::string("yönetilen listede metin olmayan öğe: ") + key);
        m[key].get_array().push_back(v);
      }
    }
  }
  return Json(std::move(m));
}

Sim::Sim(SimOptions opts, std::vector<Operator> operators, CertPair cert)
    : opts_(std::move(opts)),
      operators_(std::move(operators)),
      cert_(std::move(cert)),
      managed_(emptyManaged()) {}

// Only the argument is normalised, so the entries of pageOrigins must already be lower case and
// without a trailing slash.
bool Sim::isPageOrigin(const std::string& origin) const {
  const std::string o = normOrigin(origin);
  return std::ranges::find(opts_.pageOrigins, o) != opts_.pageOrigins.end();
}

// The match is exact, including case, and the first of two records with the same user wins. The
// pointer stays good after mu_ is released, as the methods here do not change operators_.
const Operator* Sim::findUser(const std::string& user) const {
  for (const auto& op : operators_) {
    if (op.user == user) return &op;
  }
  return nullptr;
}

// Sweeps first, so an entry that is found is still valid. The caller holds mu_.
const Operator* Sim::loggedIn(const std::string& sid) {
  dropExpired(logins_, Clock::now());
  if (sid.empty()) return nullptr;
  auto it = logins_.find(sid);
  return it == logins_.end() ? nullptr : it->second.op;
}

// The token alone is not enough: the request must also name the company code of the token's
// operator. The caller holds mu_.
const Operator* Sim::tokenOwner(const Json& req) {
  const std::string token = str(req, "token");
  auto it = tokens_.find(token);
  if (token.empty() || it == tokens_.end()) return nullptr;
  if (it->second->uniq != str(req, "uniq_code")) return nullptr;
  return it->second;
}

// tokens_ and opToken_ mirror each other and must change together. The token's text lives in the
// opToken_ entry, so that entry is erased second. An operator without a token is left as is.
void Sim::revoke(const Operator& op) {
  auto it = opToken_.find(&op);
  if (it == opToken_.end()) return;
  tokens_.erase(it->second);
  opToken_.erase(it);
  log::f("masaüstü oturumu kapatıldı: firma={} operatör={}", op.uniq, op.agentId);
}

// The caller holds mu_ and has normalised `origin`; an empty one makes a code tied to no page.
Answer Sim::issuePairCode(const Operator& op, const std::string& origin) {
  const auto now = Clock::now();
  dropExpired(pairCodes_, now);
  const std::string code = newSecret(24);
  pairCodes_[code] = Code{&op, origin, now + opts_.codeTTL};
  log::f("eşleşme kodu verildi: firma={} operatör={} sayfa={}", op.uniq, op.agentId,
         origin.empty() ? "(bağsız)" : origin);
  jsonutil::Object data;
  data["code"] = code;
  data["base_url"] = opts_.baseURL;
  data["origin"] = origin;
  // Seconds with a fraction: a lifetime of 1500 ms is sent as 1.5.
  data["expires_in"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.codeTTL).count() / 1000.0;
  return ok(std::move(data));
}

Answer Sim::claim(const Json& req) {
  const std::string code = str(req, "code");
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto it = pairCodes_.find(code);
  if (code.empty() || it == pairCodes_.end()) {
    return refuse(404, "Eşleşme kodu geçersiz ya da kullanılmış", "INVALID_CODE");
  }
  // Copied because the erase destroys the entry. Erasing before the expiry check uses the code up
  // on its first presentation, even a late one. Expired codes are not swept here, so a late caller
  // hears CODE_EXPIRED, unless a newly issued code has swept the entry; then it is INVALID_CODE.
  const Code c = it->second;
  pairCodes_.erase(it);
  if (c.expires <= now) return refuse(410, "Eşleşme kodunun süresi dolmuş", "CODE_EXPIRED");

  // The lookup creates an empty text for an operator without a token, which is then filled. A
  // later claim returns the same token, so desktops paired earlier keep working; after revoke()
  // the next claim makes a new one.
  std::string& token = opToken_[c.op];
  if (token.empty()) {
    token = "dtk_" + newSecret(32);
    tokens_[token] = c.op;
  }
  log::f("eşleşme kodu kullanıldı: firma={} operatör={} sayfa={}", c.op->uniq, c.op->agentId,
         c.origin.empty() ? "(bağsız)" : c.origin);
  jsonutil::Object data;
  data["token"] = token;
  data["uniq_code"] = c.op->uniq;
  data["agent_id"] = c.op->agentId;
  data["base_url"] = opts_.baseURL;
  data["origin"] = c.origin;
  return ok(std::move(data));
}

// Exchanges a desktop token for a short-lived code that redeem() accepts once, so the page never
// needs the token itself.
Answer Sim::pageCode(const Json& req) {
  std::lock_guard lock(mu_);
  const Operator* op = tokenOwner(req);
  if (!op) return kInvalidToken;
  const auto now = Clock::now();
  dropExpired(pageCodes_, now);
  const std::string code = newSecret(24);
  pageCodes_[code] = Code{op, {}, now + opts_.pageCodeTTL};
  log::f("sayfa kodu verildi: firma={} operatör={}", op->uniq, op->agentId);
  jsonutil::Object data;
  data["code"] = code;
  return ok(std::move(data));
}

// Reads the file on each call, so a new release is offered without a restart. A missing or
// unreadable file, or a release for another platform, counts as no release.
std::optional<OJson> Sim::publishedRelease(const std::string& platform) const {
  if (opts_.stateDir.empty()) return std::nullopt;
  auto raw = files::read(opts_.stateDir / "release.json");
  if (!raw) return std::nullopt;
  const Json r = jsonutil::parse(*raw).value_or(Json());
  if (!r.is_object()) return std::nullopt;
  const std::string relPlatform = str(r, "platform");
  // A release without a platform is offered to everyone; one for "linux" only to a request that
  // says exactly "linux".
  if (!relPlatform.empty() && relPlatform != platform) return std::nullopt;
  jsonutil::Object out;
  out["version"] = str(r, "version");
  out["url"] = opts_.siteURL + "/releases/" + str(r, "file");
  out["sha256"] = str(r, "sha256");
  std::int64_t size = 0;
  if (!jsonutil::read(jsonutil::at(r, "size"), size)) size = 0;
  out["size"] = size;
  out["signature"] = str(r, "signature");
  if (const auto notes = str(r, "notes"); !notes.empty()) out["notes"] = notes;
  if (!relPlatform.empty()) out["platform"] = relPlatform;
  return out;
}

Answer Sim::manifest(const Json& req) {
  OJson managed;
  const Operator* op = nullptr;
  CertPair certPair;
  {
    // Copies are taken under the lock so that the file read below does not hold up other requests,
    // and so that the certificate and key come from the same pair even if adminCert() replaces
    // them meanwhile.
    std::lock_guard lock(mu_);
    op = tokenOwner(req);
    managed = managed_;
    certPair = cert_;
  }
  if (!op) return kInvalidToken;
  const Json* wantCert = member(req, "want_cert");
  // Only a JSON true counts; the text "true" or the number 1 gets no private key.
  const bool cert = wantCert && wantCert->is_bool() && wantCert->get_bool();
  jsonutil::Object data;
  data["config"] = std::move(managed);
  if (auto rel = publishedRelease(str(req, "platform"))) {
    data["update"] = std::move(*rel);
  } else {
    data["update"] = nullptr;
  }
  if (cert) {
    jsonutil::Object b;
    b["cert"] = certPair.certPem;
    b["key"] = certPair.keyPem;
    b["not_after"] = certPair.notAfter;
    data["cert"] = std::move(b);
  } else {
    data["cert"] = nullptr;
  }
  log::f("bildirim verildi: firma={} operatör={} sürüm={} sertifika={}", op->uniq, op->agentId,
         str(req, "version"), cert ? "evet" : "hayır");
  return ok(std::move(data));
}

Answer Sim::redeem(const Json& req) {
  const std::string code = str(req, "code");
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto it = pageCodes_.find(code);
  if (code.empty() || it == pageCodes_.end()) {
    return refuse(404, "Sayfa kodu geçersiz ya da kullanılmış", "INVALID_CODE");
  }
  // As in claim(), the code is spent before its expiry is looked at.
  const Code c = it->second;
  pageCodes_.erase(it);
  if (c.expires <= now) return refuse(410, "Sayfa kodunun süresi dolmuş", "CODE_EXPIRED");
  const Operator& op = *c.op;
  jsonutil::Object data;
  data["user"] = op.user;
  data["name"] = op.name;
  data["uniq_code"] = op.uniq;
  data["company"] = op.company;
  data["agent_id"] = op.agentId;
  jsonutil::Array team;
  for (const auto& other : operators_) {
    // The team is everyone with the same company code except the operator, who is recognised by
    // address, not by name.
    if (&other == &op || other.uniq != op.uniq) continue;
    jsonutil::Object row;
    row["name"] = other.name;
    row["ext"] = std::to_string(other.agentId);
    team.push_back(std::move(row));
  }
  data["team"] = std::move(team);
  log::f("panel açıldı: firma={} operatör={}", op.uniq, op.agentId);
  return ok(std::move(data));
}

Answer Sim::login(const Json& req) {
  const Operator* op = findUser(str(req, "user"));
  // The hash is computed for unknown users too, so both take the same time.
  static const std::string dummy = hashPassword("-");
  // `op` is tested after the call; in front of it, the short circuit would skip the hash for
  // unknown users.
  const bool good = checkPassword(op ? op->password : dummy, str(req, "password")) && op;
  if (!good) return refuse(401, "Kullanıcı adı ya da parola yanlış", "BAD_LOGIN");
  const std::string sid = newSecret(32);
  {
    // The lock covers just this block, because me() below locks mu_ itself.
    std::lock_guard lock(mu_);
    dropExpired(logins_, Clock::now());
    logins_[sid] = Login{op, Clock::now() + kLoginTTL};
  }
  log::f("CRM girişi: {} (firma={} operatör={})", op->user, op->uniq, op->agentId);
  Answer a = me(sid);
  a.setCookie = "crmsim_sid=" + sid + "; Path=/; HttpOnly; SameSite=Strict";
  return a;
}

// An unknown or expired session also succeeds. Max-Age=0 makes the browser drop the cookie, which
// works only with the same name and path as in login().
Answer Sim::logout(const std::string& sid) {
  std::lock_guard lock(mu_);
  logins_.erase(sid);
  Answer a = ok(jsonutil::Object());
  a.setCookie = "crmsim_sid=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
  return a;
}

Answer Sim::me(const std::string& sid) {
  std::lock_guard lock(mu_);
  const Operator* op = loggedIn(sid);
  if (!op) return notLoggedIn();
  jsonutil::Object data;
  data["user"] = op->user;
  data["name"] = op->name;
  data["uniq_code"] = op->uniq;
  data["company"] = op->company;
  data["agent_id"] = op->agentId;
  // Tells only whether a desktop is paired; the token is handed out by claim() alone.
  data["desktop_token"] = opToken_.contains(op);
  data["base_url"] = opts_.baseURL;
  return ok(std::move(data));
}

// The login is checked before the origin, so a visitor without a session gets 401 from any page.
Answer Sim::pairCode(const std::string& sid, const std::string& origin) {
  std::lock_guard lock(mu_);
  const Operator* op = loggedIn(sid);
  if (!op) return notLoggedIn();
  if (!isPageOrigin(origin)) return refuse(403, "Bu sayfa kod isteyemez", "BAD_ORIGIN");
  return issuePairCode(*op, normOrigin(origin));
}

Answer Sim::revokeOwn(const std::string& sid) {
  std::lock_guard lock(mu_);
  const Operator* op = loggedIn(sid);
  if (!op) return notLoggedIn();
  revoke(*op);
  return ok(jsonutil::Object());
}

// Needs no login session: the operator is named in the request. A missing origin yields an unbound
// code.
Answer Sim::adminPairCode(const Json& req) {
  std::lock_guard lock(mu_);
  const Operator* op = findUser(str(req, "user"));
  if (!op) return refuse(404, "Operatör yok: " + text::quote(str(req, "user")), "NO_USER");
  return issuePairCode(*op, normOrigin(str(req, "origin")));
}

Answer Sim::adminRevoke(const Json& req) {
  std::lock_guard lock(mu_);
  const Operator* op = findUser(str(req, "user"));
  if (!op) return refuse(404, "Operatör yok: " + text::quote(str(req, "user")), "NO_USER");
  revoke(*op);
  return ok(jsonutil::Object());
}

Answer Sim::adminCert() {
  // Made before the lock is taken, so other requests need not wait for key generation; on failure
  // the current certificate stays in use.
  auto made = makeSelfSigned(opts_.localHost, 90);
  if (!made) return refuse(500, made.error().text(), "CERT_FAILED");
  std::lock_guard lock(mu_);
  cert_ = std::move(*made);
  log::f("yeni yerel sertifika yapıldı: {} (bitiş {})", opts_.localHost, cert_.notAfter);
  return ok(jsonutil::Object());
}

Answer Sim::adminManaged(const Json& req) {
  const Json* it = member(req, "config");
  // A request without "config" passes a JSON null, which normalizeManaged() refuses, giving 400.
  auto m = normalizeManaged(it ? *it : Json());
  if (!m) return refuse(400, m.error().text(), "BAD_REQUEST");
  std::lock_guard lock(mu_);
  // Replaces the settings as a whole: a request with only "port" resets the host, update text and
  // both lists to empty.
  managed_ = *m;
  return ok(managed_);
}

}  // namespace dovrel::crmsim
