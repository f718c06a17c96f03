// Plain zip files and the fixed archive sealed with another password.
#include "ArchiveFixtures.h"

#include <cstdint>
#include <string>

namespace qv::test {
namespace {

// Builds zip archives in memory as byte strings. StoredZip writes each entry's local record and
// its central directory record in one loop, using the low-byte-first writers and this CRC-32, then
// joins the two parts and adds the end record. WrongPasswordArchive instead decodes a fixed hex
// dump, so its bytes are the same on each run. The checksum works bit by bit without a table; it
// starts from all ones and is inverted at the end, so empty content gives 0.
uint32_t Crc32(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed
        // and would spoil the upper 24 bits.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Low byte first, as zip requires: 0x0403 is written as 03 04. Bits above the lowest 16 are
// dropped.
void Put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

}  // namespace

std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string local;
    std::string central;
    for (const auto& [name, content] : entries) {
        // Must be read before this entry's record is appended. The first entry gets 0; with a
        // 5-byte name and 10 bytes of content, the second gets 30 + 5 + 10 = 45.
        const auto offset = static_cast<uint32_t>(local.size());
        const uint32_t crc = Crc32(content);
        const auto size = static_cast<uint32_t>(content.size());
        const auto nameLength = static_cast<uint32_t>(name.size());
        Put32(local, 0x04034B50);
        Put16(local, 20);    // version needed
        Put16(local, 0);     // flags
        Put16(local, 0);     // stored
        Put16(local, 0);     // time
        Put16(local, 0x21);  // date: 1980-01-01
        Put32(local, crc);
        // Compressed and uncompressed size, equal because the content is stored as it is.
        Put32(local, size);
        Put32(local, size);
        Put16(local, nameLength);
        Put16(local, 0);  // extra field
        local += name + content;

        Put32(central, 0x02014B50);
        Put16(central, 20);  // made by
        Put16(central, 20);  // version needed
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, size);
        Put32(central, size);
        Put16(central, nameLength);
        Put16(central, 0);  // extra field
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, 0);  // external attributes
        Put32(central, offset);
        central += name;
    }
    std::string archive = local + central;
    Put32(archive, 0x06054B50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put32(archive, static_cast<uint32_t>(central.size()));
    // The directory directly follows the local records, so their total length is also its start
    // offset.
    Put32(archive, static_cast<uint32_t>(local.size()));
    Put16(archive, 0);  // comment
    return archive;
}

std::string WrongPasswordArchive()
{
    // Made once with PackFile and kept: unzip and libzip both refuse it with "KELPA5382!".
    const char* hex = "504b030414000b000800cba88d5d2008acc94e00000044000000120000004343555245383030436f6e6669672e696e69"
                      "51de853965b16df613202ccf960a8943ca2b54b8353d60478f8cf7752991b3567f0875de99231cda0613d6970e504e9c"
                      "cf0cea1757448968f2bab90a02dc8ba37e6d9bd2614970e720873774d346504b07082008acc94e00000044000000504b"
                      "01023f0314000b000800cba88d5d2008acc94e00000044000000120000000000000000000000b6810000000043435552"
                      "45383030436f6e6669672e696e69504b05060000000001000100400000008e0000000000";
    std::string bytes;
    // Each pair of digits makes one byte: "50" gives 0x50, the letter P. Testing at[0] first keeps
    // at[1] from reading past the terminator.
    for (const char* at = hex; at[0] != '\0' && at[1] != '\0'; at += 2)
        bytes += static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16));
    return bytes;
}

}  // namespace qv::test
