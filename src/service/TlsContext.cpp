// With TlsContextFiles.cpp, the code that knows OpenSSL: the server's certificates and client
// checks, and the channel both sides send and receive through.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "service/TlsChannel.h"
#include "service/TlsContextShared.h"

namespace qv {
namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

}  // namespace

namespace tls {

// The text of the oldest error queued on this thread, and the queue emptied.
std::string TakeErrorText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

// A key file that others can read is refused, as ssh refuses one: whoever could read it could
// pose as this server.
bool CheckKeyMode(const std::string& path, std::string& error)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "the private key '" + path + "' cannot be read: " + std::strerror(errno);
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = "the private key '" + path + "' may be read by others than its owner (mode " + mode +
                "); make it private with chmod 600";
        return false;
    }
    return true;
}

// A key with a passphrase would make OpenSSL ask on the terminal; the bridge runs unattended.
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

std::vector<std::string> SplitNames(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        const std::size_t first = name.find_first_not_of(" \t");
        const std::size_t last = name.find_last_not_of(" \t");
        if (first != std::string::npos)
            names.push_back(name.substr(first, last - first + 1));
        start = end + 1;
    }
    return names;
}

std::string SubjectText(X509* cert)
{
    if (cert == nullptr)
        return {};
    // "CN=alice,O=Example", as operators meet it in other tools' logs.
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr)
        return {};
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string subject(data != nullptr && length > 0 ? data : "", length > 0 ? static_cast<std::size_t>(length) : 0);
    BIO_free(out);
    return subject;
}

int64_t NotAfterOf(X509* cert)
{
    const ASN1_TIME* end = X509_get0_notAfter(cert);
    tm parts{};
    if (end == nullptr || ASN1_TIME_to_tm(end, &parts) != 1)
        return 0;
    return static_cast<int64_t>(timegm(&parts));
}

}  // namespace tls

using namespace tls;

namespace {

// Every common name in the certificate's subject, as UTF-8.
std::vector<std::string> CommonNames(X509* cert)
{
    std::vector<std::string> names;
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, data);
        if (length < 0)
            continue;
        names.emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        OPENSSL_free(text);
    }
    return names;
}

bool CommonNameIs(X509* cert, const std::string& name)
{
    for (const std::string& common : CommonNames(cert)) {
        if (common == name)
            return true;
    }
    return false;
}

class CTlsServer;

// Where a handshake tells its server-side checks' verdict.
int ChannelIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

class CTlsChannel final : public ITlsChannel {
public:
    CTlsChannel(SSL* ssl, std::shared_ptr<const CTlsServer> server) : m_ssl(ssl), m_server(std::move(server))
    {
        SSL_set_ex_data(m_ssl, ChannelIndex(), this);
    }
    ~CTlsChannel() override { SSL_free(m_ssl); }

    TlsIo Handshake() override;
    TlsIo Read(void* buffer, std::size_t length, std::size_t& done) override
    {
        done = 0;
        ERR_clear_error();
        return Outcome(SSL_read_ex(m_ssl, buffer, length, &done));
    }
    TlsIo Peek(void* buffer, std::size_t length, std::size_t& done) override
    {
        done = 0;
        ERR_clear_error();
        return Outcome(SSL_peek_ex(m_ssl, buffer, length, &done));
    }
    TlsIo Write(const void* data, std::size_t length, std::size_t& done) override
    {
        done = 0;
        if (length == 0)
            return TlsIo::kDone;
        ERR_clear_error();
        return Outcome(SSL_write_ex(m_ssl, data, length, &done));
    }
    bool HasPending() const override { return SSL_pending(m_ssl) > 0; }
    void Close() override
    {
        // Only after a complete handshake, and never waiting: the socket closes right after.
        if (SSL_is_init_finished(m_ssl) && !m_bFailed) {
            ERR_clear_error();
            SSL_shutdown(m_ssl);
        }
        ERR_clear_error();
    }
    TlsFailure Failure() const override { return m_failure; }
    std::string FailureText() const override { return m_strFailure; }
    std::string PeerSubject() const override
    {
        X509* peer = SSL_get1_peer_certificate(m_ssl);
        std::string subject = SubjectText(peer);
        X509_free(peer);
        return subject;
    }
    std::string PeerName() const override
    {
        X509* peer = SSL_get1_peer_certificate(m_ssl);
        if (peer == nullptr)
            return {};
        const std::vector<std::string> names = CommonNames(peer);
        X509_free(peer);
        return names.empty() ? std::string() : names.front();
    }

    // The client names check refused the certificate.
    void RefuseName(const std::string& subject) { m_strNameRefused = subject; }

private:
    TlsIo Outcome(int result)
    {
        if (result == 1)
            return TlsIo::kDone;
        switch (SSL_get_error(m_ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return TlsIo::kWantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsIo::kWantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return TlsIo::kClosed;
        default:
            // No close_notify may follow a fatal error.
            m_bFailed = true;
            ERR_clear_error();
            return TlsIo::kFailed;
        }
    }

    SSL* m_ssl;
    // Kept while the channel lives: a reload may replace the server meanwhile.
    std::shared_ptr<const CTlsServer> m_server;
    TlsFailure m_failure = TlsFailure::kProtocol;
    std::string m_strFailure;
    std::string m_strNameRefused;
    bool m_bFailed = false;
};

class CTlsServer final : public ITlsServer, public std::enable_shared_from_this<CTlsServer> {
public:
    CTlsServer(CtxPtr ctx, X509* cert, std::vector<std::string> names, TlsNote note)
        : m_ctx(std::move(ctx)), m_names(std::move(names)), m_note(std::move(note)), m_strSubject(SubjectText(cert)),
          m_nNotAfter(NotAfterOf(cert))
    {
    }

    std::unique_ptr<ITlsChannel> Accept(SocketHandle socket) override
    {
        if (!SocketSetNonBlocking(socket))
            return nullptr;
        SSL* ssl = SSL_new(m_ctx.get());
        if (ssl == nullptr) {
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_set_fd(ssl, socket) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            return nullptr;
        }
        SSL_set_accept_state(ssl);
        return std::make_unique<CTlsChannel>(ssl, shared_from_this());
    }
    std::string Subject() const override { return m_strSubject; }
    int64_t NotAfter() const override { return m_nNotAfter; }

    bool NameAllowed(X509* cert) const
    {
        if (m_names.empty())
            return true;
        for (const std::string& name : m_names) {
            if (CommonNameIs(cert, name) ||
                X509_check_host(cert, name.data(), name.size(),
                                X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1 ||
                X509_check_ip_asc(cert, name.c_str(), 0) == 1)
                return true;
        }
        return false;
    }

    // The first connection that completes its handshake tells whether the kernel encrypts.
    void NoteKernelTls(SSL* ssl) const
    {
        if (m_bKernelNoted.exchange(true) || !m_note)
            return;
        const bool kernel = BIO_get_ktls_send(SSL_get_wbio(ssl)) != 0;
        m_note(kernel ? "TLS: the kernel encrypts what the sessions send (kernel TLS)"
                      : "TLS: OpenSSL encrypts what the sessions send (kernel TLS is not available here)");
    }

private:
    CtxPtr m_ctx;
    std::vector<std::string> m_names;
    TlsNote m_note;
    std::string m_strSubject;
    int64_t m_nNotAfter;
    mutable std::atomic<bool> m_bKernelNoted{false};
};

// The chain as OpenSSL verified it, and then the allowed names on the client's own certificate.
int VerifyClient(int preverified, X509_STORE_CTX* store)
{
    if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0)
        return preverified;
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* server = static_cast<const CTlsServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (server == nullptr || cert == nullptr || server->NameAllowed(cert))
        return 1;
    if (auto* channel = static_cast<CTlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex())))
        channel->RefuseName(SubjectText(cert));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

TlsIo CTlsChannel::Handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        if (m_server != nullptr)
            m_server->NoteKernelTls(m_ssl);
        return TlsIo::kDone;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return TlsIo::kWantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return TlsIo::kWantWrite;
    m_bFailed = true;
    const unsigned long code = ERR_peek_error();
    const long verify = SSL_get_verify_result(m_ssl);
    if (!m_strNameRefused.empty()) {
        m_failure = TlsFailure::kNameNotAllowed;
        m_strFailure = "name not allowed";
    } else if (ERR_GET_REASON(code) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        m_failure = TlsFailure::kNoClientCertificate;
        m_strFailure = "no client certificate";
    } else if (verify != X509_V_OK) {
        const bool unknown =
            verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
            verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
            verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
        m_failure = unknown ? TlsFailure::kUnknownCA : TlsFailure::kBadCertificate;
        m_strFailure = std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
    } else if (error == SSL_ERROR_SYSCALL && code == 0) {
        m_strFailure = "protocol: the peer closed the connection";
    } else {
        m_strFailure = "protocol: " + TakeErrorText();
    }
    ERR_clear_error();
    return TlsIo::kFailed;
}

// The versions, options and modes both sides share.
CtxPtr MakeContext(const SSL_METHOD* method, std::string& error)
{
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) {
        error = "TLS cannot start: " + TakeErrorText();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // The kernel encrypts where it can; where not, OpenSSL does, without a word from either.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS);
    // A send that stops short resumes from wherever the sender's buffer is then.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
    return ctx;
}

bool LoadOwnCertificate(SSL_CTX* ctx, const std::string& certificate, const std::string& key, std::string& error)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1) {
        error = "the certificate '" + certificate + "' cannot be used: " + TakeErrorText();
        return false;
    }
    if (!CheckKeyMode(key, error))
        return false;
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            error = "the private key '" + key + "' does not match the certificate '" + certificate + "'";
        else
            error = "the private key '" + key +
                    "' cannot be used (it must be PEM, without a passphrase): " + TakeErrorText();
        ERR_clear_error();
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "the private key '" + key + "' does not match the certificate '" + certificate + "'";
        return false;
    }
    return true;
}

}  // namespace

bool TlsAvailable()
{
    return true;
}

std::shared_ptr<ITlsServer> CreateTlsServer(const TlsServerSettings& settings, const TlsNote& note, std::string& error)
{
    ERR_clear_error();
    if (settings.strCertificate.empty() || settings.strPrivateKey.empty()) {
        error = "a TLS listener needs a certificate and its private key";
        return nullptr;
    }
    std::vector<std::string> names = SplitNames(settings.strAllowedClients);
    if (!names.empty() && settings.strClientCA.empty()) {
        error = "allowed client names need a client CA: without one no client shows a certificate to check";
        return nullptr;
    }
    CtxPtr ctx = MakeContext(TLS_server_method(), error);
    if (!ctx || !LoadOwnCertificate(ctx.get(), settings.strCertificate, settings.strPrivateKey, error))
        return nullptr;
    X509* cert = SSL_CTX_get0_certificate(ctx.get());
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
        error = "the certificate '" + settings.strCertificate + "' has expired";
        return nullptr;
    }
    if (!settings.strClientCA.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), settings.strClientCA.c_str(), nullptr) != 1) {
            error = "the client CA '" + settings.strClientCA + "' cannot be used: " + TakeErrorText();
            return nullptr;
        }
        // The names the client is told to pick its certificate by.
        if (STACK_OF(X509_NAME)* authorities = SSL_load_client_CA_file(settings.strClientCA.c_str()))
            SSL_CTX_set_client_CA_list(ctx.get(), authorities);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClient);
    }
    SSL_CTX* raw = ctx.get();
    auto server = std::make_shared<CTlsServer>(std::move(ctx), cert, std::move(names), note);
    SSL_CTX_set_app_data(raw, server.get());
    ERR_clear_error();
    return server;
}

std::unique_ptr<ITlsChannel> CreateTlsClient(SocketHandle socket, const TlsClientSettings& settings, std::string& error)
{
    ERR_clear_error();
    CtxPtr ctx = MakeContext(TLS_client_method(), error);
    if (!ctx)
        return nullptr;
    const bool trusted = settings.strCA.empty()
                             ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                             : SSL_CTX_load_verify_locations(ctx.get(), settings.strCA.c_str(), nullptr) == 1;
    if (!trusted) {
        error = "the CA file '" + settings.strCA + "' cannot be used: " + TakeErrorText();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!settings.strCertificate.empty() &&
        !LoadOwnCertificate(ctx.get(), settings.strCertificate, settings.strPrivateKey, error))
        return nullptr;
    if (!SocketSetNonBlocking(socket)) {
        error = std::string("cannot prepare the connection: ") + std::strerror(errno);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx.get());  // holds the context from here on
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        error = "TLS cannot start: " + TakeErrorText();
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    const std::string& name = settings.strServerName;
    uint32_t address = 0;
    if (name.empty()) {
        // Only the chain is verified.
    } else if (ParseIPv4(name, address)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
    }
    ERR_clear_error();
    return std::make_unique<CTlsChannel>(ssl, nullptr);
}

}  // namespace qv
