// The test broker and subscriber.
#include "MqttBroker.h"

#include <csignal>
#include <mosquitto.h>
#include <unistd.h>

#include "LoopbackClient.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace qv::test {

std::string MosquittoPath()
{
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (access(path, X_OK) == 0)
            return path;
    }
    return {};
}

MqttBroker::MqttBroker(const std::string& folder, const std::string& extraConfig, uint16_t port)
    : m_strFolder(folder), m_nPort(port != 0 ? port : PickFreePort())
{
    // "user root" keeps a broker started by root from switching to a user that cannot write here.
    WriteFile(folder + "/mosquitto.conf", "listener " + std::to_string(m_nPort) +
                                              " 127.0.0.1\n"
                                              "allow_anonymous true\n"
                                              "user root\n"
                                              "persistence true\n"
                                              "persistence_location " +
                                              folder +
                                              "/\n"
                                              "autosave_interval 0\n"
                                              "max_queued_messages 100000\n"
                                              "max_inflight_messages 100\n"
                                              "log_dest file " +
                                              folder + "/mosquitto.log\n" + extraConfig);
}

MqttBroker::~MqttBroker()
{
    Stop();
}

bool MqttBroker::Start()
{
    m_process = std::make_unique<ChildProcess>(MosquittoPath(),
                                               std::vector<std::string>{"-c", m_strFolder + "/mosquitto.conf"});
    if (!m_process->Started())
        return false;
    return WaitFor(
        [&] {
            LoopbackClient probe;
            return probe.Connect(m_nPort);
        },
        10000);
}

void MqttBroker::Stop()
{
    if (!m_process)
        return;
    m_process->Signal(SIGTERM);
    m_process->Finish();
    m_process.reset();
}

std::string MqttBroker::Log() const
{
    return ReadFile(m_strFolder + "/mosquitto.log");
}

MqttSubscriber::MqttSubscriber(uint16_t port, const std::string& topic, int qos, bool persistent,
                               const std::string& clientId)
    : m_strTopic(topic), m_nQos(qos)
{
    mosquitto_lib_init();
    m_pClient = mosquitto_new(persistent ? clientId.c_str() : nullptr, !persistent, this);
    mosquitto_connect_callback_set(m_pClient, &MqttSubscriber::OnConnect);
    mosquitto_subscribe_callback_set(m_pClient, &MqttSubscriber::OnSubscribe);
    mosquitto_message_callback_set(m_pClient, &MqttSubscriber::OnMessage);
    mosquitto_reconnect_delay_set(m_pClient, 1, 1, false);
    mosquitto_connect_async(m_pClient, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_pClient);
}

MqttSubscriber::~MqttSubscriber()
{
    // Once disconnected the loop thread ends by itself. Cancelling it instead could catch it
    // inside a write with one of the library's locks held, which destroy would then tear down.
    mosquitto_disconnect(m_pClient);
    mosquitto_loop_stop(m_pClient, false);
    mosquitto_destroy(m_pClient);
}

void MqttSubscriber::OnConnect(mosquitto* client, void* context, int rc)
{
    auto* self = static_cast<MqttSubscriber*>(context);
    if (rc == 0)
        mosquitto_subscribe(client, nullptr, self->m_strTopic.c_str(), self->m_nQos);
}

void MqttSubscriber::OnSubscribe(mosquitto* /*client*/, void* context, int /*mid*/, int /*count*/,
                                 const int* /*granted*/)
{
    auto* self = static_cast<MqttSubscriber*>(context);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_bSubscribed = true;
}

void MqttSubscriber::OnMessage(mosquitto* /*client*/, void* context, const mosquitto_message* message)
{
    auto* self = static_cast<MqttSubscriber*>(context);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_messages.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         message->retain});
}

bool MqttSubscriber::Ready(int milliseconds)
{
    return qv::test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_bSubscribed;
        },
        static_cast<uint32_t>(milliseconds));
}

bool MqttSubscriber::WaitCount(std::size_t count, int milliseconds)
{
    return qv::test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_messages.size() >= count;
        },
        static_cast<uint32_t>(milliseconds));
}

bool MqttSubscriber::WaitFor(const std::string& topic, const std::string& payload, int milliseconds)
{
    return qv::test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const ReceivedMessage& message : m_messages) {
                if (message.topic == topic && message.payload == payload)
                    return true;
            }
            return false;
        },
        static_cast<uint32_t>(milliseconds));
}

std::vector<ReceivedMessage> MqttSubscriber::Messages()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

std::vector<ReceivedMessage> MqttSubscriber::MessagesUnder(const std::string& prefix)
{
    std::vector<ReceivedMessage> under;
    for (ReceivedMessage& message : Messages()) {
        if (message.topic.rfind(prefix, 0) == 0)
            under.push_back(std::move(message));
    }
    return under;
}

}  // namespace qv::test
