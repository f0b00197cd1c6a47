/*
 * Builds the welcome page's address as a query string, each longer form extending the shorter one
 * and percent-encoding the values it adds.
 */
#include "app/welcome.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "dovrel/build_settings.hpp"

namespace dovrel::app {

std::string welcomeURL(std::string_view platform) {
  return "/?platform=" + boost::urls::encode(platform, boost::urls::unreserved_chars);
}

std::string welcomeURL() {
  return welcomeURL(build::kPlatform);
}

std::string welcomeURL(const std::vector<std::string>& problems, std::string_view port,
                       bool paired) {
  std::string url = welcomeURL();
  if (paired) url += "&eslesti=1";
  // The port goes only with problems; without them it is dropped even when given.
  if (problems.empty()) return url;
  std::string names;
  for (const auto& p : problems)
    names += (names.empty() ? "" : ",") + p;
  // The joined list is encoded whole, commas included: "a" and "b" give "sorun=a%2Cb".
  url += "&sorun=" + boost::urls::encode(names, boost::urls::unreserved_chars);
  if (!port.empty()) url += "&port=" + boost::urls::encode(port, boost::urls::unreserved_chars);
  return url;
}

}  // namespace dovrel::app
