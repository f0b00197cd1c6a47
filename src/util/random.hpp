// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace dovrel::random {

Result<std::string> bytes(std::size_t n);

// 32 random bytes as 64 lower-case hexadecimal digits, or the random source's error.
Result<std::string> randomKey();

}  // namespace dovrel::random
