// The exact last number handed out, kept in a small mapped file: a store into the mapping costs
// no system call, and the page outlives a killed process in the kernel's cache.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

inline constexpr const char* kSequenceMarkFile = "sequence.mark";

// The file holds a magic text, the boot the mark was written in and the mark itself (one aligned
// 64-bit word, so a kill can never leave half a number). Within one boot it is exact: the page is
// in the kernel's cache whether or not the process ended cleanly. After a power loss the page may
// not have reached the disk, so a mark of another boot is not trusted; the durable reservation in
// `sequence.state` covers that case.
//
// Threads: the service calls it under its session lock.
class CSequenceMark {
public:
    explicit CSequenceMark(std::string path) : m_strPath(std::move(path)) {}
    ~CSequenceMark();
    CSequenceMark(const CSequenceMark&) = delete;
    CSequenceMark& operator=(const CSequenceMark&) = delete;

    // Maps the file, making it when missing. True, with the last number handed out, when the
    // file was written in this boot; false when it says nothing (another boot, a new or damaged
    // file, or none that can be used).
    bool Open(uint64_t& given);
    // Once, after Open: the mark from which this run goes on, stamped with this boot. Until it is
    // stamped the file keeps saying nothing, so a kill in between never leaves a trusted 0.
    void Start(uint64_t number);
    // The mark becomes `number` when that is higher; numbers are raised before they are used.
    void Raise(uint64_t number);

    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
    unsigned char* m_pMap = nullptr;
    uint64_t m_nMark = 0;
    std::string m_strBoot;
};

// This boot's identity as the kernel gives it; empty when it cannot be read.
std::string CurrentBootId();

}  // namespace qv
