// The messages every program writes the same way, under the name set at start-up.
#include "app/CommandLine.h"

#include <cstdio>

namespace qv {
namespace {

const char* g_programName = "quorvelline";

}  // namespace

void SetProgramName(const char* name)
{
    g_programName = name;
}

const char* ProgramName()
{
    return g_programName;
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", g_programName, message.c_str());
    return code;
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", g_programName, message.c_str(), g_programName);
    return kUsageExitCode;
}

}  // namespace qv
