// The end of the process asked for from outside (a logout's SIGTERM, SIGINT, SIGHUP) reaches the
// event loop through a pipe, so that the program ends the orderly way: the web profile writes
// what it keeps, the bridge closes its connections, the tasks end.
#pragma once

namespace dovrel::shell::linux_desktop {

// Installs the handlers once; gives the pipe's read end, readable when a signal came, or -1
// when the handlers could not be installed.
int watchEndSignals();

// Reads what the pipe holds without blocking; gives the last signal's name ("SIGTERM", …), or
// null when there was nothing.
const char* takeEndSignal(int fd);

}  // namespace dovrel::shell::linux_desktop
