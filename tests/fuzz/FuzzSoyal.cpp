// Arbitrary day-file contents through record decoding and the reader's passes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "sources/soyal/AcSoyalBlocks.h"
#include "sources/soyal/AcSoyalConnector.h"

namespace {

qv::LocalTime FixedNow()
{
    qv::LocalTime now;
    now.year = 2026;
    now.month = 12;
    now.day = 13;
    return now;
}

std::string Folder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/quorvelline-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t at = 0; at + qv::kSoyalRecordSize <= size; at += qv::kSoyalRecordSize) {
        qv::MetadataRecord record;
        qv::DecodeRecord(data + at, record);
    }

    const std::string path = qv::CAcSoyalConnector::DayFileName(Folder(), FixedNow());
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    qv::CAcSoyalConnector reader(nullptr);
    reader.SetFolder(Folder());
    reader.SetClock(&FixedNow);
    reader.SetPace(0, 200);  // everything read is handed on, so every record is formatted
    for (int pass = 0; pass < 4; ++pass) {
        reader.ReadNewRecords();
        reader.DeliverDue();
    }
    // The file shrinks under the reader: it must start again, never fail.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size / 2, file);
        std::fclose(file);
    }
    reader.ReadNewRecords();
    std::remove(path.c_str());
    return 0;
}
