// ccure-sim: stands in for a CCure800 host in demos and tests. It loads a scenario (operators,
// doors, inputs, events, persons and a timeline; format in docs/ccure-sim.md) and answers the
// stand-in client library over TCP: the hello, the operator list, password checks, object
// reports, the journal and person questions.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/CommandLine.h"
#include "app/OptionTable.h"
#include "sources/ccure/TycoProtocol.h"
#include "sources/ccure/net/NetWire.h"

namespace qv {
namespace {

using net::WireLine;

constexpr const char* kProgram = "ccure-sim";

// These numbers are repeated as text in kHelpTail, so a change here has to be made there too.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitScenario = 3,
};

// Where the options' help lines start in --help.
constexpr std::size_t kHelpColumn = 20;

// Ends at the "Options:" heading because RunSim prints the option table's own text right after it,
// and kHelpTail after that.
constexpr const char* kHelpHead = R"(Usage: ccure-sim --scenario FILE [--port N] [--check]

Stands in for a CCure800 host: it loads a scenario file and answers the
Quorvelline CCure stand-in library (the bridge built with QUORVELLINE_SOURCE=
ccure) over TCP on the loopback address: the hello, the operator list, password
checks, door, input and event reports, the journal timeline and person
questions. One client is served at a time; a new one replaces the old.

The scenario format is described in docs/ccure-sim.md. Once listening it writes
"listening on port N" to standard output, then one line per request it served.
It runs until SIGINT or SIGTERM.

Options:
)";

constexpr const char* kHelpTail = R"(
Exit status:
  0  stopped by SIGINT or SIGTERM; --check found no error; --help
  1  the port cannot be opened, or standard output failed
  2  bad command line
  3  the scenario cannot be read or has an error
)";

// The parser refuses an id of 0. Here newId 0 means the operator keeps its id; otherwise Check
// accepts either number for this user.
struct Operator {
    uint32_t id = 0;
    std::string user;
    std::string password;
    uint32_t newId = 0;
};
// Holds the current state, not just the declared one: timeline steps overwrite `state`, which the
// parser keeps within 0 to 255.
struct Door {
    uint32_t id = 0;
    std::string name;
    uint32_t state = 0;
};
struct Input {
    uint32_t id = 0;
    std::string name;
    uint32_t state = 0;
    int32_t type = 0;
};
// `active` is a number from 0 to 255 rather than a bool, and it is sent to the client as given.
// Timeline steps change only this field; the name, priority and messages stay as declared.
struct Event {
    uint32_t id = 0;
    std::string name;
    uint32_t active = 0;
    int32_t priority = 0;
    std::string activeMessage, inactiveMessage, description;
};
struct Person {
    int32_t id = 0;
    std::string name;
    // A delay of 0 still goes through the queue of due items, but is sent in the same pass of the
    // loop.
    std::optional<uint32_t> delayMs;  // none: never answered
};
// One timeline entry, with its values kept as text. CheckStep has verified their count and number
// format before the step is stored, and RunDue relies on that when it indexes and converts them
// without further checks.
struct Step {
    uint32_t atMs = 0;
    std::string kind;  // journal, event, door, input
    std::vector<std::string> fields;
};
// The defaults make an empty file a valid scenario: the hello is accepted, every list is empty and
// nothing is played. The maps are keyed by id, so declaring an id again replaces the earlier entry
// and reports go out in ascending id order. Operators are a vector instead and keep the file's
// order.
struct Scenario {
    std::optional<int32_t> helloCode = net::kNetHelloAccepted;  // none: never answered
    std::vector<Operator> operators;
    std::map<uint32_t, Door> doors;
    std::map<uint32_t, Input> inputs;
    std::map<uint32_t, Event> events;
    std::map<int32_t, Person> persons;
    std::vector<Step> timeline;
    uint32_t repeatMs = 0;  // 0: the timeline plays once
};

// Strips spaces and tabs only. Text made of nothing else gives an empty string, which needs its
// own return because there is no first character to cut from.
std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Returns at least one field, so callers may read f[0] without a check: empty text gives one empty
// field. A trailing bar adds an empty field, so "1 | Ann |" becomes "1", "Ann" and "", which is
// how an operator with an empty password is written. There is no escape, so a value cannot contain
// a bar.
std::vector<std::string> SplitBars(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        fields.push_back(Trim(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

// Turns scenario lines into entries of the Scenario it was given, one call per line and in file
// order. The order matters because a timeline step may only name objects that earlier lines
// declared. After an error the scenario holds whatever was read before it, so the caller should
// not play it.
class ScenarioParser {
public:
    // Keeps a reference, so the scenario must outlive the parser.
    explicit ScenarioParser(Scenario& scenario) : m_scenario(scenario) {}

    // Empty on success, else the message for this line.
    std::string ParseLine(const std::string& raw)
    {
        std::string line = raw;
        // getline removes only the line feed. The carriage return of a CRLF file has to go before
        // the next check, which would reject it as a control character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Runs before comments are recognised, so it applies to them as well. The cast keeps bytes
        // of 0x80 and above, as in UTF-8 names, from counting as negative and so as below 0x20
        // where char is signed.
        for (const char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return "control characters are not allowed";
        }
        line = Trim(line);
        // A '#' starts a comment only as the first visible character; further along it is part of
        // a value.
        if (line.empty() || line[0] == '#')
            return {};
        // Word also removes the keyword from `line`, leaving just the values for SplitBars.
        std::string keyword = Word(line);
        // Handled before the general split because the time and kind are separated by blanks, not
        // bars. "at 1500 door 3 | 1" gives atMs 1500, kind "door" and the fields "3" and "1".
        if (keyword == "at") {
            Step step;
            const std::string when = Word(line);
            if (!ParseUnsigned(when, step.atMs))
                return "'at' needs a time in milliseconds, not '" + when + "'";
            step.kind = Word(line);
            step.fields = SplitBars(line);
            if (const std::string error = CheckStep(step); !error.empty())
                return error;
            m_scenario.timeline.push_back(std::move(step));
            return {};
        }
        const std::vector<std::string> f = SplitBars(line);
        if (keyword == "repeat") {
            // Zero is refused because repeatMs 0 already stands for a timeline that plays once.
            if (f.size() != 1 || !ParseUnsigned(f[0], m_scenario.repeatMs) || m_scenario.repeatMs == 0)
                return "repeat takes the timeline's period in milliseconds, above 0";
            return {};
        }
        if (keyword == "hello") {
            if (f.size() != 1)
                return "hello takes one value: a code or 'never'";
            // Clearing the optional makes Host log the hello without replying, so a client's
            // handling of a silent host can be tried out.
            if (f[0] == "never") {
                m_scenario.helloCode.reset();
                return {};
            }
            int32_t code = 0;
            if (!net::ParseWireInt(f[0], code))
                return "hello code must be a number or 'never', not '" + f[0] + "'";
            m_scenario.helloCode = code;
            return {};
        }
        if (keyword == "operator") {
            Operator op;
            if (f.size() < 3 || f.size() > 4)
                return "operator takes ID | USER NAME | PASSWORD [| NEW ID]";
            // Id 0 is reserved: Check starts from 0 and relies on no operator having it.
            if (!ParseUnsigned(f[0], op.id) || op.id == 0)
                return "operator id must be a number above 0, not '" + f[0] + "'";
            if (f[1].empty())
                return "operator user name is empty";
            op.user = f[1];
            op.password = f[2];
            if (f.size() == 4 && !ParseUnsigned(f[3], op.newId))
                return "operator new id must be a number, not '" + f[3] + "'";
            // Appended without looking for duplicates. If two lines share an id and user name,
            // Check uses the first.
            m_scenario.operators.push_back(op);
            return {};
        }
        if (keyword == "door") {
            Door door;
            if (f.size() != 3)
                return "door takes ID | NAME | STATE";
            if (!ParseUnsigned(f[0], door.id) || !ParseByte(f[2], door.state))
                return "door id must be a number and its state 0 to 255";
            door.name = f[1];
            m_scenario.doors[door.id] = door;
            return {};
        }
        if (keyword == "input") {
            Input input;
            if (f.size() != 4)
                return "input takes ID | NAME | STATE | TYPE";
            if (!ParseUnsigned(f[0], input.id) || !ParseByte(f[2], input.state) || !net::ParseWireInt(f[3], input.type))
                return "input id and type must be numbers and its state 0 to 255";
            input.name = f[1];
            m_scenario.inputs[input.id] = input;
            return {};
        }
        if (keyword == "event") {
            Event event;
            if (f.size() != 7)
                return "event takes ID | NAME | ACTIVE | PRIORITY | ACTIVE MESSAGE | INACTIVE MESSAGE | DESCRIPTION";
            if (!ParseUnsigned(f[0], event.id) || !ParseByte(f[2], event.active) ||
                !net::ParseWireInt(f[3], event.priority))
                return "event id and priority must be numbers and its active flag 0 to 255";
            event.name = f[1];
            event.activeMessage = f[4];
            event.inactiveMessage = f[5];
            event.description = f[6];
            m_scenario.events[event.id] = event;
            return {};
        }
        if (keyword == "person") {
            Person person;
            if (f.size() < 2 || f.size() > 3)
                return "person takes ID | NAME [| DELAY IN MS or never]";
            if (!net::ParseWireInt(f[0], person.id))
                return "person id must be a number, not '" + f[0] + "'";
            person.name = f[1];
            // Has to be set here, as the field's own default is empty and would mean "never". A
            // person line without a third value is thus answered at once.
            person.delayMs = 0;
            if (f.size() == 3) {
                uint32_t delay = 0;
                if (f[2] == "never")
                    person.delayMs.reset();
                else if (ParseUnsigned(f[2], delay))
                    person.delayMs = delay;
                else
                    return "person delay must be milliseconds or 'never', not '" + f[2] + "'";
            }
            m_scenario.persons[person.id] = person;
            return {};
        }
        return "unknown keyword '" + keyword + "'";
    }

private:
    // Takes the next blank-separated word off the front of `line` and returns it. The remainder
    // keeps its leading blanks, which the next Word or SplitBars call trims. When no words are
    // left, both the result and `line` are empty.
    static std::string Word(std::string& line)
    {
        line = Trim(line);
        const std::size_t end = line.find_first_of(" \t");
        std::string word = line.substr(0, end);
        line = end == std::string::npos ? std::string() : line.substr(end);
        return word;
    }
    static bool ParseUnsigned(const std::string& text, uint32_t& value) { return net::ParseWireUInt(text, value); }
    // `value` may already hold a number above 255 when this returns false, so callers must not use
    // it after a failure.
    static bool ParseByte(const std::string& text, uint32_t& value)
    {
        return net::ParseWireUInt(text, value) && value <= 255;
    }

    // Proves what RunDue takes for granted: the kind is one of four, the field count fits it, the
    // numbers parse and the object exists. Without this, stoul could throw during play, or the map
    // lookup by [] would quietly create a nameless object. `u` and `i` are scratch; only whether
    // the parse succeeds matters.
    std::string CheckStep(const Step& step) const
    {
        const auto& f = step.fields;
        uint32_t u = 0;
        int32_t i = 0;
        if (step.kind == "journal") {
            if (f.size() != 5)
                return "journal takes CLASS | PERSON | OBJECT | CARD | TEXT";
            if (!ParseByte(f[0], u) || !net::ParseWireInt(f[1], i) || !net::ParseWireInt(f[2], i) ||
                !net::ParseWireInt(f[3], i))
                return "journal class must be 0 to 255, person, object and card numbers";
            return {};
        }
        if (step.kind == "event" || step.kind == "door" || step.kind == "input") {
            if (f.size() != 2 || !ParseUnsigned(f[0], u) || !ParseByte(f[1], u))
                return step.kind + " change takes ID | " + (step.kind == "event" ? "ACTIVE" : "STATE") + " (0 to 255)";
            // Converted again because `u` now holds the state, not the id.
            const uint32_t id = static_cast<uint32_t>(std::stoul(f[0]));
            const bool known = step.kind == "event"  ? m_scenario.events.count(id) != 0
                               : step.kind == "door" ? m_scenario.doors.count(id) != 0
                                                     : m_scenario.inputs.count(id) != 0;
            if (!known)
                return step.kind + " " + f[0] + " is not declared above";
            return {};
        }
        return "unknown timeline entry '" + step.kind + "' (journal, event, door or input)";
    }

    Scenario& m_scenario;
};

// Loads the file; false with `error` ("FILE:LINE: message") on the first bad line.
bool LoadScenario(const std::string& path, Scenario& scenario, std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    ScenarioParser parser(scenario);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Measured before the line is parsed, so a trailing carriage return and any blanks count
        // towards the limit.
        if (line.size() > net::kMaxWireLine) {
            error = path + ":" + std::to_string(number) + ": line longer than " + std::to_string(net::kMaxWireLine);
            return false;
        }
        if (const std::string message = parser.ParseLine(line); !message.empty()) {
            error = path + ":" + std::to_string(number) + ": " + message;
            return false;
        }
    }
    return true;
}

// volatile sig_atomic_t is the type a signal handler may portably write. The handler does nothing
// but set it, and Host::Run looks at it once per pass.
volatile sig_atomic_t g_stop = 0;
void OnStop(int)
{
    g_stop = 1;
}

using Clock = std::chrono::steady_clock;

// Serves one client on one thread. Requests read by Receive reach Handle, which appends replies to
// m_out or puts delayed ones in m_due; RunDue moves due items to m_out and flushes it. Nothing
// else writes to the socket but Flush. Queues belong to the connection and are cleared by Drop,
// while m_scenario belongs to the run: a door opened by the timeline still has that state when the
// next client subscribes.
class Host {
public:
    explicit Host(Scenario scenario) : m_scenario(std::move(scenario)) {}

    // Each pass waits, accepts, writes, reads, then plays what is due. RunDue comes last so that
    // replies made in this pass go out without another wait. The listener stays open on return;
    // the caller closes it.
    int Run(int listener)
    {
        while (!g_stop) {
            std::vector<pollfd> entries{{listener, POLLIN, 0}};
            // POLLOUT is requested only while output is waiting. An idle socket is nearly always
            // writable, so asking for it regardless would make poll return at once and the loop
            // spin.
            if (m_client >= 0)
                entries.push_back({m_client, static_cast<short>(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0});
            // The 200 ms cap bounds how long a stop can go unnoticed if the signal arrives after
            // the g_stop test but before poll starts waiting.
            int timeout = 200;
            if (!m_due.empty()) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(m_due.begin()->first - Clock::now());
                // An overdue item gives a negative wait, which is raised to 0: poll treats a
                // negative timeout as "wait forever". An item due in 50 ms gives 50, one due in
                // 3000 ms gives 200 and the loop simply comes round again.
                timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), 200)));
            }
            const int ready = poll(entries.data(), entries.size(), timeout);
            // An interrupted poll is not an error; the pass goes on and the loop condition then
            // sees g_stop.
            if (ready < 0 && errno != EINTR)
                return Fail(kExitFailed, "cannot wait: " + std::string(std::strerror(errno)));
            if (ready > 0 && (entries[0].revents & POLLIN))
                Accept(listener);
            // Accept may just have replaced the client, and entries[1] would then describe the
            // closed socket. The comparison is reliable because Accept obtains the new descriptor
            // before closing the old one, so the two numbers differ.
            if (ready > 0 && entries.size() > 1 && m_client == entries[1].fd) {
                if (entries[1].revents & POLLOUT)
                    Flush();
                // Flush may have dropped the client, hence the second test. Hang-ups and errors go
                // to Receive as well, because recv is what reports them and leads to Drop.
                if (m_client >= 0 && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)))
                    Receive();
            }
            RunDue();
            // Flushed every pass so that a script reading the log through a pipe sees each line
            // promptly, and a closed output ends the run.
            if (std::fflush(stdout) != 0)
                return kExitFailed;
        }
        return kExitOk;
    }

private:
    void Say(const std::string& text) { std::printf("%s\n", text.c_str()); }

    void Accept(int listener)
    {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The newcomer wins. Drop must come before m_client is assigned, or it would close the new
        // socket.
        Drop();
        m_client = fd;
        Say("client connected");
    }
    // Resets everything tied to the connection, and may be called with no client. Clearing m_due
    // stops the old timeline and its pending person answers from reaching the next client; the
    // fresh splitter keeps a half-received line from being joined to the next client's first
    // bytes.
    void Drop()
    {
        if (m_client >= 0)
            close(m_client);
        m_client = -1;
        m_out.clear();
        m_due.clear();
        m_splitter = net::CWireLineSplitter();
    }
    // Only queues the line. RunDue flushes at the end of the pass, so a long object list leaves in
    // as few sends as the socket allows.
    void Send(const std::vector<std::string>& fields) { m_out += WireLine(fields); }
    // Sends what the socket takes now and keeps the rest in order for the next POLLOUT. With 5000
    // bytes queued and 3000 taken, the last 2000 stay. A full socket buffer or an interruption
    // changes nothing; other errors drop the client.
    void Flush()
    {
        const ssize_t sent = send(m_client, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            m_out.erase(0, static_cast<std::size_t>(sent));
        else if (sent < 0 && errno != EAGAIN && errno != EINTR)
            Drop();
    }
    // Reads at most one buffer per pass. Anything beyond it stays in the socket and makes the next
    // poll return at once, so due items get their turn in between. A result of 0 means the client
    // closed its end.
    void Receive()
    {
        char buffer[4096];
        const ssize_t got = recv(m_client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Say("client left");
            Drop();
            return;
        }
        if (got < 0)
            return;
        m_splitter.Feed(buffer, static_cast<std::size_t>(got));
        std::string line;
        while (m_client >= 0 && m_splitter.Next(line))
            Handle(line);
    }

    // Dispatches on the first field and the exact field count. A request that fits no branch is
    // ignored without a reply or a log line.
    void Handle(const std::string& line)
    {
        std::vector<std::string> f;
        if (!net::SplitWireFields(line, f))
            return;
        if (f[0] == "HELLO") {
            if (m_scenario.helloCode) {
                Send({"HELLO", std::to_string(*m_scenario.helloCode)});
                Say("hello answered " + std::to_string(*m_scenario.helloCode));
            } else {
                Say("hello left unanswered");
            }
        } else if (f[0] == "SUBSCRIBE" && f.size() == 2) {
            Subscribe(f[1]);
        } else if (f[0] == "CHECK" && f.size() == 5) {
            Check(f[1], f[2], f[3]);
        } else if (f[0] == "ASKPERSON" && f.size() == 2) {
            int32_t id = 0;
            // A malformed id and an unknown one both end up as end(), so they share the unanswered
            // path with "never".
            const auto person = net::ParseWireInt(f[1], id) ? m_scenario.persons.find(id) : m_scenario.persons.end();
            if (person == m_scenario.persons.end() || !person->second.delayMs) {
                Say("person " + f[1] + " not answered");
                return;
            }
            const Person& p = person->second;
            // Answers are queued by due time, so they can overtake each other: a person with a 500
            // ms delay asked first is answered after one with 0 asked next. The line is built now
            // and carries the name's length in bytes ahead of the name.
            m_due.emplace(Clock::now() + std::chrono::milliseconds(*p.delayMs),
                          WireLine({"PERSON", std::to_string(p.id), std::to_string(p.name.size()), p.name}));
            Say("person " + f[1] + " asked");
        } else if (f[0] == "LOGOUT" && f.size() == 3) {
            Say("logout " + f[1] + " " + f[2]);
        }
    }

    void Subscribe(const std::string& what)
    {
        if (what == "USERS") {
            for (const Operator& op : m_scenario.operators)
                Send({"USER", std::to_string(op.id), op.user});
            // The closing entry is sent even when there are no operators. The other lists have no
            // such end mark.
            Send({"USER", std::to_string(net::kNetOperatorListEnd), ""});
        } else if (what == "DOORS") {
            for (const auto& [id, door] : m_scenario.doors)
                SendDoor(door);
        } else if (what == "INPUTS") {
            for (const auto& [id, input] : m_scenario.inputs)
                SendInput(input);
        } else if (what == "EVENTS") {
            for (const auto& [id, event] : m_scenario.events)
                SendEvent(event);
        } else if (what == "OUTPUTS") {
            // The client's last registration after a log-in: the timeline starts.
            StartTimeline();
        }
    }

    // Queues every step at once, timed from this moment: with atMs 500 a step is due half a second
    // after the call. A multimap keeps equal times in insertion order, so steps with the same time
    // play in file order.
    void StartTimeline()
    {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < m_scenario.timeline.size(); ++i)
            m_due.emplace(now + std::chrono::milliseconds(m_scenario.timeline[i].atMs), "@" + std::to_string(i));
        // Queued last, so it follows steps due at the same moment. Steps later than the period are
        // not cut off: with repeat 1000 and a step at 1500, the second round starts at 1000 and
        // the first round's step still plays at 1500.
        if (m_scenario.repeatMs != 0)
            m_due.emplace(now + std::chrono::milliseconds(m_scenario.repeatMs), "@again");
        Say("timeline started");
    }

    void Check(const std::string& idText, const std::string& user, const std::string& password)
    {
        uint32_t id = 0;
        net::ParseWireUInt(idText, id);
        for (const Operator& op : m_scenario.operators) {
            // The newId test keeps an id of 0 from matching operators that have no new id. The old
            // id goes on working after a change, so a client may log in again with either.
            if ((op.id == id || (op.newId != 0 && op.newId == id)) && op.user == user) {
                const bool accepted = op.password == password;
                // A refusal never hands out the new id; 0 tells the client that its id is
                // unchanged.
                SendCheckOutcome(accepted ? op.newId : 0, accepted);
                Say("check " + user + (accepted ? " accepted" : " refused"));
                return;
            }
        }
        SendCheckOutcome(0, false);
        Say("check " + user + " refused (no such operator)");
    }

    // The outcome of a password check, and the operator's id from now on when it is not 0.
    void SendCheckOutcome(uint32_t newId, bool accepted)
    {
        Send({"INFO", std::to_string(net::kNetInfoPasswordCheck), std::to_string(newId), accepted ? "1" : "0"});
    }
    void SendDoor(const Door& door) { Send({"DOOR", std::to_string(door.id), std::to_string(door.state), door.name}); }
    void SendInput(const Input& input)
    {
        Send({"INPUT", std::to_string(input.id), std::to_string(input.state), std::to_string(input.type), input.name});
    }
    void SendEvent(const Event& event)
    {
        Send({"EVENT", std::to_string(event.id), std::to_string(event.active), std::to_string(event.priority),
              event.name, event.activeMessage, event.inactiveMessage, event.description});
    }

    // Plays what is due by one fixed `now`. A repeat lies at least 1 ms after it, so the loop ends
    // even with a very short period. Late items are not skipped: after a delay, all that are
    // overdue go out together in time order.
    void RunDue()
    {
        const auto now = Clock::now();
        while (m_client >= 0 && !m_due.empty() && m_due.begin()->first <= now) {
            // Copied because the erase on the next line destroys the original.
            const std::string item = m_due.begin()->second;
            m_due.erase(m_due.begin());
            // Lines that are ready to send are told from timeline marks by their first character,
            // so a queued wire line must not begin with '@'.
            if (item.empty() || item[0] != '@') {
                m_out += item;
                continue;
            }
            if (item == "@again") {
                // Counts the new round from the time this is handled, not from when it was due, so
                // small delays add up over many rounds. Adding to m_due here is fine as the loop
                // looks up begin() afresh.
                StartTimeline();
                continue;
            }
            // "@12" becomes index 12. The index stays valid because the timeline is not changed
            // after loading.
            const Step& step = m_scenario.timeline[std::stoul(item.substr(1))];
            const auto& f = step.fields;
            if (step.kind == "journal") {
                Send({"JOURNAL", f[0], f[1], f[2], f[3], f[4]});
            } else if (step.kind == "event") {
                // The stored object is changed, not a copy, so a later subscription reports the
                // same state as this change did.
                Event& event = m_scenario.events[static_cast<uint32_t>(std::stoul(f[0]))];
                event.active = static_cast<uint32_t>(std::stoul(f[1]));
                SendEvent(event);
            } else if (step.kind == "door") {
                Door& door = m_scenario.doors[static_cast<uint32_t>(std::stoul(f[0]))];
                door.state = static_cast<uint32_t>(std::stoul(f[1]));
                SendDoor(door);
            } else {
                Input& input = m_scenario.inputs[static_cast<uint32_t>(std::stoul(f[0]))];
                input.state = static_cast<uint32_t>(std::stoul(f[1]));
                SendInput(input);
            }
            Say("timeline " + step.kind + " " + f[0]);
        }
        if (m_client >= 0 && !m_out.empty())
            Flush();
    }

    // Host's own copy, changed as the timeline plays; the file is not read again.
    Scenario m_scenario;
    int m_client = -1;
    std::string m_out;
    net::CWireLineSplitter m_splitter;
    std::multimap<Clock::time_point, std::string> m_due;  // a wire line, or "@N" for timeline step N
};

// Settles everything that can fail cheaply before opening a socket: options, then help, then the
// scenario. The order lets --help work without --scenario, and --check work while another instance
// holds the port.
int RunSim(int argc, char** argv)
{
    SetProgramName(kProgram);
    std::string scenarioPath;
    // 64 bits wide for ParseDecimal; the limit of 65535 makes the later cast to uint16_t lossless.
    uint64_t port = net::kDefaultHostPort;
    bool check = false;
    bool help = false;
    COptionTable table(kHelpColumn);
    table.AcceptJoinedValues();
    table.AddValue({"--scenario"}, "FILE", "the scenario to play (required)",
                   [&scenarioPath](const std::string& value) -> std::string {
                       scenarioPath = value;
                       return {};
                   });
    table.AddValue({"--port"}, "N",
                   "TCP port on 127.0.0.1, 0 for one the system picks\n"
                   "(default 7800)",
                   [&port](const std::string& value) -> std::string {
                       if (!ParseDecimal(value, 65535, port))
                           return "--port takes a number from 0 to 65535, not '" + value + "'";
                       return {};
                   });
    table.AddFlag({"--check"},
                  "only check the scenario: report its first error with its\n"
                  "line number, or nothing, and exit",
                  [&check] { check = true; });
    table.AddFlag(
        {"--help", "-h"}, "show this text and exit", [&help] { help = true; }, true);
    if (!table.Parse(argc, argv))
        return kExitUsage;
    if (help) {
        std::fputs((kHelpHead + table.Help() + kHelpTail).c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    if (scenarioPath.empty())
        return UsageError("--scenario FILE is required");
    Scenario scenario;
    std::string error;
    if (!LoadScenario(scenarioPath, scenario, error))
        return Fail(kExitScenario, error);
    if (check)
        return kExitOk;

    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a closed output pipe would otherwise kill the process. Ignored, it shows up as a
    // failed fflush and ends in exit status 1.
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a restarted simulator bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof address;
    // getsockname overwrites `address` with the bound one, which is how the real port becomes
    // known when --port is 0.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return Fail(kExitFailed, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // Printed after listen has succeeded and flushed at once, so a script may connect as soon as
    // it reads this line.
    std::printf("listening on port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    if (std::fflush(stdout) != 0)
        return kExitFailed;
    Host host(std::move(scenario));
    const int code = host.Run(listener);
    close(listener);
    return code;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::RunSim(argc, argv);
}
