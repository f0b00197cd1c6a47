/*
 * Builds the embedded page's address; characters outside the unreserved set are percent-encoded,
 * so "a b" gives "/?platform=a%20b".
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

}  // namespace dovrel::app
