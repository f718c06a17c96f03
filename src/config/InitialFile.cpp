// Loading, lookups, changes and writing of the INI file.
#include "config/InitialFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

// The constructor parses the file into a flat list of entries in file order, and an index maps
// each section name to its run of positions in that list. Lookups and changes search only the run
// of their section, so whoever inserts or erases an entry must bring the index back in step.
// Saving writes the list out in order and closes the object; after that lookups give nothing and
// changes are refused.
constexpr const char* kBlank = " \t\n\r";

// Blanks inside the text stay: "  a = b \r" becomes "a = b". For "  ab " the first and last
// positions are 2 and 3, which gives a length of 2.
std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(kBlank);
    // Text of blanks alone has no first position to cut from and comes back empty.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// An empty file that opens is a success with no content, which Load tells apart from a file that
// cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& content)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    std::fclose(file);
    return true;
}

}  // namespace

CInitialFile::CInitialFile(const std::string& path) : m_strPath(path)
{
    Load();
}

void CInitialFile::Load()
{
    std::string content;
    // The object stays open with no entries, so SetValue and Save can still create the file; only
    // `m_bLoaded` tells the difference.
    if (!ReadWholeFile(m_strPath, content))
        return;
    m_bLoaded = true;
    std::string section;
    std::string pendingComment;
    std::size_t start = 0;
    // A last line without a line break is never processed.
    for (std::size_t end = content.find('\n'); end != std::string::npos;
         start = end + 1, end = content.find('\n', start)) {
        // Trimming also removes the CR of a CR LF line end; Save puts it back.
        std::string line = Trim(content.substr(start, end - start));
        if (line.empty())
            continue;
        IniEntry entry;
        if (line[0] == '#' || line[0] == ';') {
            // "# about ports" waits here for the next entry, while "#Port=1" becomes an entry with
            // marker '#', key "Port" and value "1".
            if (line.find_first_of("[=") == std::string::npos) {
                pendingComment += line + "\n";
                continue;
            }
            // A commented-out header or key line stays live: it is found by lookups and written
            // back with its marker.
            entry.cMarker = line[0];
            line = Trim(line.substr(1));
        }
        // The equals sign is looked for before the bracket, so "a[0]=1" is a key line. The first
        // one splits it: "k=a=b" gives key "k" and value "a=b". Blanks beside the sign stay in the
        // key and the value.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            entry.strSection = section;
            entry.strKey = line.substr(0, equals);
            entry.strValue = line.substr(equals + 1);
        } else if (line.find('[') != std::string::npos) {
            std::string name = line.substr(1);
            const std::size_t close = name.find(']');
            // Text after the closing bracket is not part of the name: "[Main] x" gives "Main".
            // Without a closing bracket the rest of the line is the name.
            if (close != std::string::npos)
                name.resize(close);
            // A header belongs to the section it opens and has an empty key, so it is the first
            // entry of that section's run.
            entry.strSection = name;
            section = name;
        } else {
            // Neither comment, header nor key line: dropped. Kept, it would be an entry with an
            // empty section that splits its section's run and hides the keys after it.
            continue;
        }
        entry.strComment = std::move(pendingComment);
        // A moved-from string has no defined content, so it is cleared before it collects the next
        // comment.
        pendingComment.clear();
        m_entries.push_back(std::move(entry));
    }
    RebuildIndex();
}

// Walks the list once and records a run each time the section name changes. Entries of sections A,
// A, B give A {0, 2} and B {2, 3}, the second number being one past the end. The map holds one run
// per name, the last one met.
void CInitialFile::RebuildIndex()
{
    m_sections.clear();
    std::string running;
    std::size_t runStart = 0;
    for (std::size_t position = 0; position < m_entries.size(); ++position) {
        if (m_entries[position].strSection == running)
            continue;
        // A change at position 0 has no run before it to record. Keys ahead of the first header
        // have an empty section name, equal to the starting value, and form a run of their own.
        if (position > 0)
            m_sections[running] = {runStart, position};
        running = m_entries[position].strSection;
        runStart = position;
    }
    // No later change of name ends the last run, so it is recorded here.
    if (!m_entries.empty())
        m_sections[running] = {runStart, m_entries.size()};
}

std::string CInitialFile::GetString(const std::string& key, const std::string& section) const
{
    if (!m_bOpen)
        return {};
    const auto run = m_sections.find(section);
    if (run == m_sections.end())
        return {};
    // The first match wins when a key occurs twice in the run; SetValue and RemoveValue pick the
    // same entry.
    for (std::size_t position = run->second.first; position < run->second.second; ++position) {
        const IniEntry& entry = m_entries[position];
        if (entry.strSection == section && entry.strKey == key)
            return entry.strValue;
    }
    return {};
}

bool CInitialFile::RemoveValue(const std::string& key, const std::string& section)
{
    // Headers are stored with an empty key, so an empty key would match and remove the section's
    // header.
    if (!m_bOpen || key.empty())
        return false;
    const auto run = m_sections.find(section);
    if (run == m_sections.end())
        return false;
    for (std::size_t position = run->second.first; position < run->second.second; ++position) {
        if (m_entries[position].strSection != section || m_entries[position].strKey != key)
            continue;
        // Copied before the erase destroys the entry that holds it.
        const std::string comment = m_entries[position].strComment;
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(position));
        // A note about the section or the lines after it must not go with one key.
        if (position < m_entries.size())
            m_entries[position].strComment.insert(0, comment);
        // The erase moved every later entry down by one, so the runs are computed afresh. This
        // also invalidates `run`, which is why the method returns at once.
        RebuildIndex();
        return true;
    }
    return false;
}

// " -12abc" gives -12 and "abc" gives 0; only an empty value or a missing key gives the default.
int CInitialFile::GetInt(const std::string& key, const std::string& section, int defaultValue) const
{
    const std::string text = GetString(key, section);
    if (text.empty())
        return defaultValue;
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-')
        negative = text[at++] == '-';
    // Saturates instead of overflowing: an absurd number in a hand-edited file is no reason for
    // undefined behaviour.
    long long value = 0;
    // The cap is 2147483648, one above INT_MAX, so that the lowest int can still be reached with a
    // minus sign. As the value never starts a step above the cap, multiplying it by ten fits in a
    // long long.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    // "-99999999999" stops at the cap and gives -2147483648; the same digits without the sign give
    // 2147483647.
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool CInitialFile::SetValue(const std::string& key, const std::string& value, const std::string& section)
{
    if (!m_bOpen)
        return false;
    const auto run = m_sections.find(section);
    if (run == m_sections.end()) {
        // A new section goes to the end of the list as a header and one key line, so no other run
        // moves. With 5 entries before, its run is {5, 7}.
        const std::size_t first = m_entries.size();
        m_entries.push_back(IniEntry{"", ' ', section, "", ""});
        m_entries.push_back(IniEntry{"", ' ', section, key, value});
        m_sections[section] = {first, m_entries.size()};
        return true;
    }
    // These are copies, so they keep the old bounds while the index is changed below.
    const auto [first, end] = run->second;
    for (std::size_t position = first; position < end; ++position) {
        IniEntry& entry = m_entries[position];
        if (entry.strSection == section && entry.strKey == key) {
            // Only the value changes; the entry keeps its place, its comment and its marker.
            entry.strValue = value;
            return true;
        }
    }
    // A new key goes to the end of its section's run, directly before whatever section follows.
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(end), IniEntry{"", ' ', section, key, value});
    for (auto& [name, other] : m_sections) {
        // Runs that start later move up by one. With A {0, 2} and B {2, 4}, a key added to A goes
        // in at position 2 and leaves A {0, 3} and B {3, 5}.
        if (name != section && other.first > first) {
            ++other.first;
            ++other.second;
        }
    }
    ++run->second.second;
    return true;
}

bool CInitialFile::Save()
{
    if (!m_bOpen)
        return false;
    // Closed before anything can fail, so a failed save cannot be tried again with the same
    // object.
    m_bOpen = false;
    std::string text;
    for (const IniEntry& entry : m_entries) {
        for (const char c : entry.strComment) {
            // Comments are held with a bare LF, so the CR is added here to give them the same line
            // ends as the other lines.
            if (c == '\n')
                text += '\r';
            text += c;
        }
        // An ordinary line gets its blank marker too and is written as " Port=1"; Load trims that
        // blank off again.
        text += entry.cMarker;
        if (entry.strKey.empty())
            text += "[" + entry.strSection + "]";
        else
            text += entry.strKey + "=" + entry.strValue;
        text += "\r\n";
    }
    // The old text is cut to nothing at once, and O_NOFOLLOW refuses a path whose last part is a
    // symbolic link.
    const int fd = open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An existing file keeps its mode under O_CREAT; the text must not be readable by others.
    bool written = fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of zero ends the loop as a failure, since it would make no progress.
        written = count > 0;
        if (written)
            done += static_cast<std::size_t>(count);
    }
    // A short or failed write is a failed save, not a truncated file reported as written.
    return close(fd) == 0 && written;
}

}  // namespace qv
