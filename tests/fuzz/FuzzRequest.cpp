// Arbitrary request texts through everything that reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/HeaderHelpers.h"
#include "service/MetadataTCPResponder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string request;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)  // the reader drops NUL bytes before anything parses the text
            request.push_back(static_cast<char>(data[i]));
    std::string method;
    std::string version;
    qv::ReadRequestLine(request, method, version);
    uint32_t number = 0;
    qv::GetHeaderUInt(request, "User-Session-No:", number);
    int32_t count = 0;
    qv::GetHeaderInt(request, "DeviceCount:", count);
    std::string token;
    qv::GetHeaderToken(request, "SourceTypeName:", token);
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
    qv::ReadBookingEntries(request, count, true, names, numbers);
    qv::ReadBookingEntries(request, count, false, names, numbers);
    std::string classes;
    uint32_t mask = 0;
    if (qv::GetHeaderLine(request, "Event-Classes:", classes))
        qv::ParseEventClassList(classes, mask);
    return 0;
}
