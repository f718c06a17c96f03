// Where the application folder lies and how it is made and entered. Part of quorvelline_cli: the
// settings tool finds the folder the way the executables do, and needs nothing else of start-up.
#pragma once

#include <string>

namespace qv {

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

}  // namespace qv
