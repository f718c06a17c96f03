// Encrypted connections, as the service and its client see them: one TLS connection over a
// non-blocking socket, and the server side's certificates. Only service/TlsContext.cpp knows the
// library behind them; a build without it has the same names and refuses to make either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace qv {

// How one step on a TLS connection ended. kWantRead and kWantWrite: nothing more until the socket
// is readable or writable again, as EAGAIN on a plain socket.
enum class TlsIo { kDone, kWantRead, kWantWrite, kClosed, kFailed };

// Why a handshake failed, as the figures count it.
enum class TlsFailure : int {
    kNoClientCertificate,  // a client CA is set and the client showed no certificate
    kUnknownCA,            // the client's certificate is not signed by the client CA
    kBadCertificate,       // signed by it, but not valid (expired, say)
    kNameNotAllowed,       // valid, but naming none of the allowed clients
    kProtocol,             // not TLS, an old version, or broken off
    kTimeout,              // not complete within the request's deadline
    kCount
};

// The reason's label among the metrics.
inline const char* TlsFailureLabel(TlsFailure failure)
{
    switch (failure) {
    case TlsFailure::kNoClientCertificate:
        return "no_client_certificate";
    case TlsFailure::kUnknownCA:
        return "unknown_ca";
    case TlsFailure::kBadCertificate:
        return "bad_certificate";
    case TlsFailure::kNameNotAllowed:
        return "name_not_allowed";
    case TlsFailure::kProtocol:
        return "protocol";
    case TlsFailure::kTimeout:
        return "timeout";
    case TlsFailure::kCount:
        break;
    }
    return "unknown";
}

// One TLS connection; used by one thread at a time (it may change hands with the socket). The
// socket stays the owner's: the channel never closes it. The library writes to the socket without
// MSG_NOSIGNAL, so a process that uses channels ignores SIGPIPE (the bridge and the client do).
class ITlsChannel {
public:
    virtual ~ITlsChannel() = default;
    // One step of the handshake: kDone once it is complete.
    virtual TlsIo Handshake() = 0;
    // Decrypted bytes, at most `length`; `done` says how many.
    virtual TlsIo Read(void* buffer, std::size_t length, std::size_t& done) = 0;
    // The same, leaving them for the next Read.
    virtual TlsIo Peek(void* buffer, std::size_t length, std::size_t& done) = 0;
    // Encrypts and sends what the socket takes now; `done` says how much of `data` went.
    virtual TlsIo Write(const void* data, std::size_t length, std::size_t& done) = 0;
    // Decrypted bytes waiting to be read, which no socket wait would announce.
    virtual bool HasPending() const = 0;
    // Tells the peer the connection ends, when that can be sent without waiting.
    virtual void Close() = 0;
    // Why the handshake failed, as counted and as said in the log, and the subject of the certificate the peer showed,
    // if it showed one.
    virtual TlsFailure Failure() const = 0;
    virtual std::string FailureText() const = 0;
    virtual std::string PeerSubject() const = 0;
    // The common name of the certificate the peer showed; empty when it showed none or the
    // certificate names none.
    virtual std::string PeerName() const = 0;
};

// What a TLS listener serves with. Paths as given (the bridge runs in the application folder).
struct TlsServerSettings {
    std::string strCertificate;
    std::string strPrivateKey;
    std::string strClientCA;        // empty: no client certificate asked for
    std::string strAllowedClients;  // comma-separated names; empty: any the client CA signed
};

// The server side's certificates and checks, made once and shared by every connection accepted
// while it is current. Thread safe.
class ITlsServer {
public:
    virtual ~ITlsServer() = default;
    // A channel over an accepted socket, which it makes non-blocking; null when none can be made.
    virtual std::unique_ptr<ITlsChannel> Accept(SocketHandle socket) = 0;
    // The server certificate's subject and when it runs out (seconds since the epoch).
    virtual std::string Subject() const = 0;
    virtual int64_t NotAfter() const = 0;
};

// Where the TLS code says the few things an operator should know (the kernel's part, once).
using TlsNote = std::function<void(const std::string&)>;

// False in a build without TLS.
bool TlsAvailable();
// Loads and checks the files; null with `error` set when they cannot serve (missing, not PEM,
// key readable by others or not matching, certificate expired, a client name list without a
// client CA, or a build without TLS).
std::shared_ptr<ITlsServer> CreateTlsServer(const TlsServerSettings& settings, const TlsNote& note, std::string& error);

// One thing a look at the listener's files found.
struct TlsFileFinding {
    bool bProblem = true;  // false: a warning, which does not keep the files from serving
    std::string strText;   // names the file and the fault
};
// Looks at the files as CreateTlsServer would load them, without serving: each is there and
// PEM, the key is private and matches the certificate, the certificate and the client CA are
// valid now (a warning when they run out within 30 days). Every fault is named, not only the
// first; empty when all is well. In a build without TLS, one problem that says so.
std::vector<TlsFileFinding> CheckTlsFiles(const TlsServerSettings& settings);

// What a client trusts and shows.
struct TlsClientSettings {
    std::string strCA;           // empty: the system's trusted authorities
    std::string strCertificate;  // with strPrivateKey: shown when the server asks
    std::string strPrivateKey;
    std::string strServerName;  // the name the server's certificate must carry
};
// A client channel over a connected socket, which it makes non-blocking; the server is verified
// during Handshake. Null with `error` set when the files cannot be used.
std::unique_ptr<ITlsChannel> CreateTlsClient(SocketHandle socket, const TlsClientSettings& settings,
                                             std::string& error);

}  // namespace qv
