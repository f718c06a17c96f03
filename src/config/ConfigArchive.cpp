// The settings archive over libzip. Every libzip call of the program is in this file.
#include "config/ConfigArchive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "config/ArchiveLock.h"
#include "platform/LocalTime.h"

namespace qv {
namespace {

// Packing reads the settings text, builds the whole zip in memory, writes it to a temporary file
// in the archive's folder and renames that over the old archive, with the archive's lock taken
// first. Unpacking first sorts out what stands at the path, then opens it read-only, tries one or
// two passwords on each plainly named entry and writes those read whole into the same folder. Its
// result speaks of the settings entry alone. Small owning types release libzip objects and
// descriptors on early returns; where ownership passes to a call that can fail, the code hands
// over or frees by hand.
constexpr zip_uint64_t kMaxEntryBytes = kMaxSettingsBytes;

// Discarding drops an archive without writing anything, so an early return abandons a half-built
// one. A successful zip_close frees the archive itself, which is why the handle has to be released
// after it.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

// ReadEntry holds the entry as a local, so it is closed while the caller's archive is still open.
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

// Freeing gives up one reference; the source and its bytes go only with the last one.
struct SourceCloser {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceCloser>;

// A descriptor of -1 means nothing is owned. Code that needs the result of close takes the
// descriptor out and puts -1 back, so it is not closed twice. Do not copy one of these: both
// copies would close the same descriptor.
struct FdCloser {
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// "conf/a.cfg" gives "conf", "a.cfg" gives "." and "/a.cfg" gives "/", so the result can be opened
// as a folder or joined with a name.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "conf/a.ini" gives "a.ini"; a name without a slash comes back unchanged.
std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than asked: if the first call takes 4096 of 10000, the next starts at
// offset 4096 with 5904 left. Empty data succeeds without a call.
bool WriteAll(int fd, const std::string& data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t count = write(fd, data.data() + done, data.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of zero is a failure too, since repeating the same call could loop without end.
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Appends to `content`, so the caller passes an empty string. After a failure the size of
// `content` matters: PackFile takes a size past the bound to mean that the text is too large, and
// anything else to mean a failed open or read.
bool ReadSmallFile(const std::string& path, std::string& content)
{
    FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(file.fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(count));
        // Checked after the append, so a file of exactly 1048576 bytes passes and one more byte
        // fails. At most one buffer is held beyond the bound, however long the file is.
        if (content.size() > kMaxEntryBytes)
            return false;
    }
}

// The archive's bytes, built in memory so that this file decides how they reach the disk.
bool BuildArchive(const std::string& entryName, const std::string& content, const std::string& password,
                  std::string& bytes)
{
    // The same error object serves both calls, set up and torn down around each. Its detail is not
    // passed on; the caller learns only that the build failed.
    zip_error_t error;
    zip_error_init(&error);
    // A buffer source without data serves as an empty, writable file in memory; zip_close later
    // puts the finished archive into it.
    SourceHandle memory(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_error_fini(&error);
    if (!memory)
        return false;
    zip_source_keep(memory.get());  // the archive takes one reference, `memory` keeps its own
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (opened == nullptr) {
        zip_source_free(memory.get());  // the reference the archive did not take
        return false;
    }
    // From here an early return discards the archive, and with it the reference it holds on the
    // memory source.
    ArchiveHandle archive(opened);
    // The last argument, 0, leaves the buffer in our hands and libzip does not copy it. `content`
    // must therefore stay alive and unchanged until zip_close has read it.
    zip_source_t* data = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
    if (data == nullptr)
        return false;
    // On success the archive owns `data`; on failure it is still ours, so it is freed in the
    // failure branch and nowhere else.
    const zip_int64_t index = zip_file_add(archive.get(), entryName.c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(data);
        return false;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // These two calls only record how the entry is to be stored; the work happens in zip_close, so
    // they must come before it.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_encryption(archive.get(), at, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0)
        return false;
    // Compression, encryption and writing into the memory source all happen here. When it fails
    // the archive stays open, and the handle must still discard it.
    if (zip_close(archive.get()) != 0)
        return false;
    archive.release();  // closed: nothing left to discard

    zip_stat_t info;
    zip_stat_init(&info);
    // The archive's reference went with zip_close, and the one kept above still holds the bytes.
    // Their size has to be known before the source is opened and read back.
    if (zip_source_stat(memory.get(), &info) != 0 || (info.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(memory.get()) != 0)
        return false;
    // The string is sized first because the read fills it in place; a count that differs from the
    // size makes the whole build fail.
    bytes.resize(info.size);
    const zip_int64_t got = zip_source_read(memory.get(), bytes.data(), info.size);
    zip_source_close(memory.get());
    return got == static_cast<zip_int64_t>(info.size);
}

// The outcomes are kept apart because ReadEntryWithPasswords ranks them to choose between two
// attempts, and UnpackArchive turns each into its own status and reason.
enum class EntryRead { kRead, kTooLarge, kWrongPassword, kBadData };

// Reads entry `index` whole with `password`; nothing partial comes out of a failed read.
// `zipError` is libzip's code for kBadData.
EntryRead ReadEntry(zip_t* archive, zip_uint64_t index, const std::string& password, std::string& content,
                    int& zipError)
{
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, index, 0, &info) != 0) {
        zipError = zip_error_code_zip(zip_get_error(archive));
        return EntryRead::kBadData;
    }
    // The recorded size is tested before the password, so an oversized entry is refused without
    // decrypting or inflating it, whatever the password. Exactly 1048576 bytes is still accepted.
    if ((info.valid & ZIP_STAT_SIZE) != 0 && info.size > kMaxEntryBytes)
        return EntryRead::kTooLarge;
    EntryHandle entry(zip_fopen_index_encrypted(archive, index, 0, password.c_str()));
    if (!entry) {
        zipError = zip_error_code_zip(zip_get_error(archive));
        return zipError == ZIP_ER_WRONGPASSWD ? EntryRead::kWrongPassword : EntryRead::kBadData;
    }
    // A second attempt with another password gets the same string, so bytes left by the first must
    // go.
    content.clear();
    char buffer[4096];
    for (;;) {
        // libzip checks the checksum at the end of the data: a password that passed the header
        // check by chance (one in 256) still fails here, as damaged data does.
        const zip_int64_t count = zip_fread(entry.get(), buffer, sizeof buffer);
        if (count < 0) {
            zipError = zip_error_code_zip(zip_file_get_error(entry.get()));
            return EntryRead::kBadData;
        }
        if (count == 0)
            return EntryRead::kRead;
        content.append(buffer, static_cast<std::size_t>(count));
        // A header that understates the size does not get the entry past the bound.
        if (content.size() > kMaxEntryBytes)
            return EntryRead::kTooLarge;
    }
}

// The configured password first, then the one of archives written before it was a setting. The
// worst outcome wins: data that failed after a password passed the check says more than a
// refused password.
EntryRead ReadEntryWithPasswords(zip_t* archive, zip_uint64_t index, const std::string& password, std::string& content,
                                 int& zipError)
{
    const EntryRead first = ReadEntry(archive, index, password, content, zipError);
    // Another password cannot make an entry smaller, so kTooLarge ends the search as a success
    // does. When the configured password is the built-in one, a second attempt would only repeat
    // the first.
    if (first == EntryRead::kRead || first == EntryRead::kTooLarge || password == kDefaultArchivePassword)
        return first;
    // Kept apart from `zipError`, so that the first attempt's code survives when its outcome is
    // the one reported.
    int secondError = 0;
    const EntryRead second = ReadEntry(archive, index, kDefaultArchivePassword, content, secondError);
    if (second == EntryRead::kRead || second == EntryRead::kTooLarge)
        return second;
    // If the first attempt gives kBadData and the second kWrongPassword, the first is returned
    // with its own code. If the first gives kWrongPassword and the second kBadData, the second is
    // returned with `secondError`.
    if (first == EntryRead::kBadData)
        return first;
    zipError = secondError;
    return second;
}

std::string ZipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied into a string before zip_error_fini
    // releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// What failed in an entry's data: libzip's text for a zlib error carries zlib's, which is empty.
std::string EntryErrorText(int code)
{
    if (code == ZIP_ER_CRC)
        return "its checksum does not match";
    if (code == ZIP_ER_ZLIB)
        return "its compressed data is invalid";
    return ZipErrorText(code);
}

// Also used with kRead and an empty reason to say that nothing stands in the way. `bOpened` stays
// false; UnpackArchive sets it once libzip has opened the archive.
UnpackResult Unreadable(ArchiveStatus status, const std::string& reason)
{
    UnpackResult result;
    result.eStatus = status;
    result.strReason = reason;
    return result;
}

// Whether a file stands under the archive's name and can be opened, before libzip is asked: its
// errors do not tell a folder or a refused open from damage.
UnpackResult CheckArchiveFile(const std::string& archivePath)
{
    struct stat info {};
    // lstat looks at the name itself, so a link with a missing target is found here and not
    // mistaken for an absent archive, which would count as a first run.
    if (lstat(archivePath.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return Unreadable(ArchiveStatus::kAbsent, "");
        return Unreadable(ArchiveStatus::kCannotOpen, std::string("it cannot be looked at: ") + std::strerror(errno));
    }
    // For a link, stat overwrites `info` with the target's data. The tests below then judge the
    // target, and a link to a regular file passes.
    if (S_ISLNK(info.st_mode) && stat(archivePath.c_str(), &info) != 0)
        return Unreadable(ArchiveStatus::kNotAFile,
                          std::string("it is a symbolic link whose target cannot be reached: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return Unreadable(ArchiveStatus::kNotAFile, "it is a folder, not a file");
    if (!S_ISREG(info.st_mode))
        return Unreadable(ArchiveStatus::kNotAFile, "it is not a regular file");
    // Opened only to learn whether access is granted and, if not, the errno for the reason. The
    // descriptor closes on return; libzip opens the path again by itself.
    FdCloser file{open(archivePath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return Unreadable(ArchiveStatus::kCannotOpen, std::string("it cannot be opened: ") + std::strerror(errno));
    // libzip takes an empty file for an empty archive; no save of ours ever writes one.
    if (info.st_size == 0)
        return Unreadable(ArchiveStatus::kDamaged, "it is empty (0 bytes)");
    return Unreadable(ArchiveStatus::kRead, "");
}

// The wording follows the number of passwords tried: one when the configured password equals the
// built-in one, two otherwise. The text names the variable and never a password.
std::string WrongPasswordReason(const std::string& password)
{
    if (password == kDefaultArchivePassword)
        return std::string("it was written with another archive password: the built-in one does not open it (") +
               kArchivePasswordVariable + " names the installation's own)";
    return std::string("it was written with another archive password: neither the one in ") + kArchivePasswordVariable +
           " nor the built-in one opens it";
}

// A plain file name: anything with a folder part could write outside the application folder.
bool IsPlainName(const std::string& name)
{
    // "a.ini" passes, while "", "..", "sub/a.ini", "sub\a.ini" and "c:a.ini" are refused. The
    // backslash and the colon count as well, since they separate folders and drives on Windows.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find(':') == std::string::npos;
}

bool WritePrivateFile(const std::string& path, const std::string& content)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // text is not written through it. The mode given here applies only to a new file; fchmod gives
    // an existing one the same mode before any text goes in.
    FdCloser file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0 || fchmod(file.fd, 0600) != 0)
        return false;
    const bool written = WriteAll(file.fd, content);
    // The descriptor leaves its owner so that the result of close can count. close stands first in
    // the condition and so runs even after a failed write.
    const int fd = file.fd;
    file.fd = -1;
    return close(fd) == 0 && written;
}

}  // namespace

std::string ArchivePassword()
{
    // A variable that is set but empty counts as unset, so an archive is not written with an empty
    // password by accident.
    const char* configured = std::getenv(kArchivePasswordVariable);
    return configured != nullptr && configured[0] != '\0' ? configured : kDefaultArchivePassword;
}

std::string ConfigPath(const std::string& folder, const std::string& name)
{
    return (folder.empty() ? std::string(".") : folder) + "/" + name;
}

// The shorter overloads all end in the five-argument one. A null hook becomes an empty function,
// which is skipped, and the reason for a failure is dropped here.
bool PackFile(const std::string& filePath, const std::string& archivePath)
{
    std::string error;
    return PackFile(filePath, archivePath, ArchivePassword(), nullptr, error);
}

bool PackFile(const std::string& filePath, const std::string& archivePath, std::string& error)
{
    return PackFile(filePath, archivePath, ArchivePassword(), nullptr, error);
}

bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace)
{
    std::string error;
    return PackFile(filePath, archivePath, password, beforeReplace, error);
}

bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace, std::string& error)
{
    // Taken before the settings file is read, so that reading, building and replacing form one
    // step for others who take the same lock.
    CArchiveLock lock;
    if (!lock.Acquire(archivePath, error))
        return false;
    std::string content;
    std::string bytes;
    if (!ReadSmallFile(filePath, content)) {
        // A file read whole that runs past the bound is the text being too large, not unreadable.
        error = content.size() > kMaxEntryBytes
                    ? "the settings text is larger than " + std::to_string(kMaxSettingsBytes / 1024) +
                          " KiB, more than the programs read back"
                    : "the settings text '" + filePath + "' cannot be read: " + std::strerror(errno);
        return false;
    }
    // The entry takes the file's base name. UnpackArchive looks for kConfigIniName, so only a file
    // of that name comes back as the settings entry.
    if (!BuildArchive(BaseName(filePath), content, password, bytes)) {
        error = "the archive cannot be built in memory";
        return false;
    }

    // The temporary file stands in the archive's own folder because a rename is atomic only within
    // one file system. mkostemp replaces the X characters in place, so `temporary` then holds the
    // real name used by the rename, the unlink and the messages.
    std::string temporary = archivePath + ".XXXXXX";
    FdCloser file{mkostemp(temporary.data(), O_CLOEXEC)};  // mode 0600
    if (file.fd < 0) {
        error = "cannot create a new archive beside it: " + std::string(std::strerror(errno));
        return false;
    }
    // The bytes must be on disk before the rename; otherwise a power loss could leave the
    // archive's name on incomplete data.
    bool done = WriteAll(file.fd, bytes) && fsync(file.fd) == 0;
    const int fd = file.fd;
    file.fd = -1;
    // close comes first in the condition, so the descriptor is closed even when writing failed,
    // and a failed close counts as a failed save.
    done = close(fd) == 0 && done;
    if (!done)
        error = "cannot write the new archive '" + temporary + "': " + std::strerror(errno);
    // The old archive is still in place here, so stopping costs only the temporary file.
    if (done && beforeReplace && !beforeReplace()) {
        done = false;
        error = "the save was stopped before the new archive replaced the old";
    }
    if (done && rename(temporary.c_str(), archivePath.c_str()) != 0) {
        done = false;
        error = "cannot rename the new archive over the old: " + std::string(std::strerror(errno));
    }
    // Every failure after the temporary file was created ends here, which keeps abandoned copies
    // from piling up beside the archive.
    if (!done) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk only with its folder.
    FdCloser folder{open(FolderOf(archivePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // The outcome does not change the return value: by now the new archive already stands under
    // its name.
    if (folder.fd >= 0)
        fsync(folder.fd);
    return true;
}

UnpackResult UnpackArchive(const std::string& archivePath)
{
    return UnpackArchive(archivePath, ArchivePassword());
}

UnpackResult UnpackArchive(const std::string& archivePath, const std::string& password)
{
    // kRead from this check means only that libzip may be asked; any other status goes straight
    // back to the caller.
    UnpackResult result = CheckArchiveFile(archivePath);
    if (result.eStatus != ArchiveStatus::kRead)
        return result;
    int code = 0;
    ArchiveHandle archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        // Failures to open, read or get memory say nothing about the content and become
        // kCannotOpen. The remaining codes are taken as damage, with a reason of its own for a
        // file that is no zip at all.
        if (code == ZIP_ER_NOZIP)
            return Unreadable(ArchiveStatus::kDamaged, "it is not a zip archive (damaged or truncated)");
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_MEMORY)
            return Unreadable(ArchiveStatus::kCannotOpen, "it cannot be read: " + ZipErrorText(code));
        return Unreadable(ArchiveStatus::kDamaged, "it is damaged or truncated: " + ZipErrorText(code));
    }
    // Starts as "no settings entry" and is overwritten only when the loop meets one, so an archive
    // with other entries alone ends as kNoSettings with `bOpened` true.
    result = Unreadable(ArchiveStatus::kNoSettings, std::string("it holds no entry named ") + kConfigIniName);
    result.bOpened = true;
    const std::string folder = FolderOf(archivePath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* stored = zip_get_name(archive.get(), index, 0);
        // Tested on the stored name before anything is read. A settings entry stored under a
        // folder, as in "sub/" plus its name, is skipped too and does not count as found.
        if (stored == nullptr || !IsPlainName(stored))
            continue;
        std::string content;
        int zipError = 0;
        const EntryRead read = ReadEntryWithPasswords(archive.get(), index, password, content, zipError);
        const bool settings = std::string(stored) == kConfigIniName;
        if (read == EntryRead::kRead)
            WritePrivateFile(folder + "/" + stored, content);
        // A second entry of that name (only a foreign tool writes one) is the one extracted last.
        if (!settings)
            continue;
        switch (read) {
        case EntryRead::kRead:
            result.eStatus = ArchiveStatus::kRead;
            result.strReason.clear();
            break;
        case EntryRead::kTooLarge:
            result.eStatus = ArchiveStatus::kTooLarge;
            // With a bound of 1048576 bytes the message says 1024 KiB.
            result.strReason = "its settings entry is larger than " + std::to_string(kMaxSettingsBytes / 1024) +
                               " KiB, far more than any settings text";
            break;
        case EntryRead::kWrongPassword:
            result.eStatus = ArchiveStatus::kWrongPassword;
            result.strReason = WrongPasswordReason(password);
            break;
        case EntryRead::kBadData:
            // Both causes are named because a wrong password can pass the short header check and
            // fail only on the data, where it looks the same as damage.
            result.eStatus = ArchiveStatus::kDamaged;
            result.strReason = "its settings entry cannot be read (" + EntryErrorText(zipError) +
                               "): the archive is damaged, or, rarely, was written with another archive password";
            break;
        }
    }
    return result;
}

bool SetArchiveAside(const std::string& archivePath, std::string& asidePath, std::string& error,
                     const std::string& stamp)
{
    // The stamp is fixed once, before the loop, so all names tried share it: "a.cfg.unreadable-S",
    // then "a.cfg.unreadable-S-2", "a.cfg.unreadable-S-3" and so on.
    const std::string base =
        archivePath + ".unreadable-" + (stamp.empty() ? FormatLocalTime(GetLocalTime(), "%Y%m%d-%H%M%S") : stamp);
    // Tries at most 999 names; the first has no number, so the counting seen in the folder starts
    // at 2.
    for (int number = 1; number < 1000; ++number) {
        asidePath = number == 1 ? base : base + "-" + std::to_string(number);
        // The check for a taken name and the rename are one step in the kernel, so no file that
        // appears in between can be overwritten.
        if (renameat2(AT_FDCWD, archivePath.c_str(), AT_FDCWD, asidePath.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        // EINVAL and ENOSYS mean that the flag or the call is not supported here, and a plain
        // rename can still work. Other errors, such as a missing permission, are not about the
        // name being taken, so the search ends.
        if (errno != EINVAL && errno != ENOSYS) {
            error = std::string("cannot rename it to '") + asidePath + "': " + std::strerror(errno);
            return false;
        }
        // A file system without the no-replace rename: look first, which leaves only a race with
        // another program choosing the same unusual name.
        struct stat info {};
        // lstat also finds a link whose target is missing, so such a name counts as taken.
        if (lstat(asidePath.c_str(), &info) == 0)
            continue;
        if (rename(archivePath.c_str(), asidePath.c_str()) == 0)
            return true;
        error = std::string("cannot rename it to '") + asidePath + "': " + std::strerror(errno);
        return false;
    }
    error = "every aside name beside it is taken";
    return false;
}

}  // namespace qv
