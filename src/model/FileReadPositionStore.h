// The read position kept in a small file of its own, for a source whose records go nowhere else
// that could keep it (no event journal).
#pragma once

#include <functional>
#include <string>

#include "model/ReadPosition.h"

namespace qv {

class CFileReadPositionStore : public IReadPositionStore {
public:
    // `report` hears, on the calling thread, once when saving or loading fails and once when
    // saving works again; a fault repeated on every batch would bury the log.
    explicit CFileReadPositionStore(std::string path, std::function<void(const std::string&)> report = {});

    // Start-up. The file's first line; empty when there is no file or it cannot be read.
    std::string LoadPosition() override;
    // Source thread. Written under a temporary name, flushed to the disk and renamed over the
    // file: whenever the program dies, the file holds the old position or the new one, whole.
    void SavePosition(const std::string& position) override;

    const std::string& GetPath() const { return m_strPath; }

private:
    void Report(const std::string& text);

    std::string m_strPath;
    std::function<void(const std::string&)> m_report;
    bool m_bFailing = false;
};

}  // namespace qv
