// Certificates and a TLS client for tests.
#include "TlsFixtures.h"

#include <gtest/gtest.h>

#include <memory>

#include "ChildProcess.h"
#include "platform/Socket.h"

namespace qv::test {

bool RunScript(const std::string& folder, const std::string& script)
{
    ChildProcess shell("/bin/sh", {"-ec", script}, folder);
    const int status = shell.Finish(60000);
    if (status != 0)
        ADD_FAILURE() << script << "\n" << shell.err;
    return status == 0;
}

bool MakeCertificates(const std::string& folder)
{
    return RunScript(folder, R"(
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.crt -subj "/CN=Test CA" -days 400 2>/dev/null
openssl req -x509 $key -keyout other-ca.key -out other-ca.crt -subj "/CN=Other CA" -days 2 2>/dev/null
openssl req -x509 $key -keyout server.key -out server.crt -subj /CN=server \
  -addext subjectAltName=IP:127.0.0.1 -days 400 -CA ca.crt -CAkey ca.key 2>/dev/null
openssl req -x509 $key -keyout renewed.key -out renewed.crt -subj /CN=renewed \
  -addext subjectAltName=IP:127.0.0.1 -days 2 -CA ca.crt -CAkey ca.key 2>/dev/null
for name in alice bob; do
  openssl req -x509 $key -keyout $name.key -out $name.crt -subj /CN=$name -days 2 -CA ca.crt -CAkey ca.key 2>/dev/null
done
openssl req -x509 $key -keyout mallory.key -out mallory.crt -subj /CN=alice -days 2 \
  -CA other-ca.crt -CAkey other-ca.key 2>/dev/null
openssl req -new $key -keyout expired.key -out expired.csr -subj /CN=server 2>/dev/null
printf '[ca]\ndefault_ca=t\n[t]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt
echo 01 > serial
openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null
chmod 600 ./*.key
)");
}

bool TlsClient::Open(uint16_t port, const TlsClientSettings& settings)
{
    const SocketHandle socket = SocketCreateTcp();
    if (socket == kNoSocket)
        return false;
    m_socket.Attach(socket);
    int error = 0;
    if (SocketConnectWithin(socket, kLoopbackAddress, port, kWaitMs, error) != ConnectOutcome::kConnected)
        return false;
    std::string problem;
    std::unique_ptr<ITlsChannel> channel = CreateTlsClient(socket, settings, problem);
    if (!channel) {
        ADD_FAILURE() << problem;
        return false;
    }
    ITlsChannel& tls = *channel;
    m_socket.AttachTls(std::move(channel));
    for (;;) {
        const TlsIo step = tls.Handshake();
        if (step == TlsIo::kDone)
            return true;
        if (step == TlsIo::kFailed || step == TlsIo::kClosed)
            return false;
        const bool ready = step == TlsIo::kWantRead ? SocketWaitReadable(socket, kWaitMs) == 1
                                                    : SocketWaitStream(socket, -1, true, kWaitMs).writable;
        if (!ready)
            return false;
    }
}

bool TlsClient::Send(const std::string& text)
{
    try {
        m_socket.Send(text.data(), text.size());
        return true;
    } catch (int32_t) {
        return false;
    }
}

std::string TlsClient::ReceiveUntil(const std::string& terminator, bool* ended)
{
    std::string text;
    char byte = 0;
    try {
        while (text.size() < terminator.size() ||
               text.compare(text.size() - terminator.size(), terminator.size(), terminator) != 0) {
            m_socket.Receive(&byte, 1, kWaitMs);
            text.push_back(byte);
        }
    } catch (int32_t code) {
        if (ended != nullptr)
            *ended = code != ETIMEDOUT;
    }
    return text;
}

}  // namespace qv::test
