// The site's names file read into the service at start and again on a reload, with what it holds
// and every row it could not use told to the operator.
#pragma once

#include <functional>
#include <string>

namespace qv {

class CTCPSessionMgr;

// A line for the operator: `warning` for what needs looking at.
using NamesNote = std::function<void(bool warning, const std::string& line)>;

// Start-up or main thread. Reads the file the setting Service NamesFile names (relative: in the
// application folder) and swaps the table in whole. The default file may be missing without a
// word; a file that cannot be opened keeps the table in use (none at start) and says why.
void LoadNames(CTCPSessionMgr& service, bool reload, const NamesNote& note);

}  // namespace qv
