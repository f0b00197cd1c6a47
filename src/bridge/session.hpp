// The operator session: one record, replaced whole and never changed once published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::bridge {

struct Session {
  std::string Token;    // "token": never logged, never sent to a page
  std::string Uniq;     // "uniq_code": the company code
  std::int64_t AgentID = 0;  // "agent_id"
  std::string BaseURL;  // "base_url": the gateway base URL
  std::string Origin;   // "origin": the page origin the code was issued to; left out when empty

  friend bool operator==(const Session&, const Session&) = default;
};

using SessionPtr = std::shared_ptr<const Session>;

// The JSON form, keys in field order, "origin" left out when empty.
inline jsonutil::OrderedJson toJson(const Session& s) {
  jsonutil::OrderedJson j;
  j["token"] = s.Token;
  j["uniq_code"] = s.Uniq;
  j["agent_id"] = s.AgentID;
  j["base_url"] = s.BaseURL;
  if (!s.Origin.empty()) j["origin"] = s.Origin;
  return j;
}

// Decodes a session object: keys without regard to letter case, unknown keys ignored, an
// absent or null key keeps the empty value. A value of the wrong type is an error.
inline Result<Session> sessionFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("oturum bilgisi bir nesne değil");
  Session s;
  auto text = [&](const char* key, std::string& out) -> bool {
    const auto* v = jsonutil::field(j, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!text("token", s.Token) || !text("uniq_code", s.Uniq) || !text("base_url", s.BaseURL) ||
      !text("origin", s.Origin)) {
    return fail("oturum bilgisinde metin olmayan alan");
  }
  if (const auto* v = jsonutil::field(j, "agent_id"); v && !v->is_null()) {
    if (v->is_number_integer()) {
      s.AgentID = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) {
        return fail("oturum bilgisinde agent_id tam sayı değil");
      }
      s.AgentID = static_cast<std::int64_t>(d);
    } else {
      return fail("oturum bilgisinde agent_id sayı değil");
    }
  }
  return s;
}

}  // namespace dovrel::bridge
