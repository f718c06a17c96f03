// Writing the settings on change.
#include "ui/SettingsWriter.h"

#include "config/ConfigArchive.h"
#include "service/TCPSessionMgr.h"
#include "ui/ModalSeam.h"
#include "ui/StringTable.h"
#include "ui/UiLook.h"

namespace qv {

void WriteSettingsNow(CTCPSessionMgr& service, QWidget* owner)
{
    if (!service.m_bSaveConfig || service.SaveConfig())
        return;
    const std::string archive = ConfigPath(service.m_strAppFolder, kConfigArchiveName);
    CModalSeam::MessageBox(owner,
                           ToQt("The settings could not be written to '" + archive +
                                "'. The change holds for this run; it is written again with the next change "
                                "and when the program ends."),
                           QString::fromLatin1(kTextWarning), QMessageBox::Warning);
}

}  // namespace qv
