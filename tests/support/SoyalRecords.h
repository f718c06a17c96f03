// Builds 100-byte day-file records as 701 Server writes them, and appends them to day files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/LocalTime.h"

namespace qv::test {

struct SoyalFields {
    uint8_t code = 11;
    uint8_t node = 2;
    uint8_t door = 1;
    LocalTime time{};
    uint8_t byte13 = 0x20;
    uint16_t cardAddress = 0x000C;
    uint16_t cardFirst = 0x007B;
    uint16_t cardSecond = 0xB26E;
    uint8_t byte0 = 1;
};

using SoyalRecord = std::array<uint8_t, 100>;

inline SoyalRecord MakeSoyalRecord(const SoyalFields& f)
{
    SoyalRecord r{};
    r[0] = f.byte0;
    r[1] = f.code;
    r[2] = f.node;
    r[3] = static_cast<uint8_t>(f.time.second);
    r[4] = static_cast<uint8_t>(f.time.minute);
    r[5] = static_cast<uint8_t>(f.time.hour);
    r[7] = static_cast<uint8_t>(f.time.day);
    r[8] = static_cast<uint8_t>(f.time.month);
    r[9] = static_cast<uint8_t>(f.time.year - 2000);
    r[11] = static_cast<uint8_t>(f.cardAddress >> 8);
    r[12] = static_cast<uint8_t>(f.cardAddress);
    r[13] = f.byte13;
    r[17] = static_cast<uint8_t>(f.cardFirst >> 8);
    r[18] = static_cast<uint8_t>(f.cardFirst);
    r[19] = f.door;
    r[21] = static_cast<uint8_t>(f.cardSecond >> 8);
    r[22] = static_cast<uint8_t>(f.cardSecond);
    return r;
}

// Appends raw bytes to a file (created when missing); false on failure.
bool AppendBytes(const std::string& path, const void* data, std::size_t length);

inline bool AppendRecords(const std::string& path, const std::vector<SoyalRecord>& records)
{
    for (const SoyalRecord& record : records)
        if (!AppendBytes(path, record.data(), record.size()))
            return false;
    return true;
}

// A local time `seconds` away from `base` (normalised through the calendar).
LocalTime AddSeconds(const LocalTime& base, int seconds);

}  // namespace qv::test
