// How much a log line matters, and how each level is written: a word on a console or in a file,
// the syslog priority where journald reads the stream.
#pragma once

namespace qv {

enum class LogLevel { kError, kWarning, kInfo };

inline const char* LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::kError:
        return "error";
    case LogLevel::kWarning:
        return "warning";
    case LogLevel::kInfo:
        return "info";
    }
    return "info";
}

// The syslog priority journald reads from a "<N>" in front of a line: err, warning, info.
inline int LogLevelPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::kError:
        return 3;
    case LogLevel::kWarning:
        return 4;
    case LogLevel::kInfo:
        return 6;
    }
    return 6;
}

}  // namespace qv
