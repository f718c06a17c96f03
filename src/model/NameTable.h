// The site's own names for its doors, cards and devices, from the names file an operator keeps in
// the application folder. A table never changes once made: a reload makes a new one and swaps it
// in whole, so a reader on another thread keeps a consistent table for as long as it holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qv {

// Where the window program and the bridge look unless the setting Service NamesFile says otherwise.
inline constexpr const char* kDefaultNamesFile = "names.csv";

// A Soyal card as its block shows it: the card address, and the card id's two numbers.
struct CardKey {
    uint32_t nAddress = 0;
    uint32_t nFirst = 0;
    uint32_t nSecond = 0;
    bool operator<(const CardKey& other) const
    {
        return std::tie(nAddress, nFirst, nSecond) < std::tie(other.nAddress, other.nFirst, other.nSecond);
    }
};

class CNameTable {
public:
    // Reads the rows of a names file:
    //   door,<node>,<door>,<name>    a Soyal door, by the controller's node and its door number
    //   card,<address>,<card id>,<holder>    a Soyal card; the card id as "00123:45678" or, quoted,
    //                                        "00123, 45678" as the block shows it
    //   device,<id>,<name>           a device by its id: a CCure door, or a Soyal node
    // Blank lines and lines starting with '#' are skipped; a field may be quoted as in CSV ("" for
    // a quote), so a name can hold a comma. A row that cannot be read is left out and described in
    // `problems` as "<fileName>:<line>: why"; a later row for the same key replaces an earlier one.
    static std::shared_ptr<const CNameTable> Parse(const std::string& text, const std::string& fileName,
                                                   std::vector<std::string>& problems);

    // Null when the table holds no such row.
    const std::string* DoorName(int32_t node, int32_t door) const;
    const std::string* DeviceName(int32_t id) const;
    const std::string* Holder(const CardKey& card) const;

    const std::map<std::pair<int32_t, int32_t>, std::string>& Doors() const { return m_doors; }
    const std::map<int32_t, std::string>& Devices() const { return m_devices; }
    std::size_t CardCount() const { return m_cards.size(); }

private:
    std::map<std::pair<int32_t, int32_t>, std::string> m_doors;
    std::map<int32_t, std::string> m_devices;
    std::map<CardKey, std::string> m_cards;
};

// Reads the names file at `path` into `table`. False with `error` when the file cannot be opened
// or read (`missing` tells whether it is simply not there); `problems` as Parse, named by `path`.
bool LoadNameTable(const std::string& path, std::shared_ptr<const CNameTable>& table,
                   std::vector<std::string>& problems, std::string& error, bool& missing);

// The table in use, for readers on any thread; a reload swaps it whole.
class CNameBook {
public:
    // Any thread. Null while no names were loaded.
    std::shared_ptr<const CNameTable> Get() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_table;
    }
    // Any thread.
    void Set(std::shared_ptr<const CNameTable> table)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_table = std::move(table);
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<const CNameTable> m_table;
};

}  // namespace qv
