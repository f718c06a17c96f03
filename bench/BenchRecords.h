// Day-file records for the benchmarks: the worked example's fields with a given time, node and
// card id (which bench_live uses to carry a sequence number).
#pragma once

#include <array>
#include <cstdint>

#include "platform/LocalTime.h"

namespace qv {

inline std::array<uint8_t, 100> MakeBenchRecord(const LocalTime& time, uint8_t node, uint16_t cardFirst = 123,
                                                uint16_t cardSecond = 0xB26E)
{
    std::array<uint8_t, 100> r{};
    r[0] = 1;
    r[1] = 11;
    r[2] = node;
    r[3] = static_cast<uint8_t>(time.second);
    r[4] = static_cast<uint8_t>(time.minute);
    r[5] = static_cast<uint8_t>(time.hour);
    r[7] = static_cast<uint8_t>(time.day);
    r[8] = static_cast<uint8_t>(time.month);
    r[9] = static_cast<uint8_t>(time.year - 2000);
    r[12] = 12;
    r[13] = 0x20;
    r[17] = static_cast<uint8_t>(cardFirst >> 8);
    r[18] = static_cast<uint8_t>(cardFirst);
    r[19] = 1;
    r[21] = static_cast<uint8_t>(cardSecond >> 8);
    r[22] = static_cast<uint8_t>(cardSecond);
    return r;
}

}  // namespace qv
