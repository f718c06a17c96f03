// Start-up steps shared by the operator window and the headless bridge: the application folder
// (AppFolder.h), and starting the service with the operator's message on failure.
#pragma once

#include <cstdint>
#include <string>

#include "app/AppFolder.h"

namespace qv {

class CTCPSessionMgr;

// The operator's message when the port cannot be opened.
std::string ServiceStartFailureText(int32_t port);

// User-interface thread. Sets the port and the connection limit and starts the service. False
// with `error` set to what the operator should read: a limit below 1 or a port outside 1..65535
// is refused before the network is touched; a port that cannot be opened gives the operator's
// message. The port and limit are kept either way, as the service page shows them.
bool StartServiceWith(CTCPSessionMgr& service, int32_t port, int32_t maxConnections, std::string& error);

}  // namespace qv
