// Reading command lines and answering them, shared by the executables and the tools: strict
// number parsing, and the messages every program writes the same way.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// The status of a refused command line in every program; each program's --help lists it.
inline constexpr int kUsageExitCode = 2;

// Plain decimal digits only, at most `max`: strtoul would also take signs, spaces and
// hexadecimal, and wrap where it should refuse.
inline bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The first test keeps max - digit from wrapping for small maximums.
        if (digit > max || value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// A listening address as the options and the settings give it: "PORT" (loopback only) or
// "A.B.C.D:PORT" ("0.0.0.0:PORT" for every address), the port from 0 to 65535 (0: the system
// picks a free one). Empty when usable, with `address` set to "A.B.C.D:PORT"; else why not, as
// "takes ..., not 'TEXT'" for the caller to put the option's or setting's name in front of.
std::string ParseListenAddress(const std::string& text, std::string& address);

// The name every message to the user starts with. Set once at the start of main(), before any
// other thread; `name` must outlive the program (a literal).
void SetProgramName(const char* name);
const char* ProgramName();

// Writes "PROGRAM: message" to standard error and returns `code`.
int Fail(int code, const std::string& message);

// Writes "PROGRAM: message" and a pointer to --help to standard error; returns kUsageExitCode.
int UsageError(const std::string& message);

}  // namespace qv
