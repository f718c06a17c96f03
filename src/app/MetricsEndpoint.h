// The optional Prometheus endpoint: an HTTP listener whose /metrics page is made from the one set
// of figures at each scrape, so it counts nothing of its own. The only file that knows
// prometheus-cpp; a build without it (QUORVELLINE_METRICS=OFF) keeps this interface and refuses
// to start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

class CTCPSessionMgr;

class CMetricsEndpoint {
public:
    // `service` must outlive the endpoint; `version` and `sourceKind` go into the build info.
    CMetricsEndpoint(CTCPSessionMgr& service, std::string version, std::string sourceKind);
    // Stops listening.
    ~CMetricsEndpoint();
    CMetricsEndpoint(const CMetricsEndpoint&) = delete;
    CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

    // Whether this build can serve metrics.
    static bool Available();

    // Main thread. Listens on `address` ("A.B.C.D:PORT", see ParseListenAddress). False with
    // `error` saying why: no metrics in this build, or the address cannot be listened on.
    bool Start(const std::string& address, std::string& error);
    // Main thread. No scrape runs once this returns.
    void Stop();
    // The port listened on (the one the system picked for 0); 0 when not listening.
    uint16_t GetPort() const;

private:
    struct Impl;

    CTCPSessionMgr& m_service;
    const std::string m_strVersion;
    const std::string m_strSourceKind;
    std::unique_ptr<Impl> m_pImpl;
};

}  // namespace qv
