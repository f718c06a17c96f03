// soyal-sim run as a separate process into a scratch folder: the day file it names, the bytes of
// every record it writes or replays, how it stops, and its statuses for bad command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "ChildProcess.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "Waiting.h"
#include "model/MetadataRecord.h"
#include "platform/LocalTime.h"
#include "sources/soyal/AcSoyalBlocks.h"
#include "sources/soyal/AcSoyalConnector.h"

extern char** environ;

namespace qv {
namespace {

using test::MakeSoyalRecord;
using test::MillisecondsLeft;
using test::ScratchDir;
using test::SoyalFields;
using test::SoyalRecord;

constexpr int kWaitMs = 20000;
constexpr std::size_t kRecord = 100;
// Bytes the tool sets; every other byte of a made-up record must stay 0.
constexpr std::size_t kTimeBytes[] = {3, 4, 5, 7, 8, 9};
const std::set<std::size_t> kFieldBytes = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 17, 18, 19, 21, 22};

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// One run of the tool.
class SimRun : public test::ChildProcess {
public:
    explicit SimRun(const std::vector<std::string>& args) : ChildProcess(QV_SOYAL_SIM_PATH, args) {}
    // The tool may write many records before it ends.
    int Finish(int milliseconds = kWaitMs) { return ChildProcess::Finish(milliseconds); }
};

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string DayName(int year, int month, int day)
{
    char name[32];
    std::snprintf(name, sizeof name, "%04d%02d%02d.msg", year, month, day);
    return name;
}

unsigned Word(const uint8_t* r, std::size_t at)
{
    return static_cast<unsigned>(r[at] << 8 | r[at + 1]);
}

using Stamp = std::tuple<int, int, int, int, int, int>;

Stamp StampOf(const LocalTime& t)
{
    return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

Stamp StampOf(const uint8_t* r)
{
    return {2000 + r[9], r[8], r[7], r[5], r[4], r[3]};
}

std::string ToText(const Stamp& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", std::get<0>(s), std::get<1>(s), std::get<2>(s),
                  std::get<3>(s), std::get<4>(s), std::get<5>(s));
    return text;
}

// The window of local time a run took, to check the stamps and the day file's name against.
struct RunWindow {
    Stamp from = StampOf(GetLocalTime());
    Stamp to{};
    void Close() { to = StampOf(GetLocalTime()); }

    // A record is stamped within the run, and lies in the day file of its own date.
    void ExpectStampedWithin(const uint8_t* r, const std::string& fileName) const
    {
        const Stamp stamp = StampOf(r);
        EXPECT_LE(from, stamp) << ToText(stamp) << " before the run began at " << ToText(from);
        EXPECT_LE(stamp, to) << ToText(stamp) << " after the run ended at " << ToText(to);
        EXPECT_EQ(fileName, DayName(std::get<0>(stamp), std::get<1>(stamp), std::get<2>(stamp)));
    }
};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The one day file a run into a fresh folder wrote; fails the test when there is not exactly one.
std::string OnlyDayFile(const std::string& folder)
{
    const std::vector<std::string> names = FileNames(folder);
    // A run across midnight rightly writes two; the tests here run for seconds at most.
    EXPECT_EQ(names.size(), 1u) << "files in " << folder;
    return names.empty() ? "" : names.front();
}

// --- made-up records ---------------------------------------------------------------------------

struct Card {
    unsigned address, first, second;
    auto operator<=>(const Card&) const = default;
};

struct MadeUpCase {
    const char* name;
    std::vector<std::string> args;
    std::set<int> codes, nodes, doors, attendance;
    std::set<Card> cards;  // empty: any card
};

void PrintTo(const MadeUpCase& c, std::ostream* os)
{
    *os << c.name;
}

std::set<int> Span(int low, int high)
{
    std::set<int> values;
    for (int v = low; v <= high; ++v)
        values.insert(v);
    return values;
}

class SoyalSimMadeUpTest : public ::testing::TestWithParam<MadeUpCase> {};

// Every value of a small choice must turn up: inclusive range ends and every list entry count.
TEST_P(SoyalSimMadeUpTest, RecordsHoldPickedFieldsAndNothingElse)
{
    const MadeUpCase& c = GetParam();
    constexpr std::size_t kCount = 200;
    ScratchDir scratch;
    const std::string folder = scratch / "nested/701Server";  // missing, parents too
    RunWindow window;
    SimRun run(With({"--folder", folder, "--count", std::to_string(kCount), "--rate", "0", "--seed", "42"}, c.args));
    ASSERT_EQ(run.Finish(), 0) << run.err;
    window.Close();
    EXPECT_EQ(run.out, "") << "prints only with --verbose";

    const std::string name = OnlyDayFile(folder);
    const Bytes bytes = ReadFile(folder + "/" + name);
    ASSERT_EQ(bytes.size(), kCount * kRecord);

    std::set<int> codes, nodes, doors, attendance;
    std::set<Card> cards;
    for (std::size_t at = 0; at < bytes.size(); at += kRecord) {
        const uint8_t* r = bytes.data() + at;
        SCOPED_TRACE("record " + std::to_string(at / kRecord));
        EXPECT_EQ(r[0], 1);
        codes.insert(r[1]);
        nodes.insert(r[2]);
        doors.insert(r[19]);
        attendance.insert(r[13] >> 5);
        cards.insert(Card{Word(r, 11), Word(r, 17), Word(r, 21)});
        window.ExpectStampedWithin(r, name);
        for (std::size_t i = 0; i < kRecord; ++i)
            if (!kFieldBytes.count(i)) {
                EXPECT_EQ(r[i], 0) << "byte " << i;
            }
        EXPECT_EQ(r[13] & 0x1F, 0) << "bits 0-4 of byte 13";
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(doors, c.doors);
    EXPECT_EQ(attendance, c.attendance);
    if (!c.cards.empty()) {
        EXPECT_EQ(cards, c.cards);
    } else {
        EXPECT_GT(cards.size(), kCount / 2) << "cards are made up afresh for every record";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoyalSimMadeUpTest,
                         ::testing::Values(MadeUpCase{"Defaults", {}, {3, 11, 16}, Span(1, 4), {1, 2}, Span(0, 7), {}},
                                           MadeUpCase{"Chosen",
                                                      {"--nodes", "7-9", "--doors", "3", "--codes", "2,11,255",
                                                       "--attendance", "5-6", "--cards", "12:123,45678,0:65535,0"},
                                                      {2, 11, 255},
                                                      {7, 8, 9},
                                                      {3},
                                                      {5, 6},
                                                      {{12, 123, 45678}, {0, 65535, 0}}},
                                           // 0 and 255 at the ends of the byte, 7 at the top of the three bits.
                                           MadeUpCase{"ByteEnds",
                                                      {"--nodes", "0", "--doors", "255", "--codes", "0", "--attendance",
                                                       "7", "--cards", "65535:65535,65535"},
                                                      {0},
                                                      {0},
                                                      {255},
                                                      {7},
                                                      {{65535, 65535, 65535}}}),
                         [](const ::testing::TestParamInfo<MadeUpCase>& info) { return info.param.name; });

Bytes WithoutTimes(Bytes bytes)
{
    for (std::size_t at = 0; at < bytes.size(); at += kRecord)
        for (std::size_t i : kTimeBytes)
            bytes[at + i] = 0;
    return bytes;
}

TEST(SoyalSimTest, NumberedCardsCountTheRecordsOfARun)
{
    ScratchDir scratch;
    SimRun run({"--folder", scratch.Path(), "--count", "3", "--rate", "0", "--number-cards"});
    ASSERT_EQ(run.Finish(), 0) << run.err;
    const Bytes bytes = ReadFile(scratch / OnlyDayFile(scratch.Path()));
    ASSERT_EQ(bytes.size(), 3 * kRecord);
    for (uint16_t k = 1; k <= 3; ++k) {
        const uint8_t* r = bytes.data() + (k - 1) * kRecord;
        EXPECT_EQ(Word(r, 17), 0);
        EXPECT_EQ(Word(r, 21), k);
    }
}

TEST(SoyalSimTest, SeedRepeatsTheRecordsAndRunsAppend)
{
    ScratchDir scratch;
    const std::string same = scratch / "same";
    const std::string other = scratch / "other";
    const std::vector<std::string> args{"--count", "30", "--rate", "0"};
    for (const auto& [folder, seed] : {std::pair{same, "9"}, std::pair{same, "9"}, std::pair{other, "10"}}) {
        SimRun run(With({"--folder", folder, "--seed", seed}, args));
        ASSERT_EQ(run.Finish(), 0) << run.err;
    }
    const Bytes twice = WithoutTimes(ReadFile(same + "/" + OnlyDayFile(same)));
    ASSERT_EQ(twice.size(), 60 * kRecord) << "the second run appends to the first";
    const Bytes first(twice.begin(), twice.begin() + 30 * kRecord);
    EXPECT_EQ(first, Bytes(twice.begin() + 30 * kRecord, twice.end()));
    EXPECT_NE(first, WithoutTimes(ReadFile(other + "/" + OnlyDayFile(other))));
}

TEST(SoyalSimTest, WrittenRecordDecodesInTheReadersDayFile)
{
    ScratchDir scratch;
    SimRun run({"--folder", scratch.Path(), "--count", "1", "--rate", "0", "--codes", "11", "--nodes", "3", "--doors",
                "2", "--attendance", "1", "--cards", "12:123,45678"});
    ASSERT_EQ(run.Finish(), 0) << run.err;
    const std::string name = OnlyDayFile(scratch.Path());
    const Bytes bytes = ReadFile(scratch / name);
    ASSERT_EQ(bytes.size(), kRecord);

    MetadataRecord record;
    ASSERT_TRUE(DecodeRecord(bytes.data(), record));
    EXPECT_EQ(record.nDeviceId, 3);
    for (const char* line : {"Station Num: 3\n", "\n Normal Access\n", "\n Door number: 2\n",
                             "\n Attendance: off duty\n", "\n Card Address: 00012\n", "\n Card Id: 00123, 45678\n"})
        EXPECT_NE(record.strText.find(line), std::string::npos) << line << " missing in:\n" << record.strText;
    LocalTime date;
    date.year = 2000 + bytes[9];
    date.month = bytes[8];
    date.day = bytes[7];
    EXPECT_EQ(CAcSoyalConnector::DayFileName(scratch.Path(), date), scratch / name);
}

// --- replay ------------------------------------------------------------------------------------

// Three records as found in a real day file: bytes readers ignore are not 0, the middle record is
// one readers skip, and a partial record trails.
Bytes ReplaySource()
{
    SoyalFields fields;
    fields.time.year = 2011;
    fields.time.month = 5;
    fields.time.day = 3;
    fields.time.hour = 14;
    fields.time.minute = 22;
    fields.time.second = 7;
    SoyalRecord first = MakeSoyalRecord(fields);
    first[6] = 2;
    first[10] = 0x55;
    first[13] |= 0x1F;
    first[60] = 0xAA;
    first[99] = 0x01;
    fields.byte0 = 0;
    fields.code = 24;
    SoyalRecord skipped = MakeSoyalRecord(fields);
    skipped[40] = 0x77;
    fields.byte0 = 0x80;
    fields.node = 9;
    fields.time.second = 8;
    const SoyalRecord last = MakeSoyalRecord(fields);
    Bytes bytes;
    for (const SoyalRecord& r : {first, skipped, last})
        bytes.insert(bytes.end(), r.begin(), r.end());
    bytes.insert(bytes.end(), 40, 0x33);
    return bytes;
}

struct ReplayCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t records;
    bool keepTime;
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class SoyalSimReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(SoyalSimReplayTest, CopiesWholeRecordsRestampingOnlyEvents)
{
    const ReplayCase& c = GetParam();
    ScratchDir scratch;
    const Bytes source = ReplaySource();
    WriteFile(scratch / "old.msg", source);
    const std::string folder = scratch / "out";
    RunWindow window;
    SimRun run(With({"--folder", folder, "--replay", scratch / "old.msg", "--rate", "0"}, c.args));
    ASSERT_EQ(run.Finish(), 0) << run.err;
    window.Close();

    const std::string name = OnlyDayFile(folder);
    const Bytes written = ReadFile(folder + "/" + name);
    ASSERT_EQ(written.size(), c.records * kRecord);
    for (std::size_t n = 0; n < c.records; ++n) {
        SCOPED_TRACE("record " + std::to_string(n));
        const uint8_t* from = source.data() + n * kRecord;
        const uint8_t* to = written.data() + n * kRecord;
        const bool restamped = !c.keepTime && from[0] != 0;
        for (std::size_t i = 0; i < kRecord; ++i) {
            const bool timeByte = std::find(std::begin(kTimeBytes), std::end(kTimeBytes), i) != std::end(kTimeBytes);
            if (!(restamped && timeByte)) {
                EXPECT_EQ(to[i], from[i]) << "byte " << i;
            }
        }
        if (restamped)
            window.ExpectStampedWithin(to, name);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoyalSimReplayTest,
                         ::testing::Values(ReplayCase{"WholeFileOnce", {}, 3, false},
                                           ReplayCase{"KeepTime", {"--keep-time"}, 3, true},
                                           ReplayCase{"CountStopsEarly", {"--count", "2"}, 2, false},
                                           ReplayCase{"CountBeyondTheEnd", {"--count", "10"}, 3, false}),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

// Replaying the file being appended to must stop at the records it held when the run began.
TEST(SoyalSimTest, ReplayOfTheDayFileBeingWrittenEnds)
{
    ScratchDir scratch;
    SimRun made({"--folder", scratch.Path(), "--count", "5", "--rate", "0"});
    ASSERT_EQ(made.Finish(), 0) << made.err;
    const std::string day = scratch / OnlyDayFile(scratch.Path());
    const Bytes before = ReadFile(day);

    SimRun replay({"--folder", scratch.Path(), "--replay", day, "--keep-time", "--rate", "0"});
    ASSERT_EQ(replay.Finish(), 0) << replay.err;
    Bytes twice = before;
    twice.insert(twice.end(), before.begin(), before.end());
    EXPECT_EQ(ReadFile(day), twice);
}

// --- pace, output and stopping -----------------------------------------------------------------

TEST(SoyalSimTest, VerboseLinePerRecordAtTheRate)
{
    ScratchDir scratch;
    const Clock::time_point start = Clock::now();
    SimRun run({"--folder", scratch.Path(), "--count", "4", "--rate", "10", "--verbose", "--seed", "5"});
    ASSERT_EQ(run.Finish(), 0) << run.err;
    // Three gaps of 100 ms lie between four records; only the lower bound is certain.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    const std::string name = OnlyDayFile(scratch.Path());
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
    EXPECT_EQ(run.out.rfind(name + " ", 0), 0u) << run.out;
    EXPECT_NE(run.err.find("seed 5\n"), std::string::npos) << run.err;
}

class SoyalSimSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SoyalSimSignalTest, StopsCleanlyOnARecordBoundary)
{
    ScratchDir scratch;
    SimRun run({"--folder", scratch.Path(), "--rate", "200"});
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string day;
    while (day.empty() || std::filesystem::file_size(day) < 3 * kRecord) {
        ASSERT_GT(MillisecondsLeft(deadline), 0) << "no records appeared";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<std::string> names = FileNames(scratch.Path());
        day = names.empty() ? "" : scratch / names.front();
    }
    run.Signal(GetParam());
    EXPECT_EQ(run.Finish(), 0) << run.err;
    EXPECT_EQ(std::filesystem::file_size(day) % kRecord, 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SoyalSimSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(SoyalSimTest, HelpNamesEveryOption)
{
    SimRun run({"--help"});
    ASSERT_EQ(run.Finish(), 0) << run.err;
    for (const char* option :
         {"--folder", "--rate", "--count", "--nodes", "--doors", "--codes", "--cards", "--attendance", "--seed",
          "--number-cards", "--replay", "--keep-time", "--verbose", "--help"})
        EXPECT_NE(run.out.find(std::string("  ") + option + " "), std::string::npos) << option;
}

// --- refusals ----------------------------------------------------------------------------------

// What stands in the scratch folder before a refused run.
enum class Setup { kNothing, kPlainFile, kShortReplay, kPartialDayFile };

struct RefusalCase {
    const char* name;
    Setup setup;
    std::vector<std::string> args;  // "@" stands for the scratch folder
    int exitCode;
    const char* says;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class SoyalSimRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SoyalSimRefusalTest, ExitStatusMessageAndNothingWritten)
{
    const RefusalCase& c = GetParam();
    ScratchDir scratch;
    const LocalTime today = GetLocalTime();
    const std::string dayFile = scratch / ("out/" + DayName(today.year, today.month, today.day));
    switch (c.setup) {
    case Setup::kNothing:
        break;
    case Setup::kPlainFile:
        WriteFile(scratch / "plain", Bytes{1});
        break;
    case Setup::kShortReplay:
        WriteFile(scratch / "short.msg", Bytes(kRecord - 1, 1));
        break;
    case Setup::kPartialDayFile:
        std::filesystem::create_directory(scratch / "out");
        WriteFile(dayFile, Bytes(kRecord + kRecord / 2, 1));
        break;
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(arg[0] == '@' ? scratch.Path() + arg.substr(1) : arg);
    SimRun run(args);
    EXPECT_EQ(run.Finish(), c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.setup == Setup::kPartialDayFile) {
        EXPECT_EQ(ReadFile(dayFile).size(), kRecord + kRecord / 2) << "the day file was changed";
    } else {
        EXPECT_FALSE(std::filesystem::exists(scratch / "out")) << "the folder was created";
    }
}

const std::vector<std::string> kOut{"--folder", "@/out", "--count", "1"};

INSTANTIATE_TEST_SUITE_P(
    Rows, SoyalSimRefusalTest,
    ::testing::Values(
        RefusalCase{"NoFolder", Setup::kNothing, {"--count", "1"}, 2, "--folder is required"},
        RefusalCase{"UnknownOption", Setup::kNothing, With(kOut, {"--node", "1"}), 2, "unknown option '--node'"},
        RefusalCase{"MissingValue", Setup::kNothing, With(kOut, {"--rate"}), 2, "--rate needs a value"},
        RefusalCase{"NegativeRate", Setup::kNothing, With(kOut, {"--rate", "-1"}), 2, "--rate takes"},
        RefusalCase{"RateNotANumber", Setup::kNothing, With(kOut, {"--rate", "nan"}), 2, "--rate takes"},
        RefusalCase{"RateBelowTheLeast", Setup::kNothing, With(kOut, {"--rate", "0.0001"}), 2, "--rate takes"},
        RefusalCase{"ZeroCount", Setup::kNothing, {"--folder", "@/out", "--count", "0"}, 2, "--count takes"},
        RefusalCase{"ReversedRange", Setup::kNothing, With(kOut, {"--nodes", "5-2"}), 2, "--nodes takes"},
        RefusalCase{"NodePastAByte", Setup::kNothing, With(kOut, {"--nodes", "1-256"}), 2, "--nodes takes"},
        RefusalCase{"AttendancePastThreeBits", Setup::kNothing, With(kOut, {"--attendance", "0-8"}), 2,
                    "--attendance takes"},
        RefusalCase{"EmptyCodes", Setup::kNothing, With(kOut, {"--codes", ""}), 2, "--codes takes"},
        RefusalCase{"CodesTrailingComma", Setup::kNothing, With(kOut, {"--codes", "11,"}), 2, "--codes takes"},
        RefusalCase{"CardWithoutSecondIdPart", Setup::kNothing, With(kOut, {"--cards", "12:123"}), 2, "--cards takes"},
        RefusalCase{"CardPastSixteenBits", Setup::kNothing, With(kOut, {"--cards", "65536:1,2"}), 2, "--cards takes"},
        RefusalCase{"ReplayWithMadeUpField", Setup::kShortReplay,
                    With(kOut, {"--replay", "@/short.msg", "--codes", "11"}), 2,
                    "--codes does not combine with --replay"},
        RefusalCase{"NumberedAndListedCards", Setup::kNothing, With(kOut, {"--number-cards", "--cards", "1:2,3"}), 2,
                    "exclude each other"},
        RefusalCase{"KeepTimeWithoutReplay", Setup::kNothing, With(kOut, {"--keep-time"}), 2,
                    "--keep-time belongs to --replay"},
        RefusalCase{"FolderUnderAFile",
                    Setup::kPlainFile,
                    {"--folder", "@/plain/out", "--count", "1"},
                    3,
                    "cannot create the folder"},
        RefusalCase{"DayFileEndsInPartialRecord", Setup::kPartialDayFile, kOut, 3, "ends in a partial record"},
        RefusalCase{"ReplayMissing", Setup::kNothing, With(kOut, {"--replay", "@/none.msg"}), 4,
                    "cannot open the replay file"},
        RefusalCase{"ReplayWithoutAWholeRecord", Setup::kShortReplay, With(kOut, {"--replay", "@/short.msg"}), 4,
                    "holds no whole 100-byte record"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
