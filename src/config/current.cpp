#include "config/current.hpp"

#include <atomic>

namespace dovrel::config {
namespace {

std::atomic<ConfigPtr>& cfgPtr() {
  static std::atomic<ConfigPtr> ptr{std::make_shared<const Config>()};
  return ptr;
}

}  // namespace

ConfigPtr cfg() {
  return cfgPtr().load();
}

void publish(ConfigPtr c) {
  if (c) cfgPtr().store(std::move(c));
}

}  // namespace dovrel::config
