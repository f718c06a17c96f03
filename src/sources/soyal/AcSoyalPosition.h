// The Soyal reader's read position as the text a store keeps: where a restarted reader carries
// on, and what it needs to tell a day file replaced meanwhile. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/LocalTime.h"

namespace qv {

// Records of the newest stamp handed on that the read position names by their digest; a restart
// that finds the day file replaced skips those alone (a second with more sends the rest again).
inline constexpr std::size_t kSoyalMaxStampDigests = 32;

struct SoyalPosition {
    int64_t offset = 0;  // the next whole record's byte offset in `file`
    uint64_t check = 0;  // digest of the record before the offset
    // The newest stamp handed on, how many records carried it and the digests of the first
    // kSoyalMaxStampDigests of them; none before anything was handed on.
    bool haveNewest = false;
    LocalTime newest{};
    uint32_t newestCount = 0;
    std::vector<uint64_t> newestDigests;
    // The start moment whose older records are not delivered; a restart keeps it, since it carries
    // on the reading that began then. None: every record is let through.
    bool haveSince = false;
    LocalTime since{};
    std::string file;  // the day file, a full path
};

// "OFFSET CHECK STAMP COUNT[:DIGEST,...] SINCE FILE", FILE last so that it may hold spaces; "-"
// for a stamp or start moment that is not there, and a count of 0 without a stamp.
std::string FormatSoyalPosition(const SoyalPosition& position);

// False when `text` is not such a text (empty, cut short, a field out of range, a date that is no
// date). Texts of older versions, which had no digests after the count, are taken.
bool ParseSoyalPosition(const std::string& text, SoyalPosition& position);

// The digest of a record's 100 bytes, as the position names records by (FNV-1a).
uint64_t SoyalRecordDigest(const uint8_t* record);

}  // namespace qv
