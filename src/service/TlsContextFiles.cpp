// The look at the TLS listener's files that `quorvelline-config check` reports: each file readable
// and PEM, the key private and matching the certificate, every certificate within its dates.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "service/TlsChannel.h"
#include "service/TlsContextShared.h"

namespace qv {

using namespace tls;

namespace {

constexpr int64_t kExpiryWarningSeconds = 30 * 24 * 3600;

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

std::string UtcText(int64_t seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    char text[32] = "an unknown date";
    if (gmtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// The file opened for reading; null with `why` set when it cannot be.
BIO* OpenFile(const std::string& path, std::string& why)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "not a file";
        return nullptr;
    }
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr)
        why = errno != 0 ? std::strerror(errno) : TakeErrorText();
    ERR_clear_error();
    return file;
}

// Whether `cert`, named `what`, serves now and for the next 30 days.
void CheckDates(const std::string& what, X509* cert, std::vector<TlsFileFinding>& findings)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t end = NotAfterOf(cert);
    tm parts{};
    const ASN1_TIME* begin = X509_get0_notBefore(cert);
    const int64_t start = begin != nullptr && ASN1_TIME_to_tm(begin, &parts) == 1 ? timegm(&parts) : 0;
    if (end <= now) {
        findings.push_back({true, what + " expired on " + UtcText(end)});
    } else if (start > now) {
        findings.push_back({true, what + " is not valid before " + UtcText(start)});
    } else if (end - now < kExpiryWarningSeconds) {
        const int64_t days = (end - now + 24 * 3600 - 1) / (24 * 3600);
        findings.push_back({false, what + " expires on " + UtcText(end) + ", in " + std::to_string(days) +
                                       (days == 1 ? " day" : " days")});
    }
}

}  // namespace

std::vector<TlsFileFinding> CheckTlsFiles(const TlsServerSettings& settings)
{
    std::vector<TlsFileFinding> findings;
    const auto problem = [&findings](std::string text) { findings.push_back({true, std::move(text)}); };
    ERR_clear_error();
    if (settings.strCertificate.empty() || settings.strPrivateKey.empty())
        problem("a TLS listener needs a certificate and its private key (Service TlsCertificate and TlsPrivateKey)");
    if (!SplitNames(settings.strAllowedClients).empty() && settings.strClientCA.empty())
        problem("allowed client names need a client CA: without one no client shows a certificate to check");

    CertPtr cert;
    std::string why;
    if (!settings.strCertificate.empty()) {
        const std::string what = "the certificate '" + settings.strCertificate + "'";
        if (BIO* file = OpenFile(settings.strCertificate, why)) {
            cert.reset(PEM_read_bio_X509(file, nullptr, NoPassphrase, nullptr));
            BIO_free(file);
            if (cert)
                CheckDates(what, cert.get(), findings);
            else
                problem(what + " holds no PEM certificate: " + TakeErrorText());
        } else {
            problem(what + " cannot be read: " + why);
        }
    }

    if (!settings.strPrivateKey.empty()) {
        const std::string& path = settings.strPrivateKey;
        if (BIO* file = OpenFile(path, why)) {
            std::string mode;
            if (!CheckKeyMode(path, mode))
                problem(mode);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, NoPassphrase, nullptr);
            BIO_free(file);
            if (key == nullptr) {
                problem("the private key '" + path +
                        "' cannot be used (it must be PEM, without a passphrase): " + TakeErrorText());
            } else if (cert && X509_check_private_key(cert.get(), key) != 1) {
                problem("the private key '" + path + "' does not match the certificate '" + settings.strCertificate +
                        "'");
            }
            EVP_PKEY_free(key);
            ERR_clear_error();
        } else {
            problem("the private key '" + path + "' cannot be read: " + why);
        }
    }

    if (!settings.strClientCA.empty()) {
        const std::string what = "the client CA '" + settings.strClientCA + "'";
        if (BIO* file = OpenFile(settings.strClientCA, why)) {
            int count = 0;
            while (CertPtr authority{PEM_read_bio_X509(file, nullptr, NoPassphrase, nullptr)}) {
                ++count;
                const std::string subject = SubjectText(authority.get());
                CheckDates(what + " (" + subject + ")", authority.get(), findings);
            }
            BIO_free(file);
            if (count == 0)
                problem(what + " holds no PEM certificate: " + TakeErrorText());
            ERR_clear_error();
        } else {
            problem(what + " cannot be read: " + why);
        }
    }
    ERR_clear_error();
    return findings;
}

}  // namespace qv
