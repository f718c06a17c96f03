// The number of the last record the broker acknowledged in order, kept in a file of the
// application folder so that a restart resumes after it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv {

// Name of the file in the application folder.
inline constexpr const char* kMqttAckedFileName = "mqtt-acked";

class CMqttAckedFile {
public:
    // An empty path keeps nothing.
    explicit CMqttAckedFile(std::string path) : m_strPath(std::move(path)) {}

    // Any thread. The number kept in `path`; 0 when there is none. `kept`, when given, tells
    // whether the file is there at all.
    static uint64_t Read(const std::string& path, bool* kept = nullptr);

    bool Enabled() const { return !m_strPath.empty(); }
    // Owner's thread, before the publisher's starts. The number kept now, as Read.
    uint64_t Load(bool& kept);
    // Owner's thread, before the publisher's starts. Writes `acked` as where this run begins;
    // false when the file could not be written.
    bool Establish(uint64_t acked);
    // Publisher thread. Writes `acked` when it moved since the last write, at most once a
    // second unless `now`.
    void Save(uint64_t acked, bool now);

private:
    bool Write(uint64_t acked) const;

    const std::string m_strPath;
    uint64_t m_nSaved = 0;
    uint32_t m_nLastSaveTick = 0;
};

}  // namespace qv
