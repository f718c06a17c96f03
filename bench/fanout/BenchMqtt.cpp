// bench_mqtt: the MQTT publisher against a real mosquitto broker on loopback. Publish rate at
// QoS 0 and QoS 1, latency from the push to a subscriber's receipt at 1000 records/s, and what
// publishing costs the TCP fan-out to 100 subscribers (bench_fanout run with and without it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FanoutShared.h"
#include "LatencyHistogram.h"
#include "mqtt/MqttPublisher.h"
#include "service/TCPSessionMgr.h"

namespace qv::bench {
namespace {

// Runs a private mosquitto on a free loopback port and measures the publisher against it in up to
// three parts. Rate and Latency push stamped records into a session manager whose record consumer
// is the publisher; the broker forwards them to a subscriber in this process, so push and receipt
// are read from the same clock. The fan-out part instead runs bench_fanout as a separate program
// and reads its figures from its output. One broker serves all parts and must be up before the
// first. A missed target is only printed, while records or runs that fail set the exit code.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Probes by connecting and closing at once; on loopback a port without a listener refuses
// immediately, so polling this is cheap.
bool PortOpen(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// Owns the broker process and its scratch folder, and ends both when destroyed. Port and Pid mean
// something only after Start has returned true.
class CBroker {
public:
    // Returns false with `error` set when the broker cannot be used. The destructor copes with a
    // start that stopped halfway, because each member keeps its empty value until its step is
    // done.
    bool Start(std::string& error)
    {
        char folder[] = "/tmp/bench-mqtt-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            error = "no scratch folder";
            return false;
        }
        m_strFolder = folder;
        m_nPort = FreePort();
        const std::string config = m_strFolder + "/mosquitto.conf";
        FILE* file = std::fopen(config.c_str(), "w");
        // Started as root, mosquitto would otherwise switch to its own user, which cannot write
        // its log into a folder that mkdtemp opens to its owner alone. The large queue limit lets
        // a subscriber fall far behind without the broker discarding its messages.
        std::fprintf(file,
                     "listener %u 127.0.0.1\nallow_anonymous true\nuser root\nmax_queued_messages 1000000\n"
                     "max_inflight_messages 1000\nset_tcp_nodelay true\nlog_dest file %s/mosquitto.log\n",
                     m_nPort, m_strFolder.c_str());
        std::fclose(file);
        for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
            if (access(path, X_OK) == 0)
                m_pid = SpawnChild({path, "-c", config}, -1, -1, -1, true);
        }
        // Still -1 when neither path holds an executable.
        if (m_pid <= 0) {
            error = "mosquitto is not installed (scripts/install-deps.sh installs it)";
            return false;
        }
        // Up to 500 tries 10 ms apart, so about 5 s for the broker to begin listening.
        for (int i = 0; i < 500 && !PortOpen(m_nPort); ++i)
            usleep(10000);
        // The comma expression stores the message and then yields false, so the error is set only
        // when the port is still closed.
        return PortOpen(m_nPort) || (error = "mosquitto did not start", false);
    }
    ~CBroker()
    {
        // The check matters: kill with -1 would signal every process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            ReapChild(m_pid, 5000);
        }
        // Only after the broker has been told to end, since its log lies in this folder.
        if (!m_strFolder.empty())
            std::system(("rm -rf '" + m_strFolder + "'").c_str());
    }
    uint16_t Port() const { return m_nPort; }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_strFolder;
    uint16_t m_nPort = 0;
    pid_t m_pid = -1;
};

// Counts what arrives and how long after its push (the stamp in the record).
class CSubscriber {
public:
    // Returns once the broker has confirmed the subscription, or after about 5 s without that, so
    // that records pushed afterwards are not missed. The callbacks are set before connecting and
    // run on the library's own thread, which is why the members they share are atomic or locked.
    CSubscriber(uint16_t port, int qos) : m_nQos(qos)
    {
        // Without a client id the library makes one up, which it allows only with a clean session
        // (true). `this` comes back as the second argument of each callback.
        m_pClient = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_pClient, MOSQ_OPT_TCP_NODELAY, 1);
        // Subscribing from the connect callback also renews the subscription after a reconnect,
        // which a clean session would otherwise lose.
        mosquitto_connect_callback_set(m_pClient, [](mosquitto* client, void* self, int) {
            mosquitto_subscribe(client, nullptr, "bench/#", static_cast<CSubscriber*>(self)->m_nQos);
        });
        mosquitto_subscribe_callback_set(m_pClient, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<CSubscriber*>(self)->m_bReady = true;
        });
        mosquitto_message_callback_set(m_pClient, [](mosquitto*, void* context, const mosquitto_message* message) {
            auto* self = static_cast<CSubscriber*>(context);
            uint64_t stamp = 0;
            uint64_t sequence = 0;
            // Records only: the retained status on bench/status is no record.
            if (ReadRecord(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen),
                           stamp, sequence)) {
                // Read before taking the lock, so that waiting for it does not count as latency.
                const uint64_t now = MonotonicNs();
                {
                    std::lock_guard<std::mutex> guard(self->m_lock);
                    self->m_latency.Add(now - stamp);
                }
                // Raised after the histogram entry: whoever sees Count() reach n finds at least n
                // latencies in Latency().
                self->m_nCount.fetch_add(1);
            }
        });
        mosquitto_connect(m_pClient, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_pClient);
        for (int i = 0; i < 500 && !m_bReady; ++i)
            usleep(10000);
    }
    ~CSubscriber()
    {
        // Disconnecting comes first, then the thread is stopped, and the client is freed last
        // because that thread uses it.
        mosquitto_disconnect(m_pClient);
        mosquitto_loop_stop(m_pClient, true);
        mosquitto_destroy(m_pClient);
    }
    uint64_t Count() const { return m_nCount.load(); }
    // Hands out a copy made under the lock, so the caller can work on it while records still
    // arrive.
    CLatencyHistogram Latency()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_latency;
    }

private:
    mosquitto* m_pClient = nullptr;
    int m_nQos;
    // Set on the library's thread and polled by the constructor.
    std::atomic<bool> m_bReady{false};
    std::atomic<uint64_t> m_nCount{0};
    std::mutex m_lock;
    CLatencyHistogram m_latency;
};

// The prefix must match the subscriber's "bench/#". The client id is fixed, and a broker drops the
// older of two connections with the same id, so each run stops its publisher before the next one
// starts.
MqttPublisherOptions Options(uint16_t port, int qos)
{
    MqttPublisherOptions options;
    options.settings.strHost = "127.0.0.1";
    options.settings.nPort = port;
    options.settings.nQos = qos;
    options.settings.strPrefix = "bench";
    options.settings.strClientId = "bench-publisher";
    options.strSourceType = "Soyal";
    // More than the 300,000 records of the longest run, so even a source far ahead of the broker
    // does not fill the queue.
    options.nQueueLimit = 1000000;
    options.log = [](MqttLogLevel /*level*/, const std::string& line) {
        std::fprintf(stderr, "  mqtt: %s\n", line.c_str());
    };
    return options;
}

bool WaitUntil(const std::function<bool()>& done, int seconds)
{
    // Widened to 64 bits before multiplying: 10 s is 10,000,000,000 ns, too much for an int.
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(seconds) * 1000000000u;
    while (!done()) {
        if (MonotonicNs() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Pushes `count` records as fast as the source can, then waits for the broker to have them all
// and, with a subscriber, for it to receive them. Also says what each record cost in CPU: the
// bridge's (the source's push and the publisher's thread; without a subscriber nothing else runs
// in this process) and the broker's, whose one thread is what bounds the rate on a small machine.
bool Rate(const CBroker& broker, int qos, uint64_t count, double target, bool subscribe)
{
    // Declared before the publisher so that it is subscribed before the first push. Destruction
    // runs the other way round, so the service goes before the publisher it points to, on the
    // early return as well.
    std::unique_ptr<CSubscriber> subscriber;
    if (subscribe)
        subscriber = std::make_unique<CSubscriber>(broker.Port(), qos);
    CMqttPublisher publisher(Options(broker.Port(), qos));
    CTCPSessionMgr service(nullptr);
    service.SetRecordConsumer(&publisher);
    std::string error;
    if (!publisher.Start(error) || !WaitUntil([&] { return publisher.GetFigures().bConnected; }, 10)) {
        std::printf("  QoS %d: the publisher did not connect (%s)\n", qos, error.c_str());
        return false;
    }
    MetadataRecord record;
    record.nDeviceId = 1;
    record.strText = MakeRecordTemplate();
    // Taken after the connection is up, so that start-up and handshake are not charged to the
    // records.
    const double bridgeCpuStart = SelfCpuSeconds();
    const double brokerCpuStart = ProcessCpuSeconds(broker.Pid());
    const uint64_t start = MonotonicNs();
    for (uint64_t n = 1; n <= count; ++n) {
        // The same record is stamped anew in place each time, which keeps building text out of the
        // measured loop.
        StampRecord(record.strText.data(), MonotonicNs(), n);
        service.PushRecord(record);
    }
    const uint64_t pushed = MonotonicNs();
    const bool published = WaitUntil([&] { return publisher.GetFigures().nPublished >= count; }, 120);
    const uint64_t publishedAt = MonotonicNs();
    // Both CPU figures end when publishing does; what the broker still forwards to a slow
    // subscriber after that is not in them.
    const double bridgeCpu = SelfCpuSeconds() - bridgeCpuStart;
    const double brokerCpu = ProcessCpuSeconds(broker.Pid()) - brokerCpuStart;
    const bool received = !subscriber || WaitUntil([&] { return subscriber->Count() >= count; }, 30);
    const uint64_t receivedAt = MonotonicNs();
    // Detached before the publisher stops, so the service no longer hands records to it.
    service.SetRecordConsumer(nullptr);
    const MqttFigures figures = publisher.GetFigures();
    publisher.Stop();
    // Counted from the first push until the broker had the records, not until the source was done:
    // 300,000 records in 4 s give 75,000 records/s.
    const double publishRate = static_cast<double>(figures.nPublished) / ((publishedAt - start) / 1e9);
    // The target is the bridge's rate to the broker; with a subscriber the figure is what the
    // broker forwards, shown beside it.
    std::string verdict = published && publishRate >= target ? "met" : "MISSED";
    if (subscribe)
        verdict = "the broker forwarding; the target is the run without";
    std::printf("  QoS %d, %s, %llu records of %zu bytes: pushed in %.3f s; broker had them all after %.3f s: "
                "%.0f records/s (target >= %.0f: %s); dropped %llu\n",
                qos, subscribe ? "one subscriber" : "no subscriber", static_cast<unsigned long long>(count),
                record.strText.size(), (pushed - start) / 1e9, (publishedAt - start) / 1e9, publishRate, target,
                verdict.c_str(), static_cast<unsigned long long>(figures.nDropped));
    if (subscriber) {
        const double receiveRate = static_cast<double>(subscriber->Count()) / ((receivedAt - start) / 1e9);
        std::printf("         subscriber received %llu%s after %.3f s: %.0f records/s\n",
                    static_cast<unsigned long long>(subscriber->Count()), received ? "" : " (not all)",
                    (receivedAt - start) / 1e9, receiveRate);
    }
    // If the broker used 3 s for 300,000 records, that is 10 us each and at most 100,000
    // records/s. A CPU reading of zero prints 0 rather than dividing by it.
    std::printf("         CPU per record: broker %.1f us (one thread: at most %.0f records/s)", brokerCpu * 1e6 / count,
                brokerCpu > 0 ? count / brokerCpu : 0.0);
    if (!subscriber)
        std::printf(", bridge %.1f us (at most %.0f records/s on one core)", bridgeCpu * 1e6 / count,
                    bridgeCpu > 0 ? count / bridgeCpu : 0.0);
    std::printf("\n");
    // Figures are printed; only records that never arrived make the run fail.
    return published && received;
}

// Pushes at a fixed pace instead of flat out, so the figure shows the path's delay and not a
// queue's length. Returns whether the subscriber got exactly the records pushed.
bool Latency(uint16_t port, int qos, uint32_t rate, double seconds)
{
    CSubscriber subscriber(port, qos);
    CMqttPublisher publisher(Options(port, qos));
    CTCPSessionMgr service(nullptr);
    service.SetRecordConsumer(&publisher);
    std::string error;
    if (!publisher.Start(error) || !WaitUntil([&] { return publisher.GetFigures().bConnected; }, 10))
        return false;
    MetadataRecord record;
    record.nDeviceId = 1;
    record.strText = MakeRecordTemplate();
    const uint64_t count = static_cast<uint64_t>(rate * seconds);
    const uint64_t start = MonotonicNs();
    for (uint64_t n = 1; n <= count; ++n) {
        // Reckoned from the start and not from the previous push, so one late wake-up does not
        // shift the rest: at 1000 records/s, record 5 is due 5 ms after the start.
        const uint64_t due = start + n * 1000000000ull / rate;
        // Sleeps at most 200 us at a time to wake close to the due time. If that time passes
        // between the two clock readings, the unsigned difference wraps to a huge number and the
        // minimum still holds the sleep to 200 us.
        while (MonotonicNs() < due)
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::min<uint64_t>(200, (due - MonotonicNs()) / 1000 + 1)));
        // The stamp is the real push time, not the due time, so a source that wakes late adds
        // nothing to the latency.
        StampRecord(record.strText.data(), MonotonicNs(), n);
        service.PushRecord(record);
    }
    // Running out of time only prints where the records are; the figures below still follow.
    if (!WaitUntil([&] { return subscriber.Count() >= count; }, 10)) {
        const MqttFigures figures = publisher.GetFigures();
        std::printf("  QoS %d: the subscriber has %llu of %llu records after 10 s; the publisher says %llu published, "
                    "%llu waiting, %llu dropped, %llu connections\n",
                    qos, static_cast<unsigned long long>(subscriber.Count()), static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(figures.nPublished),
                    static_cast<unsigned long long>(figures.nQueued), static_cast<unsigned long long>(figures.nDropped),
                    static_cast<unsigned long long>(figures.nConnects));
    }
    service.SetRecordConsumer(nullptr);
    publisher.Stop();
    const CLatencyHistogram latency = subscriber.Latency();
    const double p99 = latency.Percentile(0.99) / 1e6;
    std::printf("  QoS %d, %u records/s for %.0f s: %llu received; push -> subscriber p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms (target p99 < 5 ms: %s)\n",
                qos, rate, seconds, static_cast<unsigned long long>(latency.Count()), latency.Percentile(0.5) / 1e6,
                p99, latency.Max() / 1e6, p99 < 5.0 ? "met" : "MISSED");
    // Equality catches surplus as well as loss: QoS 1 permits a record to be delivered twice, and
    // that fails the run too.
    return latency.Count() == count;
}

// Deliveries/s of bench_fanout's flat run with 100 subscribers (0 when it failed), and what its
// publisher had published and dropped when it stopped.
struct FanoutRun {
    // These stay 0 when the tool does not start or does not print the line they are read from.
    double dRate = 0;
    unsigned long long nPublished = 0;
    unsigned long long nDropped = 0;
};

FanoutRun RunFanout(const std::vector<std::string>& env)
{
    // QV_BENCH_FANOUT: another build of the tool, to compare two builds of the publisher.
    const char* other = std::getenv("QV_BENCH_FANOUT");
    // The settings go in front as shell assignments, so they hold for this one command and not for
    // later runs: "QV_BENCH_MQTT_PORT=1883 QV_BENCH_MQTT_QOS=1 'tool' ...".
    std::string command;
    for (const std::string& each : env)
        command += each + " ";
    // The tool's error output is merged in, so the lines searched for are found on either stream.
    command += "'" + std::string(other != nullptr ? other : QV_BENCH_FANOUT_PATH) +
               "' --scenario flat --subscribers 100 --seconds 3 --no-redis 2>&1";
    FanoutRun run;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr)
        return run;
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
        if (const char* at = std::strstr(line, "deliveries/s (push start to last receipt)"); at != nullptr)
            run.dRate = std::atof(at + std::strlen("deliveries/s (push start to last receipt)"));
        // sscanf stops at the first mismatch, so a line that does not begin this way leaves both
        // counts as they were.
        std::sscanf(line, "mqtt: %llu published, %llu dropped", &run.nPublished, &run.nDropped);
    }
    // Waits for the tool to end, so two runs never compete for the machine.
    pclose(output);
    return run;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv)
{
    using namespace qv::bench;
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // --quick: fewer records; --only rate|latency|fanout: one part, for comparing two builds.
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }
    // With no --only every part runs; a name that is none of the three runs nothing and still
    // exits with 0.
    const auto wanted = [&](const char* part) { return only.empty() || only == part; };
    // The library requires this before any other call to it.
    mosquitto_lib_init();
    CBroker broker;
    std::string error;
    if (!broker.Start(error)) {
        std::printf("bench_mqtt: %s; skipped\n", error.c_str());
        // A machine without a usable broker counts as skipped, not as failed.
        return 0;
    }
    bool ok = true;
    if (wanted("rate")) {
        std::printf("MQTT publish rate to mosquitto on loopback (one publisher thread):\n");
        // `&=` and not `&&`, so a failed run does not keep the later ones from being measured. The
        // arguments are QoS, records, target rate and whether to subscribe.
        ok &= Rate(broker, 0, quick ? 50000 : 300000, 50000, false);
        ok &= Rate(broker, 0, quick ? 50000 : 300000, 50000, true);
        ok &= Rate(broker, 1, quick ? 20000 : 100000, 10000, false);
        ok &= Rate(broker, 1, quick ? 20000 : 100000, 10000, true);
    }
    if (wanted("latency")) {
        // Twenty seconds: one stall of the virtual machine's host (tens of milliseconds, seen
        // with and without the bridge's part in it) would alone decide the p99 of a short run.
        std::printf("MQTT latency:\n");
        ok &= Latency(broker.Port(), 1, 1000, quick ? 2 : 20);
        ok &= Latency(broker.Port(), 0, 1000, quick ? 2 : 20);
    }
    if (wanted("fanout")) {
        std::printf("TCP fan-out to 100 subscribers (bench_fanout flat), without and with MQTT publishing at QoS 1:\n");
        // Short runs on a small machine vary by tens of percent: three of each, interleaved, and
        // the medians compared.
        std::string mqttPort = "QV_BENCH_MQTT_PORT=";
        mqttPort += std::to_string(broker.Port());
        std::vector<FanoutRun> without;
        std::vector<FanoutRun> with;
        for (int run = 0; run < (quick ? 1 : 3); ++run) {
            without.push_back(RunFanout({}));
            with.push_back(RunFanout({mqttPort, "QV_BENCH_MQTT_QOS=1"}));
            std::printf("  run %d: deliveries/s without MQTT %.0f, with MQTT %.0f; the publisher meanwhile: %llu "
                        "records acknowledged by the broker, %llu dropped by its full queue\n",
                        run + 1, without.back().dRate, with.back().dRate, with.back().nPublished, with.back().nDropped);
        }
        // Takes its own copy, so sorting leaves the order of the runs alone. Rates of 900, 1200
        // and 1000 give index 1, which is 1000; a quick run has one entry, at index 0.
        const auto median = [](std::vector<FanoutRun> runs) {
            std::sort(runs.begin(), runs.end(),
                      [](const FanoutRun& a, const FanoutRun& b) { return a.dRate < b.dRate; });
            return runs[runs.size() / 2].dRate;
        };
        // A failed run has rate 0, so a zero median gives ratio 0 instead of a division by zero.
        const double ratio = median(without) > 0 ? median(with) / median(without) : 0;
        std::printf("  median deliveries/s without MQTT %.0f, with MQTT %.0f: %.2fx (target >= 0.8x: %s)\n",
                    median(without), median(with), ratio, ratio >= 0.8 ? "met" : "MISSED");
        // With three runs of each kind, a single failed one still leaves a median above 0 and
        // passes; two failed ones do not.
        ok &= median(without) > 0 && median(with) > 0;
    }
    return ok ? 0 : 1;
}
