// Loading the names file into the service.
#include "app/NamesFile.h"

#include <memory>
#include <vector>

#include "model/NameTable.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

// A file with more bad rows than this is likely no names file at all; the rest are counted.
constexpr std::size_t kProblemsTold = 20;

}  // namespace

void LoadNames(CTCPSessionMgr& service, bool reload, const NamesNote& note)
{
    const std::string& file = service.m_strNamesFile;
    if (file.empty())
        return;
    const std::string path = file.front() == '/' ? file : service.m_strAppFolder + "/" + file;
    std::shared_ptr<const CNameTable> table;
    std::vector<std::string> problems;
    std::string error;
    bool missing = false;
    if (!LoadNameTable(path, table, problems, error, missing)) {
        // The default file is there only for the sites that want names.
        if (missing && file == kDefaultNamesFile && !service.m_names.Get()) {
            if (reload)
                note(false, "names: there is no names file '" + path + "', so there is nothing to reload");
            return;
        }
        note(true, reload ? "names reload failed, the names in use stay: " + error : error + "; no names are used");
        return;
    }
    for (std::size_t i = 0; i < problems.size() && i < kProblemsTold; ++i)
        note(true, "names: " + problems[i]);
    if (problems.size() > kProblemsTold)
        note(true,
             "names: " + std::to_string(problems.size() - kProblemsTold) + " more rows of '" + path + "' were skipped");
    note(false, std::string(reload ? "names reloaded" : "names") + " from '" + path +
                    "': " + std::to_string(table->Doors().size()) + " doors, " + std::to_string(table->CardCount()) +
                    " cards, " + std::to_string(table->Devices().size()) + " devices");
    service.m_names.Set(std::move(table));
}

}  // namespace qv
