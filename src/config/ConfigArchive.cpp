// The settings archive over libzip. Every libzip call of the program is in this file.
#include "config/ConfigArchive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace qv {
namespace {

// The INI text is a few hundred bytes; anything far larger is not ours and is not inflated.
constexpr zip_uint64_t kMaxEntryBytes = 1024 * 1024;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

struct SourceCloser {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceCloser>;

struct FdCloser {
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t count = write(fd, data.data() + done, data.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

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
        if (content.size() > kMaxEntryBytes)
            return false;
    }
}

// The archive's bytes, built in memory so that this file decides how they reach the disk.
bool BuildArchive(const std::string& entryName, const std::string& content, const std::string& password,
                  std::string& bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    SourceHandle memory(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_error_fini(&error);
    if (!memory)
        return false;
    zip_source_keep(memory.get()); // the archive takes one reference, `memory` keeps its own
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (opened == nullptr) {
        zip_source_free(memory.get()); // the reference the archive did not take
        return false;
    }
    ArchiveHandle archive(opened);
    zip_source_t* data = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
    if (data == nullptr)
        return false;
    const zip_int64_t index = zip_file_add(archive.get(), entryName.c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(data);
        return false;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_encryption(archive.get(), at, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0)
        return false;
    if (zip_close(archive.get()) != 0)
        return false;
    archive.release(); // closed: nothing left to discard

    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_source_stat(memory.get(), &info) != 0 || (info.valid & ZIP_STAT_SIZE) == 0 ||
        zip_source_open(memory.get()) != 0)
        return false;
    bytes.resize(info.size);
    const zip_int64_t got = zip_source_read(memory.get(), bytes.data(), info.size);
    zip_source_close(memory.get());
    return got == static_cast<zip_int64_t>(info.size);
}

// Reads entry `index` whole with `password`; nothing partial comes out of a failed read.
bool ReadEntry(zip_t* archive, zip_uint64_t index, const std::string& password, std::string& content)
{
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, index, 0, &info) != 0 ||
        ((info.valid & ZIP_STAT_SIZE) != 0 && info.size > kMaxEntryBytes))
        return false;
    EntryHandle entry(zip_fopen_index_encrypted(archive, index, 0, password.c_str()));
    if (!entry)
        return false;
    content.clear();
    char buffer[4096];
    for (;;) {
        // libzip checks the checksum at the end of the data: a password that passed the header
        // check by chance still fails here.
        const zip_int64_t count = zip_fread(entry.get(), buffer, sizeof buffer);
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(count));
        if (content.size() > kMaxEntryBytes)
            return false;
    }
}

// A plain file name: anything with a folder part could write outside the application folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find(':') == std::string::npos;
}

bool WritePrivateFile(const std::string& path, const std::string& content)
{
    FdCloser file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0 || fchmod(file.fd, 0600) != 0)
        return false;
    const bool written = WriteAll(file.fd, content);
    const int fd = file.fd;
    file.fd = -1;
    return close(fd) == 0 && written;
}

} // namespace

std::string ArchivePassword()
{
    const char* configured = std::getenv(kArchivePasswordVariable);
    return configured != nullptr && configured[0] != '\0' ? configured : kDefaultArchivePassword;
}

std::string ConfigPath(const std::string& folder, const std::string& name)
{
    return (folder.empty() ? std::string(".") : folder) + "/" + name;
}

bool PackFile(const std::string& filePath, const std::string& archivePath)
{
    return PackFile(filePath, archivePath, ArchivePassword(), nullptr);
}

bool PackFile(const std::string& filePath, const std::string& archivePath, const std::string& password,
              const std::function<bool()>& beforeReplace)
{
    std::string content;
    std::string bytes;
    if (!ReadSmallFile(filePath, content) || !BuildArchive(BaseName(filePath), content, password, bytes))
        return false;

    std::string temporary = archivePath + ".XXXXXX";
    FdCloser file{mkostemp(temporary.data(), O_CLOEXEC)}; // mode 0600
    if (file.fd < 0)
        return false;
    bool done = WriteAll(file.fd, bytes) && fsync(file.fd) == 0;
    const int fd = file.fd;
    file.fd = -1;
    done = close(fd) == 0 && done;
    done = done && (!beforeReplace || beforeReplace());
    done = done && rename(temporary.c_str(), archivePath.c_str()) == 0;
    if (!done) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk only with its folder.
    FdCloser folder{open(FolderOf(archivePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0)
        fsync(folder.fd);
    return true;
}

bool UnpackArchive(const std::string& archivePath)
{
    return UnpackArchive(archivePath, ArchivePassword());
}

bool UnpackArchive(const std::string& archivePath, const std::string& password)
{
    int code = 0;
    ArchiveHandle archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive)
        return false;
    const std::string folder = FolderOf(archivePath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* stored = zip_get_name(archive.get(), index, 0);
        if (stored == nullptr || !IsPlainName(stored))
            continue;
        std::string content;
        if (!ReadEntry(archive.get(), index, password, content) &&
            (password == kDefaultArchivePassword || !ReadEntry(archive.get(), index, kDefaultArchivePassword, content)))
            continue;
        WritePrivateFile(folder + "/" + stored, content);
    }
    return true;
}

} // namespace qv
