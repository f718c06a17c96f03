// Topics and payloads of the MQTT publisher.
#include "mqtt/MqttFormat.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, at most
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

void AppendKey(std::string& out, const char* key)
{
    out += '"';
    out += key;
    out += "\":";
}

void AppendNumberOrString(std::string& out, std::string_view value)
{
    int64_t number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    // Only the plain decimal form %d writes: no sign but '-', no leading zero, no blank.
    const bool plain = !value.empty() && error == std::errc() && stop == end &&
                       !(value.size() > 1 && value[0] == '0') && !(value.size() > 2 && value.substr(0, 2) == "-0");
    if (plain)
        out.append(value);
    else
        AppendJsonString(out, std::string(value));
}

std::vector<std::string_view> SplitLines(const std::string& text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(text.data() + start, text.size() - start);
            return lines;
        }
        lines.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

bool StartsWith(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

// " Label: value" into its label and value; false for a line without ": ".
bool SplitField(std::string_view line, std::string_view& label, std::string_view& value)
{
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos)
        return false;
    label = TrimBlanks(line.substr(0, colon));
    value = TrimBlanks(line.substr(colon + 2));
    return !label.empty();
}

// The fields of the CCure block parts: label, JSON name, and whether the value is a number (%d).
// Any other line of a part (the journal text of a state change) is its "text".
struct CCureLabel {
    std::string_view label;
    const char* name;
    bool number;
};
constexpr CCureLabel kCCureLabels[] = {
    {"Door Id", "doorId", true},           {"Door Name", "doorName", false},
    {"Door State", "doorState", true},     {"Input Id", "inputId", true},
    {"Input Name", "inputName", false},    {"Input State", "inputState", true},
    {"Input Type", "inputType", true},     {"Event Id", "eventId", true},
    {"Event Name", "eventName", false},    {"Event Priority", "eventPriority", true},
    {"Event Active", "eventActive", true}, {"Event Message", "eventMessage", false},
    {"Event Desc", "eventDesc", false},    {"Card number", "cardNumber", true},
    {"Person ID", "personId", true},       {"Person name", "personName", false},
    {"Object ID", "objectId", true},
};

const CCureLabel* FindCCureLabel(std::string_view label)
{
    for (const CCureLabel& known : kCCureLabels) {
        if (known.label == label)
            return &known;
    }
    return nullptr;
}

void AppendTime(std::string& out, const std::vector<std::string_view>& lines)
{
    AppendKey(out, "time");
    AppendJsonString(out, std::string(lines[1]));
}

void AppendSoyal(std::string& out, const std::vector<std::string_view>& lines)
{
    AppendTime(out, lines);
    out += ',';
    AppendKey(out, "station");
    AppendNumberOrString(out, TrimBlanks(lines[2].substr(std::string_view("Station Num:").size())));
    // Fields by label; the message is the line that follows "<Information>" whatever it holds.
    std::string_view message;
    bool haveMessage = false;
    std::pair<const char*, std::string_view> fields[] = {
        {"Node number", {}}, {"Door number", {}}, {"Attendance", {}}, {"Card Address", {}}, {"Card Id", {}}};
    bool found[std::size(fields)] = {};
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (lines[i] == "<Information>" && i + 1 < lines.size() && !haveMessage) {
            message = TrimBlanks(lines[++i]);
            haveMessage = true;
            continue;
        }
        std::string_view label;
        std::string_view value;
        if (!SplitField(lines[i], label, value))
            continue;
        for (std::size_t f = 0; f < std::size(fields); ++f) {
            if (label == fields[f].first && !found[f]) {
                fields[f].second = value;
                found[f] = true;
            }
        }
    }
    if (haveMessage) {
        out += ',';
        AppendKey(out, "message");
        AppendJsonString(out, std::string(message));
    }
    const char* names[] = {"node", "door", "attendance", "cardAddress", "cardId"};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
        if (!found[f])
            continue;
        out += ',';
        AppendKey(out, names[f]);
        // Node and door are numbers; the card's address and id keep the zeros the block shows.
        if (f < 2)
            AppendNumberOrString(out, fields[f].second);
        else
            AppendJsonString(out, std::string(fields[f].second));
    }
}

void AppendCCure(std::string& out, const std::vector<std::string_view>& lines, const MetadataRecord& record)
{
    AppendTime(out, lines);
    out += ',';
    AppendKey(out, "deviceId");
    out += std::to_string(record.nDeviceId);
    out += ',';
    AppendKey(out, "device");
    AppendJsonString(out, std::string(lines[2].substr(std::string_view("Device_Name: ").size())));
    out += ',';
    AppendKey(out, "parts");
    out += '[';
    // Fields of one part in order; a repeated name joins its values with a line feed.
    struct Field {
        std::string name;
        std::string value;
        bool number;
    };
    std::vector<Field> fields;
    bool open = false;
    const auto closePart = [&] {
        if (!open)
            return;
        for (const Field& field : fields) {
            out += ",\"" + field.name + "\":";
            if (field.number)
                AppendNumberOrString(out, field.value);
            else
                AppendJsonString(out, field.value);
        }
        out += '}';
        fields.clear();
    };
    const auto addField = [&](std::string name, std::string_view value, bool number) {
        for (Field& field : fields) {
            if (field.name == name) {
                field.value += '\n';
                field.value.append(value);
                field.number = false;
                return;
            }
        }
        fields.push_back({std::move(name), std::string(value), number});
    };
    // The last line is the frame's "<End>", the one before it the empty line every body ends with.
    const std::size_t last = lines.size() - 1;
    for (std::size_t i = 3; i < last; ++i) {
        const std::string_view line = lines[i];
        if (line.size() > 2 && line.front() == '<' && line.back() == '>') {
            const bool first = !open;
            closePart();
            out += first ? "{" : ",{";
            AppendKey(out, "part");
            AppendJsonString(out, std::string(line.substr(1, line.size() - 2)));
            open = true;
            continue;
        }
        if (!open || (line.empty() && i + 1 == last))
            continue;
        std::string_view label;
        std::string_view value;
        const CCureLabel* known = SplitField(line, label, value) ? FindCCureLabel(label) : nullptr;
        if (known != nullptr)
            addField(known->name, value, known->number);
        else
            addField("text", TrimBlanks(line), false);
    }
    closePart();
    out += ']';
}

// The value of the first line labelled `label` from line `from` on; false when none is.
bool FindField(const std::vector<std::string_view>& lines, std::size_t from, std::string_view label,
               std::string_view& value)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::string_view found;
        if (SplitField(lines[i], found, value) && found == label)
            return true;
    }
    return false;
}

bool ReadInt(std::string_view text, int32_t& value)
{
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && stop == text.data() + text.size() && !text.empty();
}

bool ReadCard(std::string_view address, std::string_view id, CardKey& card)
{
    const std::size_t comma = id.find(',');
    if (comma == std::string_view::npos)
        return false;
    const auto read = [](std::string_view text, uint32_t& value) {
        text = TrimBlanks(text);
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && stop == text.data() + text.size() && !text.empty();
    };
    return read(address, card.nAddress) && read(id.substr(0, comma), card.nFirst) &&
           read(id.substr(comma + 1), card.nSecond);
}

// "doorName" and "holder" where the site's names or the block know them. Soyal: the door by its
// node and door number, else the node's device name; the holder by the card. CCure: a device row
// for the door's id overrides the door's own name; the holder is the person the block names.
void AppendNames(std::string& out, const std::vector<std::string_view>& lines, bool soyal, const CNameTable* names)
{
    std::string doorName;
    std::string holder;
    std::string_view value;
    if (soyal) {
        int32_t node = 0;
        int32_t door = 0;
        std::string_view cardId;
        if (names != nullptr && FindField(lines, 3, "Node number", value) && ReadInt(value, node)) {
            const std::string* name = nullptr;
            if (FindField(lines, 3, "Door number", value) && ReadInt(value, door))
                name = names->DoorName(node, door);
            if (name == nullptr)
                name = names->DeviceName(node);
            if (name != nullptr)
                doorName = *name;
        }
        CardKey card;
        if (names != nullptr && FindField(lines, 3, "Card Address", value) && FindField(lines, 3, "Card Id", cardId) &&
            ReadCard(value, cardId, card)) {
            if (const std::string* name = names->Holder(card))
                holder = *name;
        }
    } else {
        int32_t doorId = 0;
        const std::string* name = nullptr;
        if (FindField(lines, 3, "Door Id", value) && ReadInt(value, doorId) && names != nullptr)
            name = names->DeviceName(doorId);
        if (name != nullptr)
            doorName = *name;
        else if (FindField(lines, 3, "Door Name", value))
            doorName = std::string(value);
        if (FindField(lines, 3, "Person name", value))
            holder = std::string(value);
    }
    if (!doorName.empty()) {
        out += ',';
        AppendKey(out, "doorName");
        AppendJsonString(out, doorName);
    }
    if (!holder.empty()) {
        out += ',';
        AppendKey(out, "holder");
        AppendJsonString(out, holder);
    }
}

}  // namespace

std::string EscapeTopicLevel(const std::string& text)
{
    std::string level;
    level.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '%' || c == '/' || c == '+' || c == '#') {
            level += '%';
            level += kHex[u >> 4];
            level += kHex[u & 0x0F];
        } else {
            level += c;
        }
    }
    return level;
}

std::string RecordTopic(const std::string& prefix, const std::string& sourceType, bool deviceNameLevel,
                        const MetadataRecord& record, bool classLevel)
{
    std::string topic = prefix;
    topic += '/';
    topic += EscapeTopicLevel(sourceType);
    topic += '/';
    if (classLevel) {
        topic += EventClassName(record.eClass);
        topic += '/';
    }
    topic += std::to_string(record.nDeviceId);
    if (deviceNameLevel) {
        topic += '/';
        topic += EscapeTopicLevel(record.strDeviceName);
    }
    return topic;
}

void AppendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u >= 0x80) {
            if (const std::size_t length = Utf8Length(text, i); length > 0) {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u >= 0x7F) {
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0x0F];
            } else {
                out += static_cast<char>(u);
            }
        }
        ++i;
    }
    out += '"';
}

std::string JsonPayload(uint64_t sequence, const MetadataRecord& record, const CNameTable* names)
{
    std::string out = "{";
    if (sequence != 0)
        out += "\"seq\":" + std::to_string(sequence) + ",";
    const std::vector<std::string_view> lines = SplitLines(record.strText);
    const bool framed = lines.size() >= 4 && lines.front() == "<Start>" && lines.back() == "<End>";
    if (framed && StartsWith(lines[2], "Station Num:")) {
        AppendSoyal(out, lines);
        AppendNames(out, lines, true, names);
    } else if (framed && StartsWith(lines[2], "Device_Name: ")) {
        AppendCCure(out, lines, record);
        AppendNames(out, lines, false, names);
    } else {
        AppendKey(out, "deviceId");
        out += std::to_string(record.nDeviceId);
        out += ',';
        AppendKey(out, "text");
        AppendJsonString(out, record.strText);
    }
    // After every field of the block, so that a reader that takes fields by position still finds
    // the block's where they were.
    out += ',';
    AppendKey(out, "class");
    AppendJsonString(out, std::string(EventClassName(record.eClass)));
    if (record.nCode >= 0) {
        out += ',';
        AppendKey(out, "code");
        out += std::to_string(record.nCode);
    }
    out += '}';
    return out;
}

std::string OnlineStatusPayload(const std::string& sourceState)
{
    std::string payload = "online";
    if (sourceState.empty())
        return payload;
    payload += "\nsource: ";
    for (const char c : sourceState)
        payload += static_cast<unsigned char>(c) < 0x20 || c == '\x7F' ? ' ' : c;
    return payload;
}

}  // namespace qv
