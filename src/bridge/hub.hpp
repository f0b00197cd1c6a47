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
using Msg = jsonutil::Json;
// Stored messages are immutable and sent again as the very same record.
using MsgPtr = std::shared_ptr<const Msg>;

// One outgoing message encoded once (compact JSON), shared by all of its recipients and by the
// queues of their connections.
using Frame = std::shared_ptr<const std::string>;

// Encodes m for sending.
Frame encode(const Msg& m);

// A connection as the hub sees it. Send may be called from any thread, never waits for the
// network (a connection queues what it is sent and ends itself when its queue is stuck or too
// long) and reports no errors.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Send(const Msg& m) = 0;
  // Send for one of several recipients of m: `f` is m, encoded once by the sender for all of
  // them. A connection that writes bytes queues f itself; others may look only at m.
  virtual void SendEncoded(const Msg& m, const Frame& f) {
    (void)f;
    Send(m);
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// The hooks into the desktop, in their fixed order. Absent functions are skipped.
//
// Threads: the hub calls every hook from Handle (or the hook call HandleNow leaves), that is,
// behind the listener (Serve with Handler), on one of its handler threads, never on a network
// thread. "Handler thread of the sender" below means: the handler thread that is handling the
// message of that connection; it handles that connection's messages one at a time, in order, and
// the handlers of different connections run at the same time, so hooks may run concurrently with
// each other. A hook may wait (for the UI thread, the gateway): its own connection waits with it,
// no other one does, except that messages routed at once (HandleNow) go on while a hook call of
// an earlier one waits.
// ConnectFrom, HandleNow, SetSession, Unpair and SendPage call no hook; Disconnect calls only
// OnCallState, with no calls, when the panel page goes while a call state of its is stored.
struct Hooks {
  // Handler thread of the pairing tab; waits for the gateway, at most the claim deadline.
  std::function<Result<session::Session>(const Context& ctx, const std::string& baseURL,
                                         const std::string& code)>
      Claim;
  // Handler thread of the pairing tab, before Claim.
  std::function<bool(const std::string& baseURL)> AllowedGateway;
  // Handler thread of the pairing tab, after the claim.
  std::function<void(const session::Session&)> OnPaired;
  // Handler thread of the sender: the page or a tab ("focus", "open_chat"), or a call window
  // (the call commands "open" and "expand").
  std::function<void(const std::string& view)> OnFocus;
  // Handler thread of the page.
  std::function<void()> OnHide;
  // Handler thread of the page.
  std::function<void(const std::vector<std::string>& parts)> OnRefresh;
  // Handler thread of the page.
  std::function<void(std::int64_t ringing, bool inCall)> OnShell;
  // Handler thread of the page.
  std::function<void(std::int64_t phone, bool ringing, std::int64_t messages)> OnBadges;
  // Handler thread of the pairing tab.
  std::function<void(const std::string& origin)> OnLearnOrigin;
  // Handler thread of the page (also when its connection ends, with 0 and 0).
  std::function<void(std::int64_t ringing, std::int64_t active)> OnCallState;
  // Handler thread of the call window that sent it.
  std::function<void(bool on)> OnPopupPin;
  // Handler thread of the call window that sent it.
  std::function<void()> OnPopupHide;
  // Handler thread of the call window that sent it.
  std::function<void(std::int64_t width, std::int64_t height)> OnPopupSize;
  // Handler thread of the call window that sent it.
  std::function<void()> OnPopupMin;
  // Handler thread of the sender (any connection that presents the page key).
  std::function<void()> OnRelogin;
  // Handler thread of the page.
  std::function<void()> OnShowPhone;
  // Handler thread of the page.
  std::function<void(const std::string& op, const std::string& edge)> OnWin;
  // Read on the handler thread of a connection announcing itself as the page ("caps").
  bool NoPhone = false;
  // Same as NoPhone.
  bool NoFrame = false;
  // Handler thread of the page.
  std::function<void(const boost::urls::url& url)> OnOpenURL;
  // Handler thread of the page.
  std::function<void(const std::string& id, const std::string& title, const std::string& body,
                     bool sticky)>
      OnNotify;
  // Handler thread of the page.
  std::function<void(const std::string& id)> OnNotifyClose;
  // Handler thread of the page: when it announces itself ("caps") and for "notify".
  std::function<bool()> NotifyReady;
  // Handler thread of the pairing tab.
  std::function<bool()> PageLoaded;
  // Handler thread of the page.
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
  // Handle in two steps, for a network thread: HandleNow does at once what the message's
  // handling does before any hook call, when the message is one whose routing waits for
  // nothing (the call states and phone data of the page, the call windows' commands and
  // requests, subscriptions), and may take out of m (moving) what it routes. `later`: it did
  // nothing, Handle the message instead; otherwise `hook`, when set, is the hook call left to
  // run where Handle would. It keeps what the hook is given, none of the message. The sender's
  // later messages need not wait for it (their routing may come first), but their own hook
  // calls come after it.
  struct Routed {
    bool later = false;
    std::function<void()> hook;
  };
  Routed HandleNow(const Context& ctx, const ConnPtr& c, Msg& m);

  void SetSession(std::optional<session::Session> s);
  std::optional<session::Session> Session() const;
  bool InCall() const;
  void Unpair(bool repair);
  void SendPage(const Msg& m);
  // True while a panel page is connected.
  bool PageConnected() const;
  // Sends the panel page the capabilities again (after NotifyReady's answer changed).
  void SendCaps();
  // The last call state of the panel page as the call windows got it; null before any.
  MsgPtr CallState() const;

  // How long a pairing waits for the gateway's claim; 10 seconds unless a test shortens it.
  void setClaimTimeout(std::chrono::steady_clock::duration d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Hub> NewHub(std::string pageKey, Hooks hooks);

}  // namespace dovrel::bridge
