// Child processes with captured output, for whole-process tests.
#include "ChildProcess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Waiting.h"

// Starts a program with its input on /dev/null and its output and errors on two pipes, and gathers
// what it writes. Pump does the reading for CollectUntil, Finish and Ended, adding text to out and
// err as it arrives. A positive m_pid marks a child not yet reaped, and a negative descriptor
// marks a closed pipe. Finish clears m_pid once it has reaped the child, so the destructor kills
// only one that is still unreaped.
extern char** environ;

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Environment(const std::vector<EnvChange>& changes)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        bool replaced = false;
        // The "=" makes the whole name match: a change to PATH leaves PATHEXT alone.
        for (const EnvChange& change : changes)
            replaced = replaced || variable.rfind(change.first + "=", 0) == 0;
        if (!replaced)
            variables.push_back(variable);
    }
    for (const EnvChange& change : changes) {
        // A change without a value only removes the variable, since the loop above has already
        // left it out.
        if (change.second)
            variables.push_back(change.first + "=" + *change.second);
    }
    return variables;
}

void Drain(const pollfd& entry, int& fd, std::string& into)
{
    if (fd < 0 || entry.revents == 0)
        return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
    } else {
        // End of file or a read error ends this stream. The -1 makes poll skip the entry and lets
        // Pump see when both streams are done.
        close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::string& directory,
                           const std::vector<EnvChange>& env)
    : m_path(path)
{
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose
    // the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into the strings of words, which must stay unchanged until the spawn
    // call returns. The same holds for envp and variables.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = Environment(env);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, its read end would never report end of file.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        // Reaps the killed child so that no zombie remains.
        waitpid(m_pid, nullptr, 0);
    }
    CloseOutput();
    if (m_err >= 0)
        close(m_err);
}

void ChildProcess::Signal(int signal)
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

bool ChildProcess::CollectUntil(const std::function<bool()>& done, int milliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        const int left = MillisecondsLeft(deadline);
        // Pump gives false only once both pipes are closed. The condition is then tested a last
        // time, as no more text can come.
        if (left == 0 || !Pump(left))
            return done();
    }
    return true;
}

bool ChildProcess::OutHas(const std::string& text)
{
    return CollectUntil([&] { return out.find(text) != std::string::npos; });
}

bool ChildProcess::ErrorLineHas(const std::string& text)
{
    return CollectUntil([&] {
        const std::size_t at = err.find(text);
        // Also waits for the line break after the text, so err holds the rest of that line when
        // this succeeds.
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
    });
}

int ChildProcess::Finish(int milliseconds)
{
    if (m_pid <= 0) {
        ADD_FAILURE() << "did not start: " << m_path;
        return -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Reading comes before waiting: a child blocked on a full pipe could not exit. The loop ends
    // when both pipes are closed or time runs out.
    while (MillisecondsLeft(deadline) > 0 && Pump(MillisecondsLeft(deadline))) {
    }
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid)
            break;
        if (ended < 0 || MillisecondsLeft(deadline) == 0) {
            ADD_FAILURE() << m_path << " did not end within " << milliseconds << " ms; stderr: " << err;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
    // A child ended by a signal gives -1, the same as one that failed to start or ran out of time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::Ended()
{
    Pump(0);
    if (m_pid <= 0)
        return true;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped, so Finish can still fetch its exit status. With
    // WNOHANG the call also returns 0 for a running child; si_pid then stays 0, hence the
    // comparison.
    return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid;
}

void ChildProcess::CloseOutput()
{
    if (m_out >= 0)
        close(m_out);
    m_out = -1;
}

bool ChildProcess::Pump(int milliseconds)
{
    if (m_out < 0 && m_err < 0)
        return false;
    pollfd entries[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    // A timeout or a failed poll also gives true, so callers that loop must keep their own
    // deadline.
    if (poll(entries, 2, milliseconds) <= 0)
        return true;
    Drain(entries[0], m_out, out);
    Drain(entries[1], m_err, err);
    return true;
}

std::string NotInfoLines(const std::string& err)
{
    std::string others;
    for (std::size_t start = 0; start < err.size();) {
        std::size_t end = err.find('\n', start);
        // Moves past the line break, or to the end of the text for an unfinished last line: "info:
        // a\nbad" yields "bad".
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, 6, "info: ") != 0)
            others.append(err, start, end - start);
        start = end;
    }
    return others;
}

}  // namespace qv::test
