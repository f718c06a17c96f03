// Line splitting and field parsing of the stand-in library's wire protocol.
#include "sources/ccure/net/NetWire.h"

#include <charconv>
#include <limits>

namespace qv::net {

void CWireLineSplitter::Feed(const char* data, std::size_t length)
{
    m_buffer.append(data, length);
}

bool CWireLineSplitter::Next(std::string& line)
{
    for (;;) {
        const std::size_t end = m_buffer.find('\n', m_nScanned);
        if (end == std::string::npos) {
            if (m_buffer.size() > kMaxWireLine) {
                // Too long already: forget what came so far and skip to the line's end.
                if (!m_bSkipping)
                    ++m_nDropped;
                m_bSkipping = true;
                m_buffer.clear();
            }
            m_nScanned = m_buffer.size();
            return false;
        }
        const bool skip = m_bSkipping || end > kMaxWireLine;
        if (skip && !m_bSkipping)
            ++m_nDropped;
        std::string found = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        m_nScanned = 0;
        m_bSkipping = false;
        if (skip)
            continue;
        if (!found.empty() && found.back() == '\r')
            found.pop_back();
        line = std::move(found);
        return true;
    }
}

bool SplitWireFields(const std::string& line, std::vector<std::string>& fields)
{
    fields.clear();
    if (line.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        if (fields.size() == kMaxWireFields)
            return false;
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return true;
        start = tab + 1;
    }
}

namespace {

template <typename T> bool ParseNumber(const std::string& text, T& value)
{
    if (text.empty() || text.size() > 11)
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (*first == '+')
        return false;
    T parsed{};
    const auto [end, error] = std::from_chars(first, last, parsed, 10);
    if (error != std::errc() || end != last)
        return false;
    value = parsed;
    return true;
}

}  // namespace

bool ParseWireInt(const std::string& text, int32_t& value)
{
    return ParseNumber(text, value);
}

bool ParseWireUInt(const std::string& text, uint32_t& value)
{
    return ParseNumber(text, value);
}

std::string WireField(const std::string& text)
{
    std::string field = text;
    for (char& c : field) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return field;
}

std::string WireLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0)
            line += '\t';
        line += WireField(fields[i]);
    }
    line += '\n';
    return line;
}

bool SplitHostAddress(const std::string& address, std::string& host, uint16_t& port)
{
    const std::size_t colon = address.rfind(':');
    host = address.substr(0, colon);
    port = kDefaultHostPort;
    if (colon != std::string::npos) {
        uint32_t number = 0;
        if (!ParseWireUInt(address.substr(colon + 1), number) || number == 0 ||
            number > std::numeric_limits<uint16_t>::max())
            return false;
        port = static_cast<uint16_t>(number);
    }
    return !host.empty();
}

}  // namespace qv::net
