// A fixed-size log-linear histogram of nanosecond latencies (about 1.6 % resolution), plain data
// so that the client process can hand it over a pipe as bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::bench {

class CLatencyHistogram {
public:
    // 64 linear steps per power of two: enough for percentiles, small enough to ship whole.
    static constexpr int kSubBits = 6;
    static constexpr std::size_t kSubBuckets = std::size_t{1} << kSubBits;
    static constexpr std::size_t kBuckets = (64 - kSubBits + 1) * kSubBuckets;

    void Add(uint64_t nanoseconds);
    void Merge(const CLatencyHistogram& other);

    uint64_t Count() const { return m_nCount; }
    uint64_t Max() const { return m_nMax; }
    double MeanNs() const { return m_nCount == 0 ? 0.0 : static_cast<double>(m_nSum) / static_cast<double>(m_nCount); }
    // The middle of the bucket that holds the given fraction (0..1) of the samples; 0 when empty.
    uint64_t Percentile(double fraction) const;

private:
    static std::size_t Index(uint64_t value);
    static uint64_t LowerBound(std::size_t index);
    static uint64_t Width(std::size_t index);

    uint64_t m_counts[kBuckets] = {};
    uint64_t m_nCount = 0;
    uint64_t m_nMax = 0;
    // Wraps only past 584 years of summed latency.
    uint64_t m_nSum = 0;
};

}  // namespace qv::bench
