// The OpenSSL helpers that the listener (TlsContext.cpp) and the look at its files
// (TlsContextFiles.cpp) share. Only those two include it: no other code knows OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace qv::tls {

// The text of the oldest error queued on this thread, and the queue emptied.
std::string TakeErrorText();
// False, with `error` saying why, when the private key file cannot be read or others than its
// owner may read it.
bool CheckKeyMode(const std::string& path, std::string& error);
// The passphrase callback that never answers: the bridge runs unattended.
int NoPassphrase(char*, int, int, void*);
// The names of a comma-separated list, trimmed; empty entries are left out.
std::vector<std::string> SplitNames(const std::string& text);
// The certificate's subject as "CN=alice,O=Example"; empty for none.
std::string SubjectText(X509* cert);
// When the certificate stops being valid, in Unix seconds; 0 when it cannot be read.
int64_t NotAfterOf(X509* cert);

}  // namespace qv::tls
