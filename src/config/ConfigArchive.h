// The settings archive: a zip file holding the INI text as one deflate entry under the
// traditional zip password encryption, readable by other zip tools given the password.
#pragma once

#include <functional>
#include <string>

namespace qv {

inline constexpr const char* kConfigArchiveName = "CCURE800Config.cfg";
inline constexpr const char* kConfigIniName = "CCURE800Config.ini";
// The password of every archive written before the password became a setting; still tried when
// the configured one does not open an entry, so those archives keep loading.
inline constexpr const char* kDefaultArchivePassword = "KELPA5382!";
inline constexpr const char* kArchivePasswordVariable = "QUORVELLINE_ARCHIVE_PASSWORD";

// The password for new archives: the environment variable when set and not empty, else the default.
std::string ArchivePassword();

// `name` in `folder` ("." when the folder is empty).
std::string ConfigPath(const std::string& folder, const std::string& name);

// Packs the file at `filePath` into a new archive at `archivePath` as its only entry, named after
// the file without its folder. The archive is written under a temporary name beside the old one,
// flushed to disk and renamed over it: whatever fails, the old archive stays as it was.
bool PackFile(const std::string& filePath, const std::string& archivePath);
// The same with the password given; `beforeReplace` (tests) runs once the new archive is on disk
// under its temporary name, and false from it stops the save there.
bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace);

// Extracts every entry, in order, into the archive's folder under its stored name, with mode
// 0600. An entry whose name carries a folder part is skipped, never written outside that folder.
// False only when the archive cannot be opened; an entry that cannot be extracted (damage, a
// password that does not fit) leaves whatever file of its name was there untouched.
bool UnpackArchive(const std::string& archivePath);
bool UnpackArchive(const std::string& archivePath, const std::string& password);

} // namespace qv
