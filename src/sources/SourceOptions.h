// The bridge's command line for the source it follows: each source kind's options, the parts of
// its --help that describe the build's source, and how the options reach the source's model.
// Part of quorvelline_app: it answers the user the way the bridge does.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CMetadataModelBase;
class COptionTable;

// Main thread only.
class CSourceOptions {
public:
    // Adds every source option to the bridge's table. Only the build's kind shows in the help;
    // the other kind's are still read, so that Check() refuses them with the reason rather than
    // as unknown options. The table must not outlive this object.
    void AddTo(COptionTable& table);

    // Empty, or the message of the usage error when --no-source is given with source options.
    std::string RefusalWithoutSource() const;

    // Makes the given folder and files absolute; call before the application folder becomes the
    // current directory, since they are meant relative to where the user started the bridge.
    void MakePathsAbsolute();

    // Checks that the service's model (null for none) can take the given options, before
    // anything is touched. 0, or the bridge's exit code with the message written.
    int Check(CMetadataModelBase* model) const;

    // Hands the options to the build's model once the settings archive is loaded (the command
    // line wins). 0, or the bridge's exit code with the message written.
    int Configure(CMetadataModelBase* model) const;

    // The build's parts of --help: the paragraphs between the usage line and the options, the
    // lines of --log's help, and the reasons for exit status 1.
    static std::string Description();
    static std::string LogHelp();
    static std::string ExitFailures();

private:
    // The two parts of AddTo, in the order of the help.
    void AddSoyalOptions(COptionTable& table);
    void AddCCureOptions(COptionTable& table);
    bool CCureGiven() const;

    std::string m_strSoyalFolder;
    bool m_bSoyalFolderGiven = false;
    std::string m_strCCureHost;
    bool m_bCCureHostGiven = false;
    std::string m_strCCureUser;
    bool m_bCCureUserGiven = false;
    std::string m_strPasswordFile;
    std::string m_strApiPasswordFile;
    int32_t m_nMaxEventsPerSecond = 0;
    bool m_bMaxEventsGiven = false;
    int32_t m_nPollIntervalMs = 0;
    bool m_bPollIntervalGiven = false;
    bool m_bResume = false;
};

}  // namespace qv
