// The server a fan-out run loads: what the worker needs to start it, feed it and measure it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qv::bench {

class CFanoutTarget {
public:
    virtual ~CFanoutTarget() = default;

    // Ready to take `maxSubscribers` subscribers on a loopback port.
    virtual bool Start(uint32_t maxSubscribers, std::string& error) = 0;
    virtual void Stop() = 0;
    virtual uint16_t GetPort() const = 0;
    // The process whose CPU and memory are the server's.
    virtual pid_t GetServerPid() const = 0;
    virtual double ServerCpuSeconds() const = 0;
    virtual bool WaitSubscribers(uint32_t count, int timeoutMs) = 0;
    // Records `first` .. `first + count - 1`, each stamped just before it leaves the source.
    virtual bool Push(uint64_t first, uint32_t count) = 0;
    // How many records a source running flat out hands over in one Push.
    virtual uint32_t FlatBatch() const = 0;
    // Thread safe. Live sessions; -1 where the server does not tell.
    virtual int32_t LiveSessions() { return -1; }
    // Thread safe. Whether a session has ended while still on the list, and whether that was
    // because its queue passed its bound; false where the server does not tell.
    virtual bool AnySessionEnded(bool& overflowed)
    {
        overflowed = false;
        return false;
    }
    // Thread safe. What the server said worth printing once the run is over (who encrypts, for TLS).
    virtual std::string Note() { return {}; }
};

}  // namespace qv::bench
