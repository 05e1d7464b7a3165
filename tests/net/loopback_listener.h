// Listening sockets on loopback for the servers the socket tests talk to.
#pragma once

namespace arx::net::testing {

// A listening TCP socket on 127.0.0.1 at a free port; sets `*port` and returns the
// descriptor. With `listening` false the port is bound only, so nothing answers there.
int BindLoopback(int* port, bool listening = true);

}  // namespace arx::net::testing
