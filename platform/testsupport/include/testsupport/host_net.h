// The host's own sockets as the tests and benchmarks use them beside a
// board's servers.
#pragma once

#include "peku/types.h"

namespace testsupport {

// A loopback TCP port that no one on this machine listens on now.
u16 free_tcp_port();

}  // namespace testsupport
