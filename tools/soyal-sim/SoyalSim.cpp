// soyal-sim: stands in for a Soyal 701 Server in demos and tests. It appends 100-byte event records
// to today's day file of a folder, made up at random or replayed from another day file.
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/CommandLine.h"
#include "app/OptionTable.h"
#include "platform/LocalTime.h"

namespace qv {
namespace {

// Writes a paced stream of 100-byte event records to day files until a count, the end of a replay
// file or a stop signal ends it. Run reads the options through a table of callbacks that fill one
// Options object, checks how they combine, then opens the replay file and prepares the folder. Its
// loop takes each record from MakeUpRecord or CReplayFile, stamps it, appends it, may print it,
// and sleeps until the next one is due. CStopSignals has to exist before that work starts, because
// it is what holds SIGINT and SIGTERM back until a sleep. Helpers report failure as a text, empty
// on success, which Run turns into an exit status.
constexpr const char* kProgram = "soyal-sim";
constexpr std::size_t kRecordSize = 100;
// Both bounds apply only to rates other than 0. They give an interval between 1000 seconds and 10
// microseconds, and they are repeated as plain text in the --rate help and refusal, so change them
// together.
constexpr double kMinRate = 0.001;
constexpr double kMaxRate = 100000;
// Long lists on a command line are a mistake rather than a wish; the bound keeps parsing cheap.
constexpr std::size_t kMaxListEntries = 10000;

// Scripts tell the outcomes apart by these; the --help text lists them and must stay in step.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitDayFile = 3,
    kExitReplayFile = 4,
    kExitOutput = 5,
};

// Where the options' help lines start in --help.
constexpr std::size_t kHelpColumn = 21;

constexpr const char* kHelpHead = R"(Usage: soyal-sim --folder DIR [options]

Stands in for a Soyal 701 Server: appends 100-byte event records to today's
day file DIR/YYYYMMDD.msg (local date), so that a reader following the folder
sees them appear. Every record is stamped with the local time at which it is
written; when the local date changes during a run, the next record goes to the
new day's file. DIR and its missing parents are created. Each record is added
with a single write of 100 bytes, and the file is closed again after it.

Options:
)";

// The byte positions listed here are written by MakeUpRecord and Stamp and read back by
// PrintRecord; a change of layout has to reach all of them.
constexpr const char* kHelpTail = R"(
A range may also be one number (--doors 1). --replay does not combine with
--nodes, --doors, --codes, --cards, --attendance or --seed; with --count it
stops after N records or at the end of FILE, whichever comes first.

Record bytes written: 0 = 1, 1 message code, 2 node, 3 second, 4 minute,
5 hour, 7 day, 8 month, 9 year - 2000, 11-12 card address, 13 attendance code
in bits 5-7, 17-18 and 21-22 the card id parts, 19 door; 16-bit values high
byte first; every other byte is 0.

Exit status:
  0  done: N records written, the replay file ended, or SIGINT/SIGTERM came
  2  bad command line
  3  the folder or a day file cannot be created or written; a day file that
     ends in a partial record (appending would shift every later record); a
     local year outside 2000-2255
  4  the replay file cannot be read or holds no whole record
  5  standard output cannot be written (--verbose)
)";

using Record = std::array<uint8_t, kRecordSize>;
using Clock = std::chrono::steady_clock;

// Both ends are included and low must not exceed high, because CPicker::In subtracts them
// unsigned. ParseRange refuses a reversed range.
struct Range {
    uint32_t low;
    uint32_t high;
};

// The address goes to bytes 11-12, idFirst to 17-18 and idSecond to 21-22, each high byte first.
struct Card {
    uint16_t address;
    uint16_t idFirst;
    uint16_t idSecond;
};

// The initial values are the defaults that the --help text states in words, so the two have to
// change together. The option callbacks overwrite the fields in place.
struct Options {
    std::string folder;
    double rate = 2;
    uint64_t count = 0;  // 0: until a stop signal
    Range nodes{1, 4};
    Range doors{1, 2};
    Range attendance{0, 7};
    // Must never be empty, since MakeUpRecord picks an index below its size. A successful
    // ParseCodes leaves at least one entry.
    std::vector<uint8_t> codes{11, 3, 16};
    std::vector<Card> cards;  // empty: made up for every record
    // A flag of its own is needed because 0 is a valid seed and cannot also mean that none was
    // given.
    bool seeded = false;
    uint64_t seed = 0;
    std::string replay;
    bool keepTime = false;
    bool verbose = false;
    bool numberCards = false;
};

// Digits with at most one point; strtod alone would also take "inf", "nan", hexadecimal and signs.
bool ParseRate(const std::string& text, double& rate)
{
    // The later checks would let a lone point through, as it contains no wrong character. Forms
    // such as ".5" and "5." are accepted.
    if (text.empty() || text.size() > 32 || text == ".")
        return false;
    bool point = false;
    for (char c : text) {
        if (c == '.' && !point)
            point = true;
        else if (c < '0' || c > '9')
            return false;
    }
    // The result is stored before its range is checked, so a refused text such as "0.0005" still
    // changes the caller's value. The caller must stop on false.
    rate = std::strtod(text.c_str(), nullptr);
    return rate == 0 || (rate >= kMinRate && rate <= kMaxRate);
}

// Accepts "A-B" or a single number, which becomes a range of one: "3" gives 3 to 3. Both ends may
// be at most max, and the caller's range is changed only on success.
bool ParseRange(const std::string& text, uint32_t max, Range& range)
{
    const std::size_t dash = text.find('-');
    uint64_t low = 0;
    uint64_t high = 0;
    if (dash == std::string::npos) {
        if (!ParseDecimal(text, max, low))
            return false;
        high = low;
    } else if (!ParseDecimal(text.substr(0, dash), max, low) || !ParseDecimal(text.substr(dash + 1), max, high)) {
        return false;
    }
    if (low > high)
        return false;
    range = Range{static_cast<uint32_t>(low), static_cast<uint32_t>(high)};
    return true;
}

// Keeps empty pieces: "11,,3" gives three parts and an empty text gives one, so the result is
// never empty. Splitting stops at one part more than kMaxListEntries, and callers take that extra
// part as the sign that the list is too long.
std::vector<std::string> SplitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos || parts.size() > kMaxListEntries)
            return parts;
        start = comma + 1;
    }
}

bool ParseCodes(const std::string& text, std::vector<uint8_t>& codes)
{
    // Clearing first makes a given list replace the defaults instead of adding to them. When a
    // later part is refused, the parts before it stay in the list, so the result counts only on
    // true.
    codes.clear();
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() > kMaxListEntries)
        return false;
    for (const std::string& part : parts) {
        uint64_t code = 0;
        if (!ParseDecimal(part, 255, code))
            return false;
        codes.push_back(static_cast<uint8_t>(code));
    }
    return true;
}

// "ADDR:HIGH,LOW[,ADDR:HIGH,LOW...]": the commas separate both the id parts and the cards, so the
// pieces are taken in pairs, the first of each pair holding the colon.
bool ParseCards(const std::string& text, std::vector<Card>& cards)
{
    cards.clear();
    // For "5:1,2,6:3,4" the pieces are "5:1", "2", "6:3" and "4", which make the cards 5:1,2 and
    // 6:3,4. An odd number of pieces means that an id part is missing. The limit counts pieces, so
    // at most 5000 cards fit.
    const std::vector<std::string> parts = SplitCommas(text);
    if (parts.size() % 2 != 0 || parts.size() > kMaxListEntries)
        return false;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        const std::size_t colon = parts[i].find(':');
        uint64_t address = 0;
        uint64_t first = 0;
        uint64_t second = 0;
        if (colon == std::string::npos || !ParseDecimal(parts[i].substr(0, colon), 0xFFFF, address) ||
            !ParseDecimal(parts[i].substr(colon + 1), 0xFFFF, first) || !ParseDecimal(parts[i + 1], 0xFFFF, second))
            return false;
        cards.push_back(
            Card{static_cast<uint16_t>(address), static_cast<uint16_t>(first), static_cast<uint16_t>(second)});
    }
    return true;
}

// The options, with what they say in --help. `help` is set by --help, which ends the reading;
// `madeUp` collects, in order, the options that shape made-up records.
void AddOptions(COptionTable& table, Options& options, bool& help, std::vector<std::string>& madeUp)
{
    // The callbacks registered here keep references to options, help and madeUp, so these must
    // outlive the parsing of the table.
    table.AddText({"--folder"}, "DIR", "folder of the day files (required)", options.folder, "--folder needs a value");
    table.AddValue({"--rate"}, "R",
                   "records per second, a fraction allowed (default 2);\n"
                   "0 writes as fast as possible, otherwise 0.001 to 100000",
                   [&options](const std::string& value) -> std::string {
                       if (!ParseRate(value, options.rate))
                           return "--rate takes 0 or records per second from 0.001 to 100000, not '" + value + "'";
                       return {};
                   });
    table.AddValue({"--count"}, "N",
                   "stop after N records (N >= 1); without it the run goes on\n"
                   "until SIGINT or SIGTERM, which end it after the record\n"
                   "being written, with status 0",
                   [&options](const std::string& value) -> std::string {
                       uint64_t number = 0;
                       if (!ParseDecimal(value, UINT64_MAX, number) || number == 0)
                           return "--count takes a number of records of at least 1, not '" + value + "'";
                       options.count = number;
                       return {};
                   });
    // The options of made-up records: each is noted, so that --replay can refuse the first.
    const auto addMadeUp = [&table, &madeUp](const char* name, const char* valueName, const char* help,
                                             std::function<bool(const std::string&)> parse, std::string refusal) {
        table.AddValue({name}, valueName, help,
                       [name, parse = std::move(parse), refusal = std::move(refusal),
                        &madeUp](const std::string& value) -> std::string {
                           // The name is noted before the value is parsed and once per use, so
                           // madeUp keeps command-line order and its front is the option
                           // CheckOptions names.
                           madeUp.push_back(name);
                           if (!parse(value))
                               return refusal + ", not '" + value + "'";
                           return {};
                       });
    };
    addMadeUp(
        "--nodes", "A-B",
        "node numbers (also the station number), picked uniformly\n"
        "from A to B inclusive, 0-255 (default 1-4)",
        [&options](const std::string& value) { return ParseRange(value, 255, options.nodes); },
        "--nodes takes a range A-B within 0-255");
    addMadeUp(
        "--doors", "A-B", "door numbers, 0-255 (default 1-2)",
        [&options](const std::string& value) { return ParseRange(value, 255, options.doors); },
        "--doors takes a range A-B within 0-255");
    addMadeUp(
        "--codes", "C,C,...",
        "message codes, each 0-255, picked uniformly from the list;\n"
        "a code listed twice comes twice as often\n"
        "(default 11,3,16: Normal Access, Invalid card, Egress)",
        [&options](const std::string& value) { return ParseCodes(value, options.codes); },
        "--codes takes message codes 0-255 separated by commas");
    addMadeUp(
        "--cards", "ADDR:HIGH,LOW[,ADDR:HIGH,LOW...]",
        "cards picked uniformly from this list: card address and\n"
        "the two card id parts, each 0-65535 (default: a random\n"
        "address and id for every record)",
        [&options](const std::string& value) { return ParseCards(value, options.cards); },
        "--cards takes ADDR:HIGH,LOW entries (each 0-65535) separated by commas");
    addMadeUp(
        "--attendance", "A-B", "attendance codes, 0-7 (default 0-7)",
        [&options](const std::string& value) { return ParseRange(value, 7, options.attendance); },
        "--attendance takes a range A-B within 0-7");
    addMadeUp(
        "--seed", "S",
        "seed of the random picks, 0-18446744073709551615; the same\n"
        "seed and options give the same records apart from their\n"
        "times (default: a fresh seed, shown by --verbose)",
        [&options](const std::string& value) {
            options.seeded = ParseDecimal(value, UINT64_MAX, options.seed);
            return options.seeded;
        },
        "--seed takes a number from 0 to 18446744073709551615");
    table.AddFlag({"--number-cards"},
                  "the k-th record written carries card id k (first part\n"
                  "k / 65536, second part k % 65536, from k = 1), so that\n"
                  "every record of a run can be told apart and its order\n"
                  "checked; the card address is still picked",
                  [&options, &madeUp] {
                      // A flag takes no value and cannot go through addMadeUp, so it notes its
                      // name by hand. Without this line --replay would accept it.
                      madeUp.push_back("--number-cards");
                      options.numberCards = true;
                  });
    table.AddText({"--replay"}, "FILE",
                  "append FILE's whole 100-byte records in order, once,\n"
                  "instead of made-up ones. Only the records FILE holds when\n"
                  "the run starts count, so FILE may be the day file being\n"
                  "written; a partial record at its end is left out. Records\n"
                  "whose byte 0 is 0 are copied unchanged; in the others the\n"
                  "time bytes (3-5, 7-9) are set to the time of writing",
                  options.replay, "--replay needs a file");
    table.AddFlag({"--keep-time"},
                  "with --replay: copy every record unchanged. A reader that\n"
                  "drops records older than its start will drop these",
                  [&options] { options.keepTime = true; });
    table.AddFlag({"--verbose"},
                  "print one line per record written to standard output;\n"
                  "for made-up records also the seed, to standard error",
                  [&options] { options.verbose = true; });
    table.AddFlag(
        {"--help", "-h"}, "show this text", [&help] { help = true; }, true);
}

// What the options ask for together. 0 when usable, else the exit code (the message is
// already written).
int CheckOptions(const Options& options, const std::vector<std::string>& madeUp)
{
    // These checks wait until all options are read, so the order of options on the command line
    // does not matter.
    if (options.folder.empty())
        return UsageError("--folder is required");
    if (!options.replay.empty() && !madeUp.empty())
        return UsageError(madeUp.front() + " does not combine with --replay");
    if (options.keepTime && options.replay.empty())
        return UsageError("--keep-time belongs to --replay");
    if (options.numberCards && !options.cards.empty())
        return UsageError("--number-cards and --cards exclude each other");
    return 0;
}

// Uniform picks from the fully defined 64-bit Mersenne Twister with plain rejection, so that a
// seed gives the same records whatever standard library built the program.
class CPicker {
public:
    explicit CPicker(uint64_t seed) : m_engine(seed) {}

    // The widths are taken in 64 bits, so even the full 32-bit range gives a bound of 2^32 and not
    // 0. For 1 to 4 the bound is 4, and Below's 0 to 3 becomes 1 to 4.
    uint32_t In(Range range) { return range.low + static_cast<uint32_t>(Below(uint64_t{range.high} - range.low + 1)); }
    uint64_t Below(uint64_t bound)
    {
        // The limit is a multiple of bound, so each remainder is equally likely among the values
        // below it. With bound 10, UINT64_MAX ends in 5 and the limit lies 5 below it; the six
        // values from the limit up are drawn again. Bound must be at least 1, since the remainder
        // by 0 is undefined. At least one engine value is used even when bound is 1.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        for (;;) {
            const uint64_t value = m_engine();
            if (value < limit)
                return value % bound;
        }
    }

private:
    std::mt19937_64 m_engine;
};

uint64_t FreshSeed()
{
    // splitmix64 of the clock and the process id: distinct per run without a source that can fail.
    uint64_t x = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(getpid()) << 32);
    // The unsigned arithmetic wraps by design. Each of these steps can be undone, so two different
    // inputs cannot end in the same seed.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the high byte first whatever the machine's own byte order: 0x1234 puts 0x12 at `at` and
// 0x34 after it. Both positions must lie inside the record.
void PutWord(Record& record, std::size_t at, uint16_t value)
{
    record[at] = static_cast<uint8_t>(value >> 8);
    record[at + 1] = static_cast<uint8_t>(value);
}

uint16_t GetWord(const Record& record, std::size_t at)
{
    return static_cast<uint16_t>(record[at] << 8 | record[at + 1]);
}

// Fills everything but the time bytes, which stay 0 until Stamp. The order of the picks is part of
// what a seed means: moving, adding or dropping one changes the records that an existing seed
// gives. Each pick has its own statement, which fixes that order.
Record MakeUpRecord(const Options& options, CPicker& picker)
{
    Record record{};
    record[0] = 1;
    record[1] = options.codes[picker.Below(options.codes.size())];
    record[2] = static_cast<uint8_t>(picker.In(options.nodes));
    record[19] = static_cast<uint8_t>(picker.In(options.doors));
    // The code takes the top three bits, so 7 is the largest that fits: 5 is stored as 160 and 7
    // as 224.
    record[13] = static_cast<uint8_t>(picker.In(options.attendance) << 5);
    Card card{};
    // Without a list three values are drawn for the card, with one just a single index, so giving
    // --cards also changes the picks of all later records for the same seed.
    if (options.cards.empty()) {
        card.address = static_cast<uint16_t>(picker.Below(0x10000));
        card.idFirst = static_cast<uint16_t>(picker.Below(0x10000));
        card.idSecond = static_cast<uint16_t>(picker.Below(0x10000));
    } else {
        card = options.cards[picker.Below(options.cards.size())];
    }
    PutWord(record, 11, card.address);
    PutWord(record, 17, card.idFirst);
    PutWord(record, 21, card.idSecond);
    return record;
}

// Touches only these six bytes, so a replayed record keeps the others, byte 6 included. The year
// byte holds 0 to 255, which is why Run refuses years outside 2000-2255 before calling this.
void Stamp(Record& record, const LocalTime& now)
{
    record[3] = static_cast<uint8_t>(now.second);
    record[4] = static_cast<uint8_t>(now.minute);
    record[5] = static_cast<uint8_t>(now.hour);
    record[7] = static_cast<uint8_t>(now.day);
    record[8] = static_cast<uint8_t>(now.month);
    record[9] = static_cast<uint8_t>(now.year - 2000);
}

// Adds the separator itself, so the folder is expected without a trailing one, as PrepareFolder
// returns it.
std::string DayFileName(const std::string& folder, const LocalTime& date)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%04d%02d%02d.msg", date.year, date.month, date.day);
    return folder + name;
}

// Appends one record; an empty text, or what went wrong.
std::string AppendRecord(const std::string& path, const Record& record)
{
    // The file is opened anew for each record, so one that was removed or renamed during the run
    // is simply created again. O_APPEND places the write at the current end of the file.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot open " + path + " for appending: " + std::strerror(errno);
    std::string error;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = "cannot examine " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        // The size test below and the truncation after a short write make sense only for a regular
        // file, so anything else is refused first.
        error = path + " is not a regular file";
    } else if (info.st_size % static_cast<off_t>(kRecordSize) != 0) {
        error = path + " ends in a partial record (" + std::to_string(info.st_size % kRecordSize) +
                " bytes past the last whole one); appending would shift every later record";
    } else {
        ssize_t written = -1;
        do {
            // A write that fails with EINTR has stored nothing, so repeating it cannot double a
            // record. A short write is not continued but handled below as an error.
            written = write(fd, record.data(), record.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(record.size())) {
            error = "cannot append to " + path + ": " +
                    (written < 0 ? std::strerror(errno) : std::string("only part of the record was written"));
            // A torn record would shift every record after it for readers; take it back.
            if (written > 0 && ftruncate(fd, info.st_size) != 0)
                error += "; the partial record could not be removed";
        }
    }
    // The descriptor is closed on each path after a successful open. A close failure is reported
    // only when there is no earlier error, which would be nearer to the cause.
    if (close(fd) != 0 && error.empty())
        error = "cannot close " + path + ": " + std::strerror(errno);
    return error;
}

// The day files' folder without trailing separators ("/" stays), created when missing.
std::string PrepareFolder(std::string folder, std::string& error)
{
    // Stopping at one character keeps the root folder from turning into an empty path; "data//"
    // becomes "data".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        error = "cannot create the folder " + folder + ": " + code.message();
    } else if (!std::filesystem::is_directory(folder, code)) {
        error = folder + " is not a folder";
    }
    // The folder is returned on failure too, so the caller has to test error before using it.
    return folder;
}

// The records of a day file as it stands when opened; later growth is not replayed.
class CReplayFile {
public:
    ~CReplayFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    std::string Open(const std::string& path)
    {
        m_path = path;
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return "cannot open the replay file " + path + ": " + std::strerror(errno);
        struct stat info {};
        if (fstat(m_fd, &info) != 0)
            return "cannot examine the replay file " + path + ": " + std::strerror(errno);
        if (!S_ISREG(info.st_mode))
            return "the replay file " + path + " is not a regular file";
        // The division drops a partial record at the end: 250 bytes count as 2 records. Fixing the
        // number here also lets the replay of a file that this run is appending to come to an end.
        m_nRecords = static_cast<uint64_t>(info.st_size) / kRecordSize;
        if (m_nRecords == 0)
            return "the replay file " + path + " holds no whole 100-byte record";
        return "";
    }

    uint64_t Records() const { return m_nRecords; }

    // Index counts from 0 and must be below Records(). The record is complete only when the
    // returned text is empty; after an error it may be partly filled.
    std::string Read(uint64_t index, Record& record)
    {
        std::size_t got = 0;
        while (got < record.size()) {
            // Each read names its own offset, so a short one continues where it stopped: record 3
            // with 40 bytes already read goes on at byte 340.
            const ssize_t n =
                pread(m_fd, record.data() + got, record.size() - got, static_cast<off_t>(index * kRecordSize + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return "cannot read the replay file " + m_path + ": " + std::strerror(errno);
            // Open counted this record as whole, so reaching the end of the file here means that
            // it has shrunk since.
            if (n == 0)
                return "the replay file " + m_path + " became shorter while it was replayed";
            got += static_cast<std::size_t>(n);
        }
        return "";
    }

private:
    std::string m_path;
    int m_fd = -1;
    uint64_t m_nRecords = 0;
};

// The stop signals are blocked for the whole run and taken only here, so a signal can neither cut
// a record short nor slip in between a test and a sleep.
class CStopSignals {
public:
    CStopSignals()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        // A signal that arrives while blocked stays pending until SleepUntil takes it. One that
        // comes during the setup therefore ends the run only after the first record.
        sigprocmask(SIG_BLOCK, &m_set, nullptr);
    }

    // Sleeps until `deadline`; false when a stop signal came first (or was already waiting).
    bool SleepUntil(Clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            // The wait stays zero when the deadline has passed, and sigtimedwait then only looks
            // for a pending signal. That keeps a run at rate 0 stoppable. Otherwise 1.5 seconds
            // left becomes 1 second and 500000000 nanoseconds.
            timespec wait{};
            if (left > 0) {
                wait.tv_sec = static_cast<time_t>(left / 1000000000);
                wait.tv_nsec = static_cast<long>(left % 1000000000);
            }
            if (sigtimedwait(&m_set, nullptr, &wait) > 0)
                return false;
            // An interrupted wait, or one that ended slightly early, goes round again with the
            // remaining time worked out afresh.
            if (errno != EINTR && Clock::now() >= deadline)
                return true;
        }
    }

private:
    sigset_t m_set;
};

bool PrintRecord(const std::string& path, const Record& r)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    int printed = 0;
    // Such a record can come only from a replay, since made-up ones have 1 in byte 0. Its other
    // bytes are not shown as fields.
    if (r[0] == 0) {
        printed = std::printf("%s record with byte 0 = 0 (readers skip it)\n", name.c_str());
    } else {
        printed = std::printf("%s %04d/%02d/%02d %02d:%02d:%02d code %u node %u door %u card %05u %05u,%05u "
                              "attendance %u\n",
                              name.c_str(), 2000 + r[9], r[8], r[7], r[5], r[4], r[3], r[1], r[2], r[19],
                              GetWord(r, 11), GetWord(r, 17), GetWord(r, 21), static_cast<unsigned>(r[13] >> 5));
    }
    // Flushing after each line lets a reader follow the run live and ties an output failure to the
    // record it belongs to, instead of leaving it in the buffer.
    return printed > 0 && std::fflush(stdout) == 0;
}

int Run(int argc, char** argv)
{
    // A closed reader of standard output must show as a failed write with its own exit status.
    std::signal(SIGPIPE, SIG_IGN);
    CStopSignals stop;
    SetProgramName(kProgram);
    Options options;
    bool help = false;
    std::vector<std::string> madeUp;
    COptionTable table(kHelpColumn);
    AddOptions(table, options, help, madeUp);
    if (!table.Parse(argc, argv))
        return kExitUsage;
    // Help is answered before CheckOptions, so it works without --folder.
    if (help) {
        std::fputs((kHelpHead + table.Help() + kHelpTail).c_str(), stdout);
        return kExitOk;
    }
    if (const int code = CheckOptions(options, madeUp); code != 0)
        return code;

    // The replay file is opened before the folder is prepared, so an unusable one ends the run
    // before any folder is created.
    CReplayFile replay;
    if (!options.replay.empty()) {
        if (const std::string error = replay.Open(options.replay); !error.empty())
            return Fail(kExitReplayFile, error);
    }
    std::string error;
    const std::string folder = PrepareFolder(options.folder, error);
    if (!error.empty())
        return Fail(kExitDayFile, error);

    if (!options.seeded)
        options.seed = FreshSeed();
    // Shown so that a run with a fresh seed can be repeated with --seed. It goes to standard error
    // to keep standard output to one line per record.
    if (options.verbose && options.replay.empty())
        std::fprintf(stderr, "seed %llu\n", static_cast<unsigned long long>(options.seed));
    CPicker picker(options.seed);

    // Rate 2 gives 500 milliseconds. Rate 0 is handled apart, as it has no reciprocal, and gives
    // no pause at all.
    const auto interval =
        options.rate > 0
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate))
            : Clock::duration::zero();
    Clock::time_point next = Clock::now();
    // The count of records written is also the index of the next record to replay.
    for (uint64_t written = 0;;) {
        Record record{};
        if (options.replay.empty()) {
            record = MakeUpRecord(options, picker);
            // The made-up id is replaced only after all picks are done, so the other fields match
            // a run with the same seed without this option. Record 70000 carries 1 and 4464, as
            // 65536 + 4464 = 70000. The two parts hold 32 bits, so the ids start over after 2^32
            // records.
            if (options.numberCards) {
                PutWord(record, 17, static_cast<uint16_t>((written + 1) >> 16));
                PutWord(record, 21, static_cast<uint16_t>(written + 1));
            }
        } else if (const std::string readError = replay.Read(written, record); !readError.empty()) {
            return Fail(kExitReplayFile, readError);
        }
        // One reading of the clock stamps the record and names its file, so both agree at midnight.
        const LocalTime now = GetLocalTime();
        if (now.year < 2000 || now.year > 2255)
            return Fail(kExitDayFile, "the local year " + std::to_string(now.year) + " cannot be stored in a record");
        // Made-up records are always stamped, as their time bytes are still 0. Replayed ones keep
        // their times under --keep-time or when byte 0 is 0.
        if (options.replay.empty() || (!options.keepTime && record[0] != 0))
            Stamp(record, now);
        const std::string path = DayFileName(folder, now);
        if (const std::string appendError = AppendRecord(path, record); !appendError.empty())
            return Fail(kExitDayFile, appendError);
        // Printing follows the append, so a line appears only for a record that is in the file. If
        // printing fails, that record stays there.
        if (options.verbose && !PrintRecord(path, record))
            return Fail(kExitOutput, std::string("cannot write to standard output: ") + std::strerror(errno));

        ++written;
        // Tested before the sleep, so the run ends right after its last record. In a replay the
        // smaller of the count and the number of records decides.
        if ((options.count != 0 && written >= options.count) ||
            (!options.replay.empty() && written >= replay.Records()))
            return kExitOk;
        // Counting from the previous due time, not from now, keeps small delays from adding up. At
        // 2 per second, a record due at 0.5 s and written at 0.7 s is still followed by one due at
        // 1.0 s.
        next += interval;
        // After a stall (a suspended machine, a slow disk) the pace starts afresh instead of
        // catching up in a burst.
        if (next + interval < Clock::now())
            next = Clock::now();
        if (!stop.SleepUntil(next))
            return kExitOk;
    }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::Run(argc, argv);
}
