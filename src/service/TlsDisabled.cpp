// A build without TLS (QUORVELLINE_TLS=OFF): the names exist, and every attempt is refused.
#include "service/TlsChannel.h"

namespace qv {

namespace {
constexpr const char* kNoTls = "this build has no TLS (it was built with QUORVELLINE_TLS=OFF, without OpenSSL)";
}

bool TlsAvailable()
{
    return false;
}

std::shared_ptr<ITlsServer> CreateTlsServer(const TlsServerSettings&, const TlsNote&, std::string& error)
{
    error = kNoTls;
    return nullptr;
}

std::vector<TlsFileFinding> CheckTlsFiles(const TlsServerSettings&)
{
    return {{true, kNoTls}};
}

std::unique_ptr<ITlsChannel> CreateTlsClient(SocketHandle, const TlsClientSettings&, std::string& error)
{
    error = kNoTls;
    return nullptr;
}

}  // namespace qv
