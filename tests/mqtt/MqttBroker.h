// A mosquitto broker on a loopback port for one test, with a config the test writes, and an MQTT
// subscriber that records what arrives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"

struct mosquitto;
struct mosquitto_message;

namespace qv::test {

// The broker's binary, or empty when it is not installed (the tests then skip).
std::string MosquittoPath();

class MqttBroker {
public:
    // `folder` holds the config, the persistence file and the log. `extraConfig` is added to the
    // config (listeners of its own, TLS, passwords). Port 0: a free one is picked.
    MqttBroker(const std::string& folder, const std::string& extraConfig = "", uint16_t port = 0);
    ~MqttBroker();
    // Starts the broker and waits until its port takes connections; false when it did not.
    bool Start();
    // Stops it with SIGTERM (it saves its persistence file) and waits for its end.
    void Stop();
    uint16_t Port() const { return m_nPort; }
    std::string Log() const;

private:
    std::string m_strFolder;
    uint16_t m_nPort;
    std::unique_ptr<ChildProcess> m_process;
};

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber on its own libmosquitto thread; it reconnects by itself when the broker comes back.
class MqttSubscriber {
public:
    // `persistent`: a session the broker keeps across disconnections (and broker restarts).
    MqttSubscriber(uint16_t port, const std::string& topic, int qos, bool persistent = false,
                   const std::string& clientId = "");
    ~MqttSubscriber();
    // Waits until the subscription is acknowledged.
    bool Ready(int milliseconds = 10000);
    bool WaitCount(std::size_t count, int milliseconds = 10000);
    // Waits for a message on `topic` with `payload`.
    bool WaitFor(const std::string& topic, const std::string& payload, int milliseconds = 10000);
    std::vector<ReceivedMessage> Messages();
    // The messages on topics that start with `prefix`.
    std::vector<ReceivedMessage> MessagesUnder(const std::string& prefix);

private:
    static void OnConnect(mosquitto* client, void* context, int rc);
    static void OnSubscribe(mosquitto* client, void* context, int mid, int count, const int* granted);
    static void OnMessage(mosquitto* client, void* context, const mosquitto_message* message);

    mosquitto* m_pClient = nullptr;
    std::string m_strTopic;
    int m_nQos;
    std::mutex m_lock;
    bool m_bSubscribed = false;
    std::vector<ReceivedMessage> m_messages;
};

}  // namespace qv::test
