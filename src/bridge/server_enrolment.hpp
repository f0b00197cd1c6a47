// A connection's place in the server's list of live connections, for as long as it lives.
// Internal to the listener.
#pragma once

#include <cstdint>
#include <utility>

namespace dovrel::bridge::detail {

class Server;

// Keeps a connection enrolled for as long as it lives.
class Enrolment {
 public:
  Enrolment() = default;
  Enrolment(Server& srv, std::uint64_t id) : srv_(&srv), id_(id) {}
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(Enrolment&& o) noexcept {
    std::swap(srv_, o.srv_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~Enrolment();

 private:
  Server* srv_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace dovrel::bridge::detail
