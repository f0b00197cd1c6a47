// The stand-in CRM's state and answers: operators and their logins, pairing codes bound to the
// page origin that asked for them, one-time page codes, one desktop token per operator, the
// distribution manifest (managed settings, certificate, published release).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::crmsim {

using Json = jsonutil::Json;
using OJson = jsonutil::Json;

struct Operator {
  std::string user;     // login name
  std::string name;     // shown name
  std::string uniq;     // company code
  std::string company;  // company name
  std::int64_t agentId = 0;
  std::string password;  // hashPassword form
};

// Reads the operators file: a JSON array of {"user", "name", "uniq_code", "company",
// "agent_id", "password"}.
Result<std::vector<Operator>> loadOperators(const std::filesystem::path& path);

struct SimOptions {
  std::string siteURL;                   // "http://127.0.0.1:PORT"
  std::string baseURL;                   // siteURL + "/chat-gateway"
  std::vector<std::string> pageOrigins;  // origins of this server's own CRM pages
  std::chrono::milliseconds codeTTL{std::chrono::seconds(120)};
  std::chrono::milliseconds pageCodeTTL{std::chrono::seconds(60)};
  std::filesystem::path stateDir;  // release.json and releases/
  std::string localHost;           // the host name of the certificates it hands out
};

// An answer: the HTTP status, the JSON envelope, and a cookie to set.
struct Answer {
  int status = 200;
  OJson body;
  std::string setCookie;
};

Answer ok(OJson data);
Answer refuse(int status, const std::string& message, const std::string& code = {});

// The signed text of a release: head (with "/" and the platform when given), version,
// lower-case digest and size, joined by line feeds.
std::string releaseMessage(const std::string& platform, const std::string& version,
                           const std::string& sha256, std::int64_t size);

// Copies `file` into stateDir/releases, signs it with the key and makes it the published
// release (stateDir/release.json). Gives the stored release record.
Result<OJson> publishRelease(const std::filesystem::path& stateDir, EVP_PKEY* key,
                             const std::filesystem::path& file, const std::string& version,
                             const std::string& platform, const std::string& notes);

// The managed settings record with all five keys, from a JSON object; missing keys are empty.
Result<OJson> normalizeManaged(const Json& j);

class Sim {
 public:
  Sim(SimOptions opts, std::vector<Operator> operators, CertPair cert);

  bool isPageOrigin(const std::string& origin) const;

  // Gateway API.
  Answer claim(const Json& req);
  Answer pageCode(const Json& req);
  Answer manifest(const Json& req);
  // The panel page redeems its page code.
  Answer redeem(const Json& req);

  // CRM page API; `sid` is the login cookie's value.
  Answer login(const Json& req);
  Answer logout(const std::string& sid);
  Answer me(const std::string& sid);
  Answer pairCode(const std::string& sid, const std::string& origin);
  Answer revokeOwn(const std::string& sid);

  // Administration.
  Answer adminPairCode(const Json& req);
  Answer adminRevoke(const Json& req);
  Answer adminManaged(const Json& req);
  // A new certificate for the local host name, handed out from the next manifest on.
  Answer adminCert();

 private:
  using Clock = std::chrono::steady_clock;
  struct Code {
    const Operator* op;
    std::string origin;
    Clock::time_point expires;
  };
  struct Login {
    const Operator* op;
    Clock::time_point expires;
  };

  const Operator* findUser(const std::string& user) const;
  const Operator* loggedIn(const std::string& sid);                     // with mu_ held
  Answer issuePairCode(const Operator& op, const std::string& origin);  // with mu_ held
  // The operator of a valid token whose company code matches, or none.
  const Operator* tokenOwner(const Json& req);  // with mu_ held
  void revoke(const Operator& op);              // with mu_ held
  std::optional<OJson> publishedRelease(const std::string& platform) const;

  const SimOptions opts_;
  const std::vector<Operator> operators_;
  std::mutex mu_;
  CertPair cert_;  // with mu_ held
  std::map<std::string, Code> pairCodes_;
  std::map<std::string, Code> pageCodes_;
  std::map<std::string, Login> logins_;
  std::map<std::string, const Operator*> tokens_;   // token -> operator
  std::map<const Operator*, std::string> opToken_;  // operator -> its one token
  OJson managed_;
};

}  // namespace dovrel::crmsim
