// A strict JSON reader for the tests: what a consumer's parser would make of a payload, so a test
// can check that a payload is JSON at all and look at its members.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    std::string text;  // a string's value (escapes decoded to UTF-8), a number's or a bool's spelling
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool Has(const std::string& key) const { return members.count(key) != 0; }
    const JsonValue& operator[](const std::string& key) const { return members.at(key); }
};

// False for anything that is not exactly one JSON value (RFC 8259) with only blanks around it, or
// an object that repeats a key.
bool ParseJson(const std::string& text, JsonValue& value);

}  // namespace qv::test
