// The operator texts, by their string ids. Operators and their manuals know them word for word,
// misspellings included: change none of them.
#pragma once

namespace qv {

inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr const char* kTextAboutBox = "&About Quorvelline...";
inline constexpr int IDS_EMPTY_PASSWORD = 102;
inline constexpr const char* kTextEmptyPassword = "Empty password may not safe.";
inline constexpr int IDS_WARNING = 103;
inline constexpr const char* kTextWarning = "Warning";
inline constexpr int IDS_ERROR = 104;
inline constexpr const char* kTextError = "Error";
inline constexpr int IDS_PASSWORD_INCORRECT = 105;
inline constexpr const char* kTextPasswordIncorrect = "Password incorrect.";
inline constexpr int IDS_SERVER_RUNNING = 106;
inline constexpr const char* kTextServerRunning = "Server Status: Running";
inline constexpr int IDS_SERVER_STOPPED = 107;
inline constexpr const char* kTextServerStopped = "Server Status: Stopped";
inline constexpr int IDS_START_FAILED = 108;  // %d: the port
inline constexpr const char* kTextStartFailed =
    "Can't start Service. Please check if other application occupied port %d.";
inline constexpr int IDS_PASSWORD_NOT_CONFIRMED = 109;
inline constexpr const char* kTextPasswordNotConfirmed = "Password are not comfirmed.";
inline constexpr int IDS_COLUMN_STATE = 110;
inline constexpr const char* kTextColumnState = "State";
inline constexpr int IDS_COLUMN_IP = 111;
inline constexpr const char* kTextColumnIp = "IP";
inline constexpr int IDS_CLIENT_RUNNING = 112;
inline constexpr const char* kTextClientRunning = "Running";
inline constexpr int IDS_TRAY_TIP = 113;
inline constexpr const char* kTextTrayTip = "Quorvelin";
inline constexpr int IDS_DEFAULT_PORT = 114;
inline constexpr const char* kTextDefaultPort = "5190";

// Texts of our own, outside the numbered table.
inline constexpr const char* kTextNotAnInteger = "Please enter an integer.";
inline constexpr const char* kTextIntegerRange = "Please enter an integer between %1 and %2.";
inline constexpr const char* kTextVersion = "1, 1, 0, 0";
inline constexpr const char* kTextPasswordNotStorable =
    "The password may not end with a space or hold a line break: the settings file could not keep it.";
inline constexpr const char* kTextTrayRestore = "Restore";
inline constexpr const char* kTextTrayExit = "Exit";
inline constexpr const char* kTextExitOneClient = "1 client is connected and will be disconnected. Exit anyway?";
inline constexpr const char* kTextExitClients = "%1 clients are connected and will be disconnected. Exit anyway?";
inline constexpr const char* kTextStopOneClient = "1 client is connected and will be disconnected. Stop anyway?";
inline constexpr const char* kTextStopClients = "%1 clients are connected and will be disconnected. Stop anyway?";
inline constexpr const char* kTextSelectClient = "Please select a client first.";
inline constexpr const char* kTextSourceTab = "Source Server";
inline constexpr const char* kTextServiceTab = "Service Configuration";
inline constexpr const char* kTextLogTab = "Log";
inline constexpr const char* kMarkerFileName = "ShowLog.txt";
inline constexpr const char* kTextChooseSoyalFolder = "Please select 701 Server Folder";
inline constexpr const char* kTextColumnPort = "Port";
inline constexpr const char* kTextColumnSession = "Session";
inline constexpr const char* kTextColumnSince = "Connected Since";
inline constexpr const char* kTextColumnBlocks = "Blocks Sent";
inline constexpr const char* kTextColumnConnection = "Connection";
inline constexpr const char* kTextColumnBooking = "Booking";
inline constexpr const char* kTextConnectionPlain = "plain";
inline constexpr const char* kTextConnectionTls = "TLS";
inline constexpr const char* kTextConnectionTlsClient = "TLS: %1";  // %1: the client certificate's name
inline constexpr const char* kTextTlsOff = "TLS: off";
inline constexpr const char* kTextTlsNotServed = "TLS: off (%1)";  // %1: why the listener cannot serve
// %1 the port, %2 the clients, %3 the certificate's subject, %4 when it runs out
inline constexpr const char* kTextTlsState = "TLS: port %1, %2; certificate %3, valid until %4";
inline constexpr const char* kTextTlsOneClient = "1 client";
inline constexpr const char* kTextTlsClients = "%1 clients";
inline constexpr const char* kTextTlsOnly = "; no plain listener";
inline constexpr const char* kTextMqttState = "MQTT: %1";  // %1: the publisher's state line
inline constexpr const char* kTextSourceStatus = "Status";
inline constexpr const char* kTextSourceState = "State:";
inline constexpr const char* kTextSourceRead = "Events read:";
inline constexpr const char* kTextSourceSent = "Events sent:";
inline constexpr const char* kTextSourceWaiting = "Waiting:";
inline constexpr const char* kTextSourceWaitingAge = "%1 (oldest %2 s)";
inline constexpr const char* kTextSourceLastEvent = "Last event:";
inline constexpr const char* kTextSourceNoEvent = "none yet";
inline constexpr const char* kTextLogPause = "Pause";
inline constexpr const char* kTextLogResume = "Resume (%1 new)";
inline constexpr const char* kTextLogSaveSent = "Save Sent Data";
inline constexpr const char* kTextLogSaveCallback = "Save Callback Data";
inline constexpr const char* kTextLogNotSaved = "The log could not be saved to %1: %2";

}  // namespace qv
