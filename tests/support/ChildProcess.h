// One run of a built executable with its standard output and standard error captured, for tests
// that drive whole processes. A run still going when the object is destroyed is killed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qv::test {

// Bound of every wait on a child unless a test gives its own.
inline constexpr int kChildWaitMs = 10000;

// An environment variable to set (a value) or to remove (none).
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The lines of a service's standard error other than its "info: " lines: its warnings, errors and
// whatever else it wrote, each with its line feed; empty for a run that went as it should.
std::string NotInfoLines(const std::string& err);

class ChildProcess {
public:
    // Starts `path` with `args`, standard input from /dev/null, in `directory` when given, with
    // this process's environment changed by `env`.
    ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::string& directory = "",
                 const std::vector<EnvChange>& env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal);

    // Collects output until `done` holds, both pipes end, or the time is up.
    bool CollectUntil(const std::function<bool()>& done, int milliseconds = kChildWaitMs);
    bool OutHas(const std::string& text);
    // True once `text` stands in standard error on a finished line.
    bool ErrorLineHas(const std::string& text);
    // Collects everything until the child ends; its exit status, or -1 when it did not end in
    // time (the destructor kills it) or was ended by a signal.
    int Finish(int milliseconds = kChildWaitMs);
    // Collects what is there without waiting; true once the child has ended (then Finish
    // returns at once), false while it runs.
    bool Ended();
    // The reader of the child's standard output goes away.
    void CloseOutput();

    std::string out;
    std::string err;

private:
    // One wait on the open pipes, then whatever they hold; false once both are at their end.
    bool Pump(int milliseconds);

    std::string m_path;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

}  // namespace qv::test
