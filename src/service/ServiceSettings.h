// The settings archive and the service object: what is read into it at start-up and written from
// it at the end of a run, row by row of the settings table.
#pragma once

namespace qv {

class CTCPSessionMgr;

// Start-up thread, before any session or source runs. What CTCPSessionMgr::LoadConfig does.
bool LoadServiceSettings(CTCPSessionMgr& service);
// End of the run, while the model still exists. What CTCPSessionMgr::SaveConfig does.
bool SaveServiceSettings(CTCPSessionMgr& service);

}  // namespace qv
