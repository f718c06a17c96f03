// The settings are written as soon as the operator changes one, not only when the program ends:
// a crash or a killed process would otherwise lose every change of the run.
#pragma once

class QWidget;

namespace qv {

class CTCPSessionMgr;

// User-interface thread, after a change the operator made has reached the service object or
// the model. Writes the whole archive (atomically, as at the end) when start-up decided that
// this run's settings are saved (m_bSaveConfig); a failed write is shown in a warning owned by
// `owner`, and the next change or the end of the run tries again.
void WriteSettingsNow(CTCPSessionMgr& service, QWidget* owner);

}  // namespace qv
