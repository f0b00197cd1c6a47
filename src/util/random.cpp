/*
 * Draws bytes from the kernel's random source and builds hexadecimal keys from them; a read error
 * comes back in the Result, never as a shorter string.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/syserr.hpp"
#include "util/text.hpp"

namespace dovrel::random {

Result<std::string> bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string("rastgele kaynak okunamadı: ") + syserr::text(errno));
    // getrandom may deliver fewer bytes than asked for, so the next round continues behind them.
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<std::string> randomKey() {
  auto b = bytes(32);
  if (!b) return std::unexpected(b.error());
  return text::hexLower(*b);
}

}  // namespace dovrel::random
