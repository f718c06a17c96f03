// Writing the settings on change.
#include "ui/SettingsWriter.h"

#include "config/ArchiveLock.h"
#include "config/ConfigArchive.h"
#include "service/TCPSessionMgr.h"
#include "ui/ModalSeam.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"

namespace qv {

void WriteSettingsNow(CTCPSessionMgr& service, QWidget* owner)
{
    if (!service.m_bSaveConfig)
        return;
    const std::string archive = ConfigPath(service.m_strAppFolder, kConfigArchiveName);
    // The save passes its clear text through a file of a fixed name in the folder: quorvelline-config
    // must not read or write it meanwhile.
    CArchiveLock lock;
    std::string reason;
    if (lock.Acquire(archive, reason)) {
        if (service.SaveConfig())
            return;
        reason.clear();
    }
    CModalSeam::MessageBox(owner,
                           ToQt("The settings could not be written to '" + archive + "'" +
                                (reason.empty() ? "" : ": " + reason) +
                                ". The change holds for this run; it is written again with the next change "
                                "and when the program ends."),
                           QString::fromLatin1(kTextWarning), QMessageBox::Warning);
}

}  // namespace qv
