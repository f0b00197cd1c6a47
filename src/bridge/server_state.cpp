// The shared state of one Serve call: the list of live connections and the server's end.
#include "bridge/server_state.hpp"

#include "bridge/server_enrolment.hpp"
#include "util/log.hpp"

namespace dovrel::bridge::detail {

Enrolment::~Enrolment() {
  if (srv_) srv_->withdraw(id_);
}

bool Server::hostAllowed(std::string_view host) const {
  std::vector<std::string> names = opts.hostNames ? opts.hostNames() : std::vector<std::string>{};
  names.push_back(listenHost);
  return localHostHeader(host, port.load(), names);
}

std::optional<std::uint64_t> Server::enroll(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  const auto id = ++nextId_;
  closers_.emplace(id, std::move(closer));
  return id;
}

void Server::withdraw(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    closers_.erase(id);
    if (!closers_.empty()) return;
  }
  gone_.notify_all();
}

void Server::stop() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, c] : closers_)
      closers.push_back(c);
  }
  for (auto& c : closers)
    c();
  cancel.cancel();
  // Every connection ends on the network threads and tells its handler; a handler that does
  // not return in time is not waited for past this bound.
  {
    std::unique_lock lock(mu_);
    if (!gone_.wait_for(lock, std::chrono::seconds(15), [&] { return closers_.empty(); })) {
      log::f("yerel bağlantı hatası: {} bağlantı kapanmadı", closers_.size());
    }
  }
  workers.stop();
}

void Server::fail(Error e) {
  std::lock_guard lock(waitMu);
  if (!failure) failure = std::move(e);
  ended = true;
  waitCv.notify_all();
}

}  // namespace dovrel::bridge::detail
