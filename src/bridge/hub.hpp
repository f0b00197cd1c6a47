// The hub: every bridge connection, its role, the operator session, and the routing of
// messages between the panel page, the call windows and the browser tabs. It sees
// connections only through Conn and reaches the desktop only through Hooks.
#pragma once

#include <boost/url/url.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/record.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::bridge {

// One bridge message: a JSON object whose type is the text under "t".
using Msg = nlohmann::json;
// Stored messages are immutable and sent again as the very same record.
using MsgPtr = std::shared_ptr<const Msg>;

// A connection as the hub sees it. Send may be called from any thread, is bounded in time
// and reports no errors.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Send(const Msg& m) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// The hooks into the desktop, in their fixed order. Absent functions are skipped.
struct Hooks {
  std::function<Result<session::Session>(const Context& ctx, const std::string& baseURL,
                                         const std::string& code)>
      Claim;
  std::function<bool(const std::string& baseURL)> AllowedGateway;
  std::function<void(const session::Session&)> OnPaired;
  std::function<void(const std::string& view)> OnFocus;
  std::function<void()> OnHide;
  std::function<void(const std::vector<std::string>& parts)> OnRefresh;
  std::function<void(std::int64_t ringing, bool inCall)> OnShell;
  std::function<void(std::int64_t phone, bool ringing, std::int64_t messages)> OnBadges;
  std::function<void(const std::string& origin)> OnLearnOrigin;
  std::function<void(std::int64_t ringing, std::int64_t active)> OnCallState;
  std::function<void(bool on)> OnPopupPin;
  std::function<void()> OnPopupHide;
  std::function<void(std::int64_t width, std::int64_t height)> OnPopupSize;
  std::function<void()> OnPopupMin;
  std::function<void()> OnRelogin;
  std::function<void()> OnShowPhone;
  std::function<void(const std::string& op, const std::string& edge)> OnWin;
  bool NoPhone = false;
  bool NoFrame = false;
  std::function<void(const boost::urls::url& url)> OnOpenURL;
  std::function<void(const std::string& id, const std::string& title, const std::string& body,
                     bool sticky)>
      OnNotify;
  std::function<void(const std::string& id)> OnNotifyClose;
  std::function<bool()> NotifyReady;
  std::function<bool()> PageLoaded;
  std::function<void(const std::string& mode, bool dark)> OnTheme;
};

// The error that the panel load gives when no session is held; recognised by identity.
const Error& ErrNoSession();

// The address check for links that the panel asks to open in the browser.
std::optional<boost::urls::url> ExternalURL(std::string_view raw);

class Hub {
 public:
  Hub(std::string pageKey, Hooks hooks);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers a new connection and greets it. `known`: its origin matched the patterns.
  void ConnectFrom(const ConnPtr& c, const std::string& origin, bool known);
  void Disconnect(const ConnPtr& c);
  // Handles one incoming message of c; ctx ends with the connection.
  void Handle(const Context& ctx, const ConnPtr& c, const Msg& m);

  void SetSession(std::optional<session::Session> s);
  std::optional<session::Session> Session() const;
  bool InCall() const;
  void Unpair(bool repair);
  void SendPage(const Msg& m);

  // How long a pairing waits for the gateway's claim; 10 seconds unless a test shortens it.
  void SetClaimTimeout(std::chrono::steady_clock::duration d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Hub> NewHub(std::string pageKey, Hooks hooks);

}  // namespace dovrel::bridge
