#pragma once

#include <string>

namespace Nuvexis::Core::Tarvel::detail {

// The socket of this process connected from remote_addr:remote_port (numeric, IPv4 or IPv6) to
// its own local_port, found among the process's open descriptors; -1 when there is none. An
// HTTP handler that gets only the two ends of its connection finds it so, to notice a client
// that went away while its answer was being computed.
int findConnection(const std::string& remote_addr, int remote_port, int local_port);

// Whether the peer of a connected socket has closed or reset its end: a look at what waits to be
// read, which takes nothing and never blocks. Bytes waiting (a pipelined request) or nothing yet
// both mean open.
bool peerHasClosed(int socket);

}  // namespace Nuvexis::Core::Tarvel::detail
