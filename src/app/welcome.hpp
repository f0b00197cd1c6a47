// The welcome page's address: the embedded index page with the build's platform name.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::app {

// "/?platform=" and the URL-encoded platform name.
std::string welcomeURL(std::string_view platform);
// The welcome URL of this build's platform.
std::string welcomeURL();

}  // namespace dovrel::app
