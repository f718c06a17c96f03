// Reading the names file.
#include "model/NameTable.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qv {
namespace {

// A names file larger than this is no list of doors and cards someone keeps by hand.
constexpr std::streamoff kMaxNamesFileBytes = 16 * 1024 * 1024;

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The fields of one CSV line. A quoted field keeps every byte between its quotes ("" is one
// quote); an unquoted one loses its surrounding blanks. Empty with `why` when the quotes do not
// close or text follows a closing quote.
std::vector<std::string> SplitFields(std::string_view line, std::string& why)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            ++at;
            for (;;) {
                if (at >= line.size()) {
                    why = "a quoted field is not closed";
                    return {};
                }
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        field += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += line[at++];
            }
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
                ++at;
            if (at < line.size() && line[at] != ',') {
                why = "text follows a closing quote";
                return {};
            }
        } else {
            const std::size_t comma = line.find(',', at);
            const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
            field = std::string(TrimBlanks(line.substr(at, end - at)));
            at = end;
        }
        fields.push_back(std::move(field));
        if (at >= line.size())
            return fields;
        ++at;  // the comma
    }
}

bool ReadNumber(std::string_view text, uint32_t max, uint32_t& value)
{
    text = TrimBlanks(text);
    uint64_t number = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end || number > max)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

bool ReadId(const std::string& text, int32_t& value)
{
    uint32_t number = 0;
    if (!ReadNumber(text, INT32_MAX, number))
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// "00123:45678" or "00123, 45678": the card id's two numbers as the block writes them (%05u each).
bool ReadCardId(const std::string& text, uint32_t& first, uint32_t& second)
{
    const std::size_t split = text.find_first_of(":,");
    if (split == std::string::npos)
        return false;
    return ReadNumber(std::string_view(text).substr(0, split), UINT32_MAX, first) &&
           ReadNumber(std::string_view(text).substr(split + 1), UINT32_MAX, second);
}

}  // namespace

std::shared_ptr<const CNameTable> CNameTable::Parse(const std::string& text, const std::string& fileName,
                                                    std::vector<std::string>& problems)
{
    auto table = std::make_shared<CNameTable>();
    // A spreadsheet's "CSV UTF-8" starts with a byte-order mark, which would spoil the first row.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream in(std::string_view(text).substr(0, 3) == kByteOrderMark ? text.substr(3) : text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string_view content = TrimBlanks(line);
        if (content.empty() || content.front() == '#')
            continue;
        std::string why;
        const std::vector<std::string> fields = SplitFields(content, why);
        const auto refuse = [&](const std::string& reason) {
            problems.push_back(fileName + ":" + std::to_string(number) + ": " + reason + "; the row is skipped");
        };
        if (fields.empty()) {
            refuse(why);
            continue;
        }
        const std::string& kind = fields[0];
        const std::size_t wanted = kind == "device" ? 3 : (kind == "door" || kind == "card") ? 4 : 0;
        if (wanted == 0) {
            refuse("'" + kind + "' is no kind of row (door, card or device)");
            continue;
        }
        if (fields.size() != wanted) {
            refuse("a " + kind + " row has " + std::to_string(wanted) + " fields, this one " +
                   std::to_string(fields.size()) + " (quote a name that holds a comma)");
            continue;
        }
        if (fields.back().empty()) {
            refuse("the name is empty");
            continue;
        }
        if (kind == "door") {
            int32_t node = 0;
            int32_t door = 0;
            if (!ReadId(fields[1], node) || !ReadId(fields[2], door)) {
                refuse("a door row needs the node and the door as numbers, not '" + fields[1] + "' and '" + fields[2] +
                       "'");
                continue;
            }
            table->m_doors[{node, door}] = fields[3];
        } else if (kind == "card") {
            CardKey card;
            if (!ReadNumber(fields[1], UINT32_MAX, card.nAddress) ||
                !ReadCardId(fields[2], card.nFirst, card.nSecond)) {
                refuse("a card row needs the card address as a number and the card id as two numbers (00123:45678), "
                       "not '" +
                       fields[1] + "' and '" + fields[2] + "'");
                continue;
            }
            table->m_cards[card] = fields[3];
        } else {
            int32_t id = 0;
            if (!ReadId(fields[1], id)) {
                refuse("a device row needs the id as a number, not '" + fields[1] + "'");
                continue;
            }
            table->m_devices[id] = fields[2];
        }
    }
    return table;
}

const std::string* CNameTable::DoorName(int32_t node, int32_t door) const
{
    const auto found = m_doors.find({node, door});
    return found == m_doors.end() ? nullptr : &found->second;
}

const std::string* CNameTable::DeviceName(int32_t id) const
{
    const auto found = m_devices.find(id);
    return found == m_devices.end() ? nullptr : &found->second;
}

const std::string* CNameTable::Holder(const CardKey& card) const
{
    const auto found = m_cards.find(card);
    return found == m_cards.end() ? nullptr : &found->second;
}

bool LoadNameTable(const std::string& path, std::shared_ptr<const CNameTable>& table,
                   std::vector<std::string>& problems, std::string& error, bool& missing)
{
    missing = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        missing = errno == ENOENT;
        error = "the names file '" + path + "' cannot be opened: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size > kMaxNamesFileBytes) {
        error = "the names file '" + path + "' is larger than " + std::to_string(kMaxNamesFileBytes >> 20) + " MiB";
        return false;
    }
    text << in.rdbuf();
    if (in.bad() || (size > 0 && !in)) {
        error = "the names file '" + path + "' cannot be read";
        return false;
    }
    table = CNameTable::Parse(text.str(), path, problems);
    return true;
}

}  // namespace qv
