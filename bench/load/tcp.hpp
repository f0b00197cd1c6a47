#pragma once

namespace dovrel::load {

// Serves the raw TCP relay on a free loopback port until the process is stopped. Prints
// {"event":"listening","port":N} first.
int runTcpRelay();

}  // namespace dovrel::load
