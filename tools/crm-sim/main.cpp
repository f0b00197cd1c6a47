// crm-sim: the CRM stand-in for demos and end-to-end runs.
//
//   crm-sim [--listen 127.0.0.1:PORT] [--state-dir DIR] [--local-host NAME]
//           [--operators FILE] [--web DIR] [--managed FILE]
//           [--code-ttl-ms N] [--page-code-ttl-ms N]
//   crm-sim sign --state-dir DIR [--key FILE] --version X.Y.Z [--platform P] [--notes T] FILE
//   crm-sim pubkey --state-dir DIR [--key FILE]
//   crm-sim hash-password            (the password on standard input)
//
// The server prints one JSON line on standard output when it is ready; its log goes to
// standard error.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "dovrel/build_settings.hpp"
#include "gateway.hpp"
#include "routes.hpp"
#include "server.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#ifndef CRMSIM_WEB_DIR
#define CRMSIM_WEB_DIR "web"
#endif
#ifndef CRMSIM_OPERATORS
#define CRMSIM_OPERATORS "operators.json"
#endif

using namespace dovrel;
using namespace dovrel::crmsim;

namespace {

constexpr const char* kUsage =
    "kullanım:\n"
    "  crm-sim [--listen 127.0.0.1:PORT] [--state-dir DIR] [--local-host AD]\n"
    "          [--operators DOSYA] [--web DIZIN] [--managed DOSYA]\n"
    "          [--code-ttl-ms N] [--page-code-ttl-ms N]\n"
    "  crm-sim sign --state-dir DIZIN [--key DOSYA] --version X.Y.Z [--platform P]"
    " [--notes METIN] DOSYA\n"
    "  crm-sim pubkey --state-dir DIZIN [--key DOSYA]\n"
    "  crm-sim hash-password   (parola standart girdiden)\n";

// Gives the exit status for a refused command line, so a caller can print the reason and leave
// with one "return usage(...)". The text goes to standard error, which keeps standard output free
// for the JSON lines, keys and hashes that scripts read.
int usage(const std::string& problem) {
  std::cerr << "crm-sim: " << problem << "\n" << kUsage;
  return 2;
}

// Options are stored without their leading dashes, so "--state-dir x" is found under "state-dir".
// Option names are not checked here; cmdServe compares them with its own list.
struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
};

// "--name value" pairs and the remaining words; every option takes a value.
Result<Args> parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string w = argv[i];
    if (w.starts_with("--")) {
      if (i + 1 >= argc) return fail("değer eksik: " + w);
      // The next word is taken as the value whatever it looks like, even if it starts with dashes.
      // A repeated option keeps its last value. For example "--version 1.2.3 app" gives opts
      // version=1.2.3 and rest {app}.
      a.opts[w.substr(2)] = argv[++i];
    } else {
      a.rest.push_back(std::move(w));
    }
  }
  return a;
}

struct ListenAddr {
  std::string host;  // the address literal
  int port = 0;
};

// Only loopback addresses: 127.0.0.0/8 and ::1.
Result<ListenAddr> parseListen(const std::string& s) {
  const auto refused = [&] {
    return fail("crm-sim yalnız geri döngü adresinde dinler (127.0.0.1): " + text::quote(s));
  };
  // Splitting at the last colon leaves the colons of an IPv6 address in the host: "[::1]:8780"
  // gives "[::1]" and "8780". The brackets are then dropped, because inet_pton takes the bare
  // address.
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return fail("listen geçersiz: " + text::quote(s));
  std::string host = s.substr(0, colon);
  const std::string port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  // Five digits at most keep p at 99999 or less, so the sum below cannot overflow an int; the
  // 65535 limit is checked afterwards. Port 0 passes and asks the server for a free port.
  if (port.empty() || port.size() > 5) return fail("listen geçersiz: " + text::quote(s));
  for (char c : port) {
    if (c < '0' || c > '9') return fail("listen geçersiz: " + text::quote(s));
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return fail("listen geçersiz: " + text::quote(s));
  unsigned char buf[16];
  // inet_pton accepts only address literals, so "localhost:8780" ends in the refusal below. It
  // writes the bytes in network order, which makes buf[0] the first number of the dotted address.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    if (buf[0] != 127) return refused();
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) != 0) return refused();
  } else {
    return refused();
  }
  return ListenAddr{host, p};
}

// An explicit --key wins; otherwise the key file sits in the state folder. The server, sign and
// pubkey all resolve the path here, so the same state folder leads them to the same key. Callers
// must make sure that one of the two options is present, since at() throws when it is missing.
std::filesystem::path keyPath(const Args& a) {
  if (auto it = a.opts.find("key"); it != a.opts.end()) return it->second;
  return std::filesystem::path(a.opts.at("state-dir")) / "release-key.pem";
}

int cmdSign(const Args& a) {
  if (!a.opts.contains("state-dir")) return usage("--state-dir gerekli");
  if (!a.opts.contains("version")) return usage("--version gerekli");
  if (a.rest.size() != 1) return usage("imzalanacak tek bir dosya verin");
  auto key = loadOrCreateSigningKey(keyPath(a));
  if (!key) return usage(key.error().text());
  auto get = [&](const char* k) {
    auto it = a.opts.find(k);
    return it == a.opts.end() ? std::string() : it->second;
  };
  // Missing --platform and --notes are passed on as empty strings.
  auto rel = publishRelease(a.opts.at("state-dir"), key->get(), a.rest[0], get("version"),
                            get("platform"), get("notes"));
  if (!rel) {
    std::cerr << "crm-sim: " << rel.error().text() << "\n";
    return 1;
  }
  // Works on a copy of the stored record, so release_key appears in the printed line without
  // becoming part of release.json.
  jsonutil::Object out = rel->get_object();
  out["release_key"] = *publicKeyBase64(key->get());
  std::cout << jsonutil::compact(out) << std::endl;
  return 0;
}

int cmdPubkey(const Args& a) {
  // Either option is enough: with --key given, keyPath returns before it looks up the state
  // folder.
  if (!a.opts.contains("state-dir") && !a.opts.contains("key")) {
    return usage("--state-dir ya da --key gerekli");
  }
  auto key = loadOrCreateSigningKey(keyPath(a));
  if (!key) {
    std::cerr << "crm-sim: " << key.error().text() << "\n";
    return 1;
  }
  std::cout << *publicKeyBase64(key->get()) << std::endl;
  return 0;
}

// Only the first line is read and its line feed is dropped, so a piped "echo" hashes the bare
// password. The printed value is the form expected in the operators file's password field.
int cmdHashPassword() {
  std::string pw;
  std::getline(std::cin, pw);
  if (pw.empty()) return usage("parola boş");
  std::cout << hashPassword(pw) << std::endl;
  return 0;
}

int cmdServe(const Args& a) {
  if (!a.rest.empty()) return usage("beklenmeyen değer: " + a.rest[0]);
  static const std::set<std::string> known = {"listen",    "state-dir",   "local-host",
                                              "operators", "web",         "managed",
                                              "key",       "code-ttl-ms", "page-code-ttl-ms"};
  // A mistyped option stops the start here instead of silently leaving a default in force.
  for (const auto& [k, v] : a.opts) {
    if (!known.contains(k)) return usage("bilinmeyen seçenek: --" + k);
  }
  auto opt = [&](const char* k, std::string def) {
    auto it = a.opts.find(k);
    return it == a.opts.end() ? def : it->second;
  };
  auto listen = parseListen(opt("listen", "127.0.0.1:8780"));
  if (!listen) return usage(listen.error().text());

  std::filesystem::path stateDir = opt("state-dir", "");
  if (stateDir.empty()) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/crm-sim-XXXXXX";
    if (!::mkdtemp(tmpl)) return usage("geçici durum klasörü oluşturulamadı");
    stateDir = tmpl;
  }
  if (auto made = files::makeDirs(stateDir); !made) return usage(made.error().text());

  auto operators = loadOperators(opt("operators", CRMSIM_OPERATORS));
  if (!operators) return usage(operators.error().text());
  const std::string localHost = opt("local-host", build::kLocalHost);
  auto cert = makeSelfSigned(localHost, 90);
  if (!cert) return usage(cert.error().text());
  // keyPath needs a state folder in its options, but the command line may have had none. This
  // small Args carries the folder really in use, which may be the temporary one.
  Args keyArgs;
  keyArgs.opts["state-dir"] = stateDir.string();
  if (a.opts.contains("key")) keyArgs.opts["key"] = a.opts.at("key");
  auto key = loadOrCreateSigningKey(keyPath(keyArgs));
  if (!key) return usage(key.error().text());
  auto ms = [&](const char* k, long def) -> Result<std::chrono::milliseconds> {
    const std::string v = opt(k, std::to_string(def));
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The whole value must be a number: "120s" stops at the "s" and is refused, as are "0" and
    // negative values.
    if (v.empty() || *end != '\0' || n <= 0) return fail(std::string("geçersiz süre: --") + k);
    return std::chrono::milliseconds(n);
  };
  auto codeTTL = ms("code-ttl-ms", 120000);
  auto pageCodeTTL = ms("page-code-ttl-ms", 60000);
  if (!codeTTL) return usage(codeTTL.error().text());
  if (!pageCodeTTL) return usage(pageCodeTTL.error().text());

  // The socket is opened before the options are filled in, because with port 0 the real port is
  // known only now, and every URL, origin and accepted host name below contains it.
  auto server = Server::listen(listen->host, static_cast<std::uint16_t>(listen->port));
  if (!server) {
    std::cerr << "crm-sim: " << server.error().text() << "\n";
    return 1;
  }
  const std::string port = std::to_string((*server)->port());
  // parseListen removed the brackets of an IPv6 address, and a URL needs them: host "::1" with
  // port 8780 becomes "[::1]:8780" again.
  const bool v6 = listen->host.find(':') != std::string::npos;
  const std::string hostPort = (v6 ? "[" + listen->host + "]" : listen->host) + ":" + port;

  SimOptions so;
  so.siteURL = "http://" + hostPort;
  so.baseURL = so.siteURL + "/chat-gateway";
  // Browsers treat the address and "localhost" as different origins even on one port. Both are
  // accepted, so the same CRM page can be opened from two origins; the ready line reports the
  // second as crm_url_other_origin.
  so.pageOrigins = {so.siteURL, "http://localhost:" + port};
  so.codeTTL = *codeTTL;
  so.pageCodeTTL = *pageCodeTTL;
  so.stateDir = stateDir;
  so.localHost = localHost;
  // The options are copied because so is still read for the ready line, while the operators and
  // the certificate are moved and must not be used afterwards.
  Sim sim(so, std::move(*operators), std::move(*cert));
  if (a.opts.contains("managed")) {
    auto raw = files::read(a.opts.at("managed"));
    if (!raw) return usage(raw.error().error.text());
    // The file's content goes through the same call as /admin/managed, wrapped under "config" as
    // that request carries it. Text that does not parse becomes a JSON null, and any status but
    // 200 ends the start before the ready line is printed.
    jsonutil::Object req;
    req["config"] = jsonutil::parse(*raw).value_or(Json());
    if (Answer ans = sim.adminManaged(req); ans.status != 200) {
      return usage(jsonutil::text(ans.body.at("data").at("message").get_string()));
    }
  }

  // The admin key is handed over in a file of the state folder, never printed.
  const auto adminKey = random::randomKey();
  if (!adminKey) {
    std::cerr << "crm-sim: " << adminKey.error().text() << "\n";
    return 1;
  }
  // Mode 0600 limits the file to the user who runs the server. It is written before the ready
  // line, so whoever reads admin_key_file there can open it at once.
  const auto adminKeyFile = stateDir / "admin-key";
  if (auto w = files::write(adminKeyFile, *adminKey, 0600); !w) return usage(w.error().text());

  RouteOptions ro;
  ro.webDir = opt("web", CRMSIM_WEB_DIR);
  ro.stateDir = stateDir;
  // makeHandler lower-cases the Host header and looks for an exact match, so these entries must be
  // lower case and include the port.
  ro.hosts = {text::asciiLower(hostPort), "localhost:" + port};
  ro.adminKey = *adminKey;
  // A borrowed pointer: key stays the owner and must live as long as the handler, which holds
  // because run is called from this same function.
  ro.releaseKey = key->get();

  jsonutil::Object ready;
  ready["event"] = "ready";
  ready["listen"] = hostPort;
  ready["base_url"] = so.baseURL;
  ready["crm_url"] = so.siteURL + "/";
  ready["crm_url_other_origin"] = "http://localhost:" + port + "/";
  ready["release_key"] = *publicKeyBase64(key->get());
  ready["state_dir"] = stateDir.string();
  ready["admin_key_file"] = adminKeyFile.string();
  // The flush of std::endl matters: into a pipe the line would otherwise stay buffered while run
  // keeps serving, and a waiting script would never see it.
  std::cout << jsonutil::compact(ready) << std::endl;
  log::f("crm-sim hazır: {} (gateway {})", so.siteURL + "/", so.baseURL);

  (*server)->run(makeHandler(sim, std::move(ro)), 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // A subcommand counts only as the first word, and parsing then starts after it. Any other first
  // word is parsed as a server argument, so "crm-sim foo" reaches cmdServe with rest {foo} and is
  // refused there.
  const bool sub = cmd == "sign" || cmd == "pubkey" || cmd == "hash-password";
  if (cmd == "-h" || cmd == "--help") {
    std::cout << kUsage;
    return 0;
  }
  auto args = parseArgs(argc, argv, sub ? 2 : 1);
  if (!args) return usage(args.error().text());
  if (cmd == "sign") return cmdSign(*args);
  if (cmd == "pubkey") return cmdPubkey(*args);
  if (cmd == "hash-password") return cmdHashPassword();
  return cmdServe(*args);
}
