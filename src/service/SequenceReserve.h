// Where sequence numbers continue after a restart when no journal keeps them: numbers are handed
// out in blocks, and the end of a block is on disk before its first number is used.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

inline constexpr const char* kSequenceStateFile = "sequence.state";
inline constexpr uint64_t kSequenceBlock = 100000;

// The file holds two lines: "next-free=N" (no number at or above N was ever handed out) and
// "journalled=0|1" (whether the run that wrote it had a working journal, which then knows the
// numbers better). It is replaced whole through a rename, so a kill leaves the old or the new.
//
// Threads: the service calls it under its session lock; it holds no state between calls.
class CSequenceReserve {
public:
    explicit CSequenceReserve(std::string path) : m_strPath(std::move(path)) {}

    // The stored values; next free 1 and not journalled when there is no file. False (with the
    // same answers) when a file is there but cannot be read.
    bool Load(uint64_t& nextFree, bool& journalled) const;
    // Writes the values, synced, in place of the old ones; false when it cannot.
    bool Store(uint64_t nextFree, bool journalled) const;

    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

}  // namespace qv
