// The settings archive: a zip file holding the INI text as one deflate entry under the
// traditional zip password encryption, readable by other zip tools given the password.
#pragma once

#include <cstddef>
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
// flushed to disk and renamed over it: whatever fails, the old archive stays as it was. Takes the
// archive's lock (CArchiveLock) for the write, at once when the calling thread holds it already.
bool PackFile(const std::string& filePath, const std::string& archivePath);
// The same, with why it failed in `error` for the operator.
bool PackFile(const std::string& filePath, const std::string& archivePath, std::string& error);
// The same with the password given; `beforeReplace` (tests) runs once the new archive is on disk
// under its temporary name, and false from it stops the save there.
bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace);
bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace, std::string& error);

// The settings entry's text is a few hundred bytes; an entry past this is not a settings text and
// is not inflated.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// What became of the settings entry (kConfigIniName) when an archive was unpacked.
enum class ArchiveStatus {
    kRead,           // extracted
    kAbsent,         // no archive: a first run
    kNotAFile,       // a folder or another non-file stands under the archive's name
    kCannotOpen,     // the file is there but cannot be opened (permissions, input/output)
    kDamaged,        // not a zip archive, truncated, or the entry's data fails its check
    kWrongPassword,  // no archive password tried passes the entry's password check
    kTooLarge,       // the entry is larger than kMaxSettingsBytes
    kNoSettings,     // the archive opens but holds no entry of that name
};

struct UnpackResult {
    ArchiveStatus eStatus = ArchiveStatus::kRead;
    // Whether the archive itself opened (its other entries were extracted).
    bool bOpened = false;
    // Why the settings entry was not read, for the operator: never a password, never the content.
    std::string strReason;

    // There is an archive, but its settings cannot be used: writing over it would lose them.
    bool Unreadable() const { return eStatus != ArchiveStatus::kRead && eStatus != ArchiveStatus::kAbsent; }
};

// Extracts every entry, in order, into the archive's folder under its stored name, with mode
// 0600. An entry whose name carries a folder part is skipped, never written outside that folder.
// An entry that cannot be extracted (damage, a password that does not fit) leaves whatever file
// of its name was there untouched. The result tells of the settings entry.
UnpackResult UnpackArchive(const std::string& archivePath);
UnpackResult UnpackArchive(const std::string& archivePath, const std::string& password);

// Renames the archive (a file or whatever else stands under its name) to
// "<name>.unreadable-<stamp>" in its folder, with "-2", "-3", ... added when that name is taken:
// an aside file is never replaced. `stamp` is the local time as YYYYMMDD-HHMMSS when empty.
// False with `error` set when it cannot be renamed; `asidePath` is the new path.
bool SetArchiveAside(const std::string& archivePath, std::string& asidePath, std::string& error,
                     const std::string& stamp = "");

}  // namespace qv
