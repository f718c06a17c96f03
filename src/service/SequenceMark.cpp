// The mapped mark file: laid out once, then only its mark word changes.
#include "service/SequenceMark.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::size_t kMarkFileSize = 64;
constexpr char kMagic[8] = {'Q', 'V', 'S', 'E', 'Q', 'M', 'K', '1'};
constexpr std::size_t kBootOffset = 8;  // 36 characters and four zeros
constexpr std::size_t kBootSize = 40;
constexpr std::size_t kMarkOffset = 48;  // 8-byte aligned in a page-aligned mapping

std::atomic_ref<uint64_t> MarkWord(unsigned char* map)
{
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map + kMarkOffset));
}

std::atomic_ref<uint64_t> MagicWord(unsigned char* map)
{
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map));
}

}  // namespace

std::string CurrentBootId()
{
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return {};
    std::string id(text, static_cast<std::size_t>(got));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id.size() <= kBootSize ? id : std::string();
}

CSequenceMark::~CSequenceMark()
{
    if (m_pMap != nullptr)
        munmap(m_pMap, kMarkFileSize);
}

bool CSequenceMark::Open(uint64_t& given)
{
    given = 0;
    m_strBoot = CurrentBootId();
    if (m_strBoot.empty())
        return false;
    const int fd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool sized = fstat(fd, &info) == 0 && (info.st_size == static_cast<off_t>(kMarkFileSize) ||
                                                 ftruncate(fd, static_cast<off_t>(kMarkFileSize)) == 0);
    void* map = sized ? mmap(nullptr, kMarkFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return false;
    m_pMap = static_cast<unsigned char*>(map);
    char stored[kBootSize + 1] = {};
    std::memcpy(stored, m_pMap + kBootOffset, kBootSize);
    if (std::memcmp(m_pMap, kMagic, sizeof kMagic) != 0 || m_strBoot != stored)
        return false;
    given = MarkWord(m_pMap).load();
    return true;
}

void CSequenceMark::Start(uint64_t number)
{
    if (m_pMap == nullptr)
        return;
    // The number first, the boot that vouches for it after: a kill between the two leaves a file
    // of another boot, which is not trusted.
    MagicWord(m_pMap).store(0);
    MarkWord(m_pMap).store(number);
    std::memset(m_pMap + kBootOffset, 0, kBootSize);
    std::memcpy(m_pMap + kBootOffset, m_strBoot.data(), m_strBoot.size());
    uint64_t magic = 0;
    std::memcpy(&magic, kMagic, sizeof magic);
    // Released after the rest, so nothing can reach the page before it in another order.
    MagicWord(m_pMap).store(magic, std::memory_order_release);
    m_nMark = number;
}

void CSequenceMark::Raise(uint64_t number)
{
    if (m_pMap == nullptr || number <= m_nMark)
        return;
    m_nMark = number;
    MarkWord(m_pMap).store(number, std::memory_order_relaxed);
}

}  // namespace qv
