// Arbitrary INI text through loading, lookups, changes and a save that must read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "config/InitialFile.h"

namespace {

std::string Path()
{
    static std::string path = [] {
        char pattern[] = "/tmp/quorvelline-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp") + "/fuzz.ini";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = Path();
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    {
        qv::CInitialFile ini(path);
        ini.GetInt("Port", "Service", 5190);
        ini.GetString("ApplicationPassword", "Option");
        ini.SetValue("MaxConnection", "16", "Service");
        ini.SetValue("Port", "5190", "Service");
        ini.SetValue("ApplicationPassword", "pw", "Option");
        if (ini.GetString("Port", "Service") != "5190")
            __builtin_trap();
        ini.Save();
    }
    // Whatever the input held, the values just set are found again after the round trip.
    const qv::CInitialFile again(path);
    if (again.GetString("Port", "Service") != "5190" || again.GetString("ApplicationPassword", "Option") != "pw")
        __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
