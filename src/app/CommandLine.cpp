// The messages every program writes the same way, under the name set at start-up.
#include "app/CommandLine.h"

#include <arpa/inet.h>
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

std::string ParseListenAddress(const std::string& text, std::string& address)
{
    const std::size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    uint64_t port = 0;
    in_addr parsed{};
    // inet_pton takes only the four dotted decimals, none of inet_aton's shorter or octal forms.
    if (!ParseDecimal(portText, 65535, port) || inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return "takes PORT or ADDRESS:PORT (an IPv4 address and a port from 0 to 65535), not '" + text + "'";
    address = host + ":" + std::to_string(port);
    return {};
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
