// The system's error texts in Turkish: the errors the program meets (a file that is missing or
// not allowed, a port in use, a refused or timed-out connection, a full disk, …) get a Turkish
// sentence; any other keeps the system's own text in brackets after its number.
#pragma once

#include <string>

namespace dovrel::syserr {

// The Turkish text of errno value `errnum`; for a value outside the table
// "sistem hatası N (the system's text)".
std::string text(int errnum);

}  // namespace dovrel::syserr
