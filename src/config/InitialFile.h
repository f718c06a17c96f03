// An INI file held in memory for one open-change-save cycle: sections and key=value lines, kept in
// their order together with the comment lines that stand before them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct IniEntry {
    std::string strComment;  // comment lines directly before this line, each ending in '\n'
    char cMarker = ' ';      // ' ', or the '#' / ';' the line was written with
    std::string strSection;  // a header's name, or the section a key line belongs to
    std::string strKey;      // empty for a header
    std::string strValue;
};

class CInitialFile {
public:
    // Loads `path`; a file that cannot be read gives an empty object, which is how a new file starts.
    explicit CInitialFile(const std::string& path);
    virtual ~CInitialFile() = default;
    CInitialFile(const CInitialFile&) = delete;
    CInitialFile& operator=(const CInitialFile&) = delete;

    // Empty for a missing key, an empty value, an unknown section and a closed object alike.
    std::string GetString(const std::string& key, const std::string& section) const;
    // `defaultValue` when GetString is empty; otherwise the leading decimal number (0 without one).
    int GetInt(const std::string& key, const std::string& section, int defaultValue) const;
    // False once saved.
    bool SetValue(const std::string& key, const std::string& value, const std::string& section);
    // Removes the entry GetString would read; the comment lines before it then stand before the
    // entry that follows it. False when there is none, or once saved.
    bool RemoveValue(const std::string& key, const std::string& section);
    // Writes every entry with CR LF line ends and closes the object for good. The file is created
    // with mode 0600: the store's INI text carries the application password in clear.
    bool Save();

    bool IsLoaded() const { return m_bLoaded; }
    const std::vector<IniEntry>& GetEntries() const { return m_entries; }

private:
    void Load();
    void RebuildIndex();

    bool m_bOpen = true;
    bool m_bLoaded = false;
    std::string m_strPath;
    std::vector<IniEntry> m_entries;
    std::map<std::string, std::pair<std::size_t, std::size_t>> m_sections;  // [first, end)
};

}  // namespace qv
