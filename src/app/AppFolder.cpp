// The application folder for every program: the executables and the settings tool.
#include "app/AppFolder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

bool IsSet(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

std::string CurrentDirectory()
{
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return {};
    return buffer;
}

std::string SystemError(const std::string& what, const std::string& path, int code)
{
    return what + " '" + path + "': " + std::strerror(code);
}

// mkdir -p, with every folder it creates set to exactly 0700 whatever the umask says: the folder
// will hold the settings archive, whose INI text carries the application password.
bool CreateFolders(const std::string& path, std::string& error)
{
    std::size_t next = 0;
    while (next != std::string::npos) {
        next = path.find('/', next + 1);
        const std::string part = path.substr(0, next);
        if (part.empty() || part.back() == '/')
            continue;
        if (mkdir(part.c_str(), 0700) == 0) {
            chmod(part.c_str(), 0700);
            continue;
        }
        const int code = errno;
        struct stat info {};
        if (code == EEXIST && stat(part.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                continue;
            error = "the application folder '" + path + "' cannot be created: '" + part + "' is not a folder";
            return false;
        }
        error = SystemError("cannot create the application folder", part, code);
        return false;
    }
    return true;
}

}  // namespace

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    const std::string current = CurrentDirectory();
    return current.empty() ? path : current + "/" + path;
}

bool ResolveAppFolder(const std::string& configDir, const char* xdgConfigHome, const char* home, std::string& folder,
                      std::string& error)
{
    if (!configDir.empty()) {
        folder = AbsolutePath(configDir);
        return true;
    }
    if (IsSet(xdgConfigHome) && xdgConfigHome[0] == '/') {
        folder = std::string(xdgConfigHome) + "/" + kAppFolderName;
        return true;
    }
    if (IsSet(home)) {
        folder = AbsolutePath(std::string(home) + "/.config/" + kAppFolderName);
        return true;
    }
    error = "cannot find the home folder (HOME is not set); name the application folder with --config-dir";
    return false;
}

bool ResolveAppFolder(const std::string& configDir, std::string& folder, std::string& error)
{
    const char* home = std::getenv("HOME");
    if (!IsSet(home)) {
        const passwd* entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    return ResolveAppFolder(configDir, std::getenv("XDG_CONFIG_HOME"), home, folder, error);
}

bool EnterAppFolder(std::string& folder, std::string& error)
{
    if (!CreateFolders(folder, error))
        return false;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        error = SystemError("the application folder is not writable", folder, errno);
        return false;
    }
    if (chdir(folder.c_str()) != 0) {
        error = SystemError("cannot enter the application folder", folder, errno);
        return false;
    }
    const std::string canonical = CurrentDirectory();
    if (!canonical.empty())
        folder = canonical;
    return true;
}

}  // namespace qv
