// Bucketing of the latency histogram.
#include "LatencyHistogram.h"

#include <algorithm>
#include <bit>

namespace qv::bench {

std::size_t CLatencyHistogram::Index(uint64_t value)
{
    if (value < kSubBuckets)
        return static_cast<std::size_t>(value);
    const int top = 63 - std::countl_zero(value);
    const uint64_t sub = (value >> (top - kSubBits)) - kSubBuckets;
    return static_cast<std::size_t>(top - kSubBits + 1) * kSubBuckets + static_cast<std::size_t>(sub);
}

uint64_t CLatencyHistogram::LowerBound(std::size_t index)
{
    if (index < kSubBuckets)
        return index;
    const int top = static_cast<int>(index / kSubBuckets) + kSubBits - 1;
    return (kSubBuckets + index % kSubBuckets) << (top - kSubBits);
}

uint64_t CLatencyHistogram::Width(std::size_t index)
{
    if (index < kSubBuckets)
        return 1;
    const int top = static_cast<int>(index / kSubBuckets) + kSubBits - 1;
    return uint64_t{1} << (top - kSubBits);
}

void CLatencyHistogram::Add(uint64_t nanoseconds)
{
    ++m_counts[Index(nanoseconds)];
    ++m_nCount;
    m_nSum += nanoseconds;
    m_nMax = std::max(m_nMax, nanoseconds);
}

void CLatencyHistogram::Merge(const CLatencyHistogram& other)
{
    for (std::size_t i = 0; i < kBuckets; ++i)
        m_counts[i] += other.m_counts[i];
    m_nCount += other.m_nCount;
    m_nSum += other.m_nSum;
    m_nMax = std::max(m_nMax, other.m_nMax);
}

uint64_t CLatencyHistogram::Percentile(double fraction) const
{
    if (m_nCount == 0)
        return 0;
    // The rank of the sample asked for, 1-based; p100 is the largest sample.
    uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(m_nCount) + 0.5);
    rank = std::clamp<uint64_t>(rank, 1, m_nCount);
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += m_counts[i];
        if (seen >= rank)
            return std::min(LowerBound(i) + Width(i) / 2, m_nMax);
    }
    return m_nMax;
}

}  // namespace qv::bench
