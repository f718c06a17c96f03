#include "mqtt/MqttAckedFile.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "platform/Tick.h"

namespace qv {
namespace {

constexpr uint32_t kSaveIntervalMs = 1000;

}  // namespace

uint64_t CMqttAckedFile::Read(const std::string& path, bool* kept)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (kept != nullptr)
        *kept = file != nullptr || errno != ENOENT;
    if (file == nullptr)
        return 0;
    unsigned long long number = 0;
    if (std::fscanf(file, "%llu", &number) != 1)
        number = 0;
    std::fclose(file);
    return number;
}

uint64_t CMqttAckedFile::Load(bool& kept)
{
    m_nSaved = Read(m_strPath, &kept);
    return m_nSaved;
}

bool CMqttAckedFile::Establish(uint64_t acked)
{
    m_nSaved = acked;
    return Write(acked);
}

void CMqttAckedFile::Save(uint64_t acked, bool now)
{
    if (acked == m_nSaved || (!now && GetTickCount32() - m_nLastSaveTick < kSaveIntervalMs))
        return;
    m_nLastSaveTick = GetTickCount32();
    if (Write(acked))
        m_nSaved = acked;
}

bool CMqttAckedFile::Write(uint64_t acked) const
{
    // A new file renamed over the old: a crash leaves the old number or the new, never a torn one.
    const std::string temporary = m_strPath + ".new";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (file == nullptr)
        return false;
    const bool written = std::fprintf(file, "%llu\n", static_cast<unsigned long long>(acked)) > 0 &&
                         std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    if (std::fclose(file) == 0 && written && std::rename(temporary.c_str(), m_strPath.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace qv
