#include "JsonValue.h"

#include <cstdint>

namespace qv::test {
namespace {

class CReader {
public:
    explicit CReader(const std::string& text) : m_text(text) {}

    bool Document(JsonValue& value)
    {
        Blanks();
        if (!Value(value, 0))
            return false;
        Blanks();
        return m_at == m_text.size();
    }

private:
    static constexpr int kMaxDepth = 64;

    void Blanks()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    bool Take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool Word(const char* word, JsonValue& value, JsonValue::Kind kind)
    {
        const std::string w(word);
        if (m_text.compare(m_at, w.size(), w) != 0)
            return false;
        m_at += w.size();
        value.kind = kind;
        value.text = w;
        return true;
    }

    bool Value(JsonValue& value, int depth)
    {
        if (depth > kMaxDepth || m_at >= m_text.size())
            return false;
        const char c = m_text[m_at];
        if (c == '{')
            return Object(value, depth);
        if (c == '[')
            return Array(value, depth);
        if (c == '"') {
            value.kind = JsonValue::Kind::kString;
            return String(value.text);
        }
        if (c == 't')
            return Word("true", value, JsonValue::Kind::kBool);
        if (c == 'f')
            return Word("false", value, JsonValue::Kind::kBool);
        if (c == 'n')
            return Word("null", value, JsonValue::Kind::kNull);
        return Number(value);
    }

    bool Digits()
    {
        const std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    bool Number(JsonValue& value)
    {
        const std::size_t start = m_at;
        Take('-');
        if (Take('0')) {
            // no leading zeros
        } else if (!Digits()) {
            return false;
        }
        if (Take('.') && !Digits())
            return false;
        if (Take('e') || Take('E')) {
            if (!Take('+'))
                Take('-');
            if (!Digits())
                return false;
        }
        value.kind = JsonValue::Kind::kNumber;
        value.text = m_text.substr(start, m_at - start);
        return true;
    }

    static void AppendUtf8(std::string& out, uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool Hex4(uint32_t& code)
    {
        if (m_at + 4 > m_text.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool String(std::string& out)
    {
        if (!Take('"'))
            return false;
        while (m_at < m_text.size()) {
            const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            const char e = m_text[m_at++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t code = 0;
                if (!Hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return false;
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool Array(JsonValue& value, int depth)
    {
        value.kind = JsonValue::Kind::kArray;
        Take('[');
        Blanks();
        if (Take(']'))
            return true;
        for (;;) {
            Blanks();
            value.items.emplace_back();
            if (!Value(value.items.back(), depth + 1))
                return false;
            Blanks();
            if (Take(']'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    bool Object(JsonValue& value, int depth)
    {
        value.kind = JsonValue::Kind::kObject;
        Take('{');
        Blanks();
        if (Take('}'))
            return true;
        for (;;) {
            Blanks();
            std::string key;
            if (!String(key))
                return false;
            Blanks();
            if (!Take(':'))
                return false;
            Blanks();
            JsonValue member;
            if (!Value(member, depth + 1) || !value.members.emplace(key, std::move(member)).second)
                return false;
            Blanks();
            if (Take('}'))
                return true;
            if (!Take(','))
                return false;
        }
    }

    const std::string& m_text;
    std::size_t m_at = 0;
};

}  // namespace

bool ParseJson(const std::string& text, JsonValue& value)
{
    value = JsonValue{};
    return CReader(text).Document(value);
}

}  // namespace qv::test
