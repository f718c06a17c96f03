// The line protocol between our stand-in client library and a simulated CCure800 host
// (tools/ccure-sim): one message a line, fields separated by tabs, numbers in decimal. Both ends
// treat what they receive as untrusted: lines and field counts are bounded and every number is
// checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::net {

// Longer lines are dropped whole; no sane message comes near it.
inline constexpr std::size_t kMaxWireLine = 4096;
inline constexpr std::size_t kMaxWireFields = 16;
// The host's port when the address names none.
inline constexpr uint16_t kDefaultHostPort = 7800;

// Cuts a byte stream into lines. A line beyond kMaxWireLine is skipped up to its end and counted.
class CWireLineSplitter {
public:
    void Feed(const char* data, std::size_t length);
    // The next complete line without its "\n" (and a "\r" before it); false when none is complete.
    bool Next(std::string& line);
    std::size_t DroppedLines() const { return m_nDropped; }

private:
    std::string m_buffer;
    std::size_t m_nScanned = 0;  // bytes of m_buffer known to hold no line feed
    bool m_bSkipping = false;    // inside a line that is too long
    std::size_t m_nDropped = 0;
};

// The fields of a line; false for an empty line or more than kMaxWireFields fields.
bool SplitWireFields(const std::string& line, std::vector<std::string>& fields);
// Strict decimal, optional leading '-', within the type's range.
bool ParseWireInt(const std::string& text, int32_t& value);
bool ParseWireUInt(const std::string& text, uint32_t& value);
// A field may not hold a tab or a line end; such characters become spaces.
std::string WireField(const std::string& text);
// One line, fields joined by tabs, ending in "\n".
std::string WireLine(const std::vector<std::string>& fields);

// "host" or "host:port". False for an empty host, a bad or zero port.
bool SplitHostAddress(const std::string& address, std::string& host, uint16_t& port);

}  // namespace qv::net
