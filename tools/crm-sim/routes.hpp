// The stand-in's URL table: gateway API, CRM page API, administration, pages and releases.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "gateway.hpp"
#include "server.hpp"

namespace dovrel::crmsim {

struct RouteOptions {
  std::filesystem::path webDir;    // the pages
  std::filesystem::path stateDir;  // release.json, releases/
  std::set<std::string> hosts;     // accepted Host header values ("127.0.0.1:PORT", ...)
  std::string adminKey;            // the X-Admin-Key that /admin/ requests must carry
  EVP_PKEY* releaseKey = nullptr;  // signs releases published through /admin/release
};

Handler makeHandler(Sim& sim, RouteOptions opts);

}  // namespace dovrel::crmsim
