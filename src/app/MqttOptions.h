// The bridge's --mqtt-* options, and the start of the MQTT publisher from the settings they
// complete: the password read from its file or the environment, the publisher hooked into the
// service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/MqttPublisher.h"
#include "service/MqttSettings.h"

namespace qv {

class COptionTable;
class CTCPSessionMgr;

class CMqttOptions {
public:
    // Adds the options; `this` must outlive the table's Parse().
    void AddTo(COptionTable& table);
    // Files named on the command line are taken from where the user started the program.
    void MakePathsAbsolute();
    // The command line's values over the archive's.
    void ApplyTo(MqttSettings& settings) const;

    // Start-up thread, before the source starts. With publishing configured (a host), reads the
    // password (--mqtt-password-file, else QUORVELLINE_MQTT_PASSWORD, else the settings'
    // PasswordFile), starts a publisher whose retained status tells the source's state, and
    // hooks it into the service; `service` must outlive it (StopPublisher); null with `error` empty
    // when publishing is off, null with `error` when it cannot start. `log` gets the publisher's
    // lines (any thread).
    static std::unique_ptr<CMqttPublisher> StartPublisher(CTCPSessionMgr& service, const MqttSettings& settings,
                                                          bool passwordFileGiven,
                                                          std::function<void(MqttLogLevel, const std::string&)> log,
                                                          std::string& error);
    // Start-up thread, once the source has stopped: unhooks the publisher and stops it (it
    // publishes what is queued, and "offline").
    static void StopPublisher(CTCPSessionMgr& service, std::unique_ptr<CMqttPublisher>& publisher);

    bool PasswordFileGiven() const { return m_bPasswordFileGiven; }

private:
    std::vector<std::pair<std::string, std::string>> m_values;  // key, value, in command-line order
    bool m_bPasswordFileGiven = false;
};

}  // namespace qv
