/*
 * Turns a session into its JSON object and back, checking the type of each known field on the way
 * in.
 */
#include "session/record.hpp"

namespace dovrel::session {

jsonutil::Json toJson(const Session& s) {
  jsonutil::Object j;
  j["token"] = s.Token;
  j["uniq_code"] = s.Uniq;
  j["agent_id"] = s.AgentID;
  j["base_url"] = s.BaseURL;
  if (!s.Origin.empty()) j["origin"] = s.Origin;
  return j;
}

Result<Session> sessionFromJson(const jsonutil::Json& j) {
  if (!j.is_object()) return fail("oturum bilgisi bir nesne değil");
  Session s;
  // The text fields share one check; the first of a wrong type ends the decoding, so no
  // half-filled session is returned. An absent "origin" stays empty, matching what `toJson` leaves
  // out.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"token", &s.Token},
                          {"uniq_code", &s.Uniq},
                          {"base_url", &s.BaseURL},
                          {"origin", &s.Origin}}) {
    if (!jsonutil::readField(j, key, *out)) return fail("oturum bilgisinde metin olmayan alan");
  }
  // A whole number written as a float (42.0) is taken as the number.
  if (!jsonutil::readField(j, "agent_id", s.AgentID, jsonutil::Fractions::wholeAccepted)) {
    return fail("oturum bilgisinde agent_id tam sayı değil");
  }
  return s;
}

}  // namespace dovrel::session
