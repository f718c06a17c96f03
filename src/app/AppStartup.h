// Start-up steps shared by the operator window and the headless bridge: finding, creating and
// entering the application folder, and starting the service with the operator's message on failure.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CTCPSessionMgr;

// The folder under the configuration base (XDG_CONFIG_HOME or ~/.config).
inline constexpr const char* kAppFolderName = "quorvelline";

// The application folder: `configDir` when not empty, else `xdgConfigHome`/quorvelline when that
// is an absolute path, else `home`/.config/quorvelline; relative paths are taken from the current
// directory. Null or empty `xdgConfigHome` and `home` count as unset (a relative XDG_CONFIG_HOME is
// ignored, as the base-directory convention asks). False with `error` set when no home is known.
bool ResolveAppFolder(const std::string& configDir, const char* xdgConfigHome, const char* home, std::string& folder,
                      std::string& error);

// ResolveAppFolder with this process's environment (and the password database when HOME is unset).
bool ResolveAppFolder(const std::string& configDir, std::string& folder, std::string& error);

// Creates the folder when missing (mode 0700, parents too), checks that it is a writable folder
// and makes it the current directory. `folder` becomes its canonical path. Main thread, before
// any other thread relies on the current directory.
bool EnterAppFolder(std::string& folder, std::string& error);

// `path` made absolute against the current directory; call before EnterAppFolder changes it.
std::string AbsolutePath(const std::string& path);

// The operator's message when the port cannot be opened.
std::string ServiceStartFailureText(int32_t port);

// User-interface thread. Sets the port and the connection limit and starts the service. False
// with `error` set to what the operator should read: a limit below 1 or a port outside 1..65535
// is refused before the network is touched; a port that cannot be opened gives the operator's
// message. The port and limit are kept either way, as the service page shows them.
bool StartServiceWith(CTCPSessionMgr& service, int32_t port, int32_t maxConnections, std::string& error);

}  // namespace qv
