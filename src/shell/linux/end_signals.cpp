/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe: the handler writes just the signal's
 * number, and the event loop's side drains the pipe and names the last one read.
 */
#include "shell/linux/end_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace dovrel::shell::linux_desktop {

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const auto byte = static_cast<char>(sig);
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "sinyal";
  }
}

}  // namespace

int watchEndSignals() {
  if (gSignalPipe[0] >= 0) return gSignalPipe[0];
  // Non-blocking at both ends: a full pipe cannot hang the handler, and takeEndSignal's loop stops
  // at an empty one.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
  return gSignalPipe[0];
}

const char* takeEndSignal(int fd) {
  char sig = 0;
  bool seen = false;
  while (::read(fd, &sig, 1) == 1)
    seen = true;
  return seen ? signalName(sig) : nullptr;
}

}  // namespace dovrel::shell::linux_desktop
