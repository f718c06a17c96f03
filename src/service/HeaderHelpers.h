// Picking header values out of a received request text. A header is found at the first
// occurrence of its name (colon included) anywhere in the text, byte-wise and case-sensitive,
// not only at a line start; its value starts right after the name.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// All thread safe.

// An unsigned decimal as "%u" reads it: leading white space (line ends too) skipped, an optional
// sign. Absent name: false, output unchanged. No number: false, output 0.
bool GetHeaderUInt(const std::string& text, const char* name, uint32_t& value);
// The same for a signed decimal ("%d").
bool GetHeaderInt(const std::string& text, const char* name, int32_t& value);
// Spaces (0x20) skipped, then bytes up to a space, CR, LF or ';'. True also for an empty value.
bool GetHeaderToken(const std::string& text, const char* name, std::string& value);
// Spaces (0x20) skipped, then bytes up to CR or LF; inner and trailing spaces stay.
bool GetHeaderLine(const std::string& text, const char* name, std::string& value);
// An "Event-Classes:" value: class names (lower case, as they are published) separated by commas,
// spaces and tabs around each allowed. Each class sets bit 1 << its enumerator. False, `mask`
// unchanged, for an empty list, an empty item or a name that is no class.
bool ParseEventClassList(const std::string& value, uint32_t& mask);
// The value readings of the token and line forms, for a value known to start at `at`.
void ReadTokenValue(const std::string& text, std::size_t at, std::string& value);
void ReadLineValue(const std::string& text, std::size_t at, std::string& value);

}  // namespace qv
