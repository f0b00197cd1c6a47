// The current configuration: one pointer swapped atomically, the record never changed in place.
#pragma once

#include <memory>

#include "config/config.hpp"

namespace dovrel::config {

using ConfigPtr = std::shared_ptr<const Config>;

// One consistent snapshot of the current configuration. Before anything has been published it
// is an empty record: no gateways, no origins.
ConfigPtr cfg();

// Makes `c` the current configuration. A null pointer is ignored.
void publish(ConfigPtr c);

}  // namespace dovrel::config
