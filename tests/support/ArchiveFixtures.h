// Settings archives no save of ours writes: plain zip files built byte by byte, and an archive
// sealed with another archive password, for the tests of archives that cannot be read.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// The application password inside WrongPasswordArchive(): no message may ever show it.
inline constexpr const char* kSealedApplicationPassword = "TopSecret-7f3a";

// A zip archive of `entries` (name, content), stored without compression or encryption.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);

// A settings archive (port 6001, the application password above) written by the program under
// the archive password "another password". Fixed bytes: with the built-in password its entry
// fails the password check, where a freshly sealed one would pass it by chance once in 256.
std::string WrongPasswordArchive();

}  // namespace qv::test
