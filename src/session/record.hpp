// The operator session: one record, replaced whole and never changed once published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::session {

struct Session {
  std::string Token;         // "token": never logged, never sent to a page
  std::string Uniq;          // "uniq_code": the company code
  std::int64_t AgentID = 0;  // "agent_id"
  std::string BaseURL;       // "base_url": the gateway base URL
  std::string Origin;  // "origin": the page origin the code was issued to; left out when empty

  friend bool operator==(const Session&, const Session&) = default;
};

using SessionPtr = std::shared_ptr<const Session>;

// The JSON form, keys in field order, "origin" left out when empty.
jsonutil::Json toJson(const Session& s);

// Decodes a session object: keys without regard to letter case, unknown keys ignored, an
// absent or null key keeps the empty value. A value of the wrong type is an error.
Result<Session> sessionFromJson(const jsonutil::Json& j);

}  // namespace dovrel::session
