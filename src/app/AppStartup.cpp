// Service start for both executables.
#include "app/AppStartup.h"

#include <cstdio>

#include "service/TCPSessionMgr.h"

namespace qv {

std::string ServiceStartFailureText(int32_t port)
{
    char text[128];
    std::snprintf(text, sizeof text, "Can't start Service. Please check if other application occupied port %d.",
                  static_cast<int>(port));
    return text;
}

bool StartServiceWith(CTCPSessionMgr& service, int32_t port, int32_t maxConnections, std::string& error)
{
    service.SetPort(port);
    service.m_nMaxConnection = maxConnections;
    if (maxConnections < 1) {
        error = "The connection limit must be at least 1 (it is " + std::to_string(maxConnections) +
                "): with no room for a subscriber the service cannot serve anyone.";
        return false;
    }
    if (port < 1 || port > 65535) {
        error = "The port must be a number from 1 to 65535 (it is " + std::to_string(port) + ").";
        return false;
    }
    if (!service.StartService()) {
        error = ServiceStartFailureText(port);
        return false;
    }
    return true;
}

}  // namespace qv
