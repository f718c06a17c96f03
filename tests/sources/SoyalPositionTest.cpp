// The read position's text on its own: what a restart reads back is what was written.
#include <gtest/gtest.h>

#include "sources/soyal/AcSoyalPosition.h"

namespace qv {
namespace {

TEST(SoyalPosition, TextReadsBackAsWritten)
{
    SoyalPosition full;
    full.offset = 1200;
    full.check = 0x0123456789abcdefull;
    full.haveNewest = true;
    full.newest.year = 2026;
    full.newest.month = 12;
    full.newest.day = 13;
    full.newest.hour = 23;
    full.newest.minute = 59;
    full.newest.second = 60;
    full.newestCount = 3;
    full.newestDigests = {1, 0xffffffffffffffffull};
    full.haveSince = true;
    full.since = full.newest;
    full.since.second = 1;
    full.since.millisecond = 7;
    full.file = "/srv/701 server/ logs /20261213.msg";  // spaces: the file is the rest of the text
    SoyalPosition none;
    none.file = "/srv/soyal/20261213.msg";

    for (const SoyalPosition& written : {full, none}) {
        const std::string text = FormatSoyalPosition(written);
        SoyalPosition read;
        ASSERT_TRUE(ParseSoyalPosition(text, read)) << text;
        EXPECT_EQ(FormatSoyalPosition(read), text);
    }
    EXPECT_EQ(FormatSoyalPosition(none), "0 0000000000000000 - 0 - /srv/soyal/20261213.msg");
}

}  // namespace
}  // namespace qv
