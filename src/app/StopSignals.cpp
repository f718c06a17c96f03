// The self-pipe behind the bridge's stop signals.
#include "app/StopSignals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace qv {
namespace {

// The handler's end of the pipe; -1 while there is none. A signal handler cannot reach an object.
volatile sig_atomic_t g_stopWriteEnd = -1;

void OnStopSignal(int signal)
{
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t ignored = write(g_stopWriteEnd, &byte, 1);
    errno = saved;
}

}  // namespace

CStopSignals::~CStopSignals()
{
    g_stopWriteEnd = -1;
    for (const int fd : m_pipe) {
        if (fd >= 0)
            close(fd);
    }
}

bool CStopSignals::Prepare(std::string& error)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int stop : kSignals)
        sigaddset(&stopSignals, stop);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, &m_waitMask) != 0) {
        error = "cannot block the stop signals";
        return false;
    }
    for (const int stop : kSignals)
        sigdelset(&m_waitMask, stop);
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    g_stopWriteEnd = m_pipe[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int stop : kSignals) {
        if (sigaction(stop, &action, nullptr) != 0) {
            error = std::string("cannot handle the stop signals: ") + std::strerror(errno);
            return false;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    return true;
}

int CStopSignals::TakeSignal()
{
    char byte = 0;
    return m_pipe[0] >= 0 && read(m_pipe[0], &byte, 1) == 1 ? static_cast<unsigned char>(byte) : 0;
}

}  // namespace qv
