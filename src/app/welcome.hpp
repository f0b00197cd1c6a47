// The welcome page's address: the embedded index page with the build's platform name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrel::app {

// "/?platform=" and the URL-encoded platform name.
std::string welcomeURL(std::string_view platform);
// The welcome URL of this build's platform.
std::string welcomeURL();
// The welcome URL of this build's platform with what the operator must act on: the names in
// "sorun" (comma-separated, in order) and the bridge's port, which the page's status line says;
// "eslesti=1" when an operator is paired (the page then waits for the panel, not the pairing).
std::string welcomeURL(const std::vector<std::string>& problems, std::string_view port,
                       bool paired = false);

}  // namespace dovrel::app
