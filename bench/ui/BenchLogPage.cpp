// The Log page alone, shown on Qt's offscreen platform, fed at a steady rate by its own event
// loop as the window feeds it: a sent block and a source note per event. Once both panes are at
// their cap the process's memory should stay where it is. BENCH_LOG_RATE events a second
// (default 2000, ten times the window's bench, so that a minute here is ten there) for
// BENCH_LOG_SECONDS (default 60); prints RSS, the heap in use and the large blocks every tenth
// of the run, and the CPU the page took.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <string>

#include "ui/LogPage.h"
#include "ui/UiLook.h"

namespace {

long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

long Setting(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

double CpuSeconds()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    qv::CreateSharedFont();
    const long rate = Setting("BENCH_LOG_RATE", 2000);
    const long seconds = Setting("BENCH_LOG_SECONDS", 60);

    qv::CLogPage page(nullptr);
    page.resize(600, 500);
    page.show();
    QApplication::processEvents();

    // A Soyal block and its note, about as long as the real ones.
    const std::string block =
        "Soyal 701 Server\r\nDevice-Id: 3\r\nDevice-Name: Node 3 Door 1\r\nTime: 2024/05/01 12:00:00\r\n"
        "Event: Normal Access by Tag\r\nCard: 00012:34567\r\nUser: 0042\r\nDoor: 1\r\n";
    const std::string note = "12:00:00 node 3 door 1 code 11 card 00012:34567 user 0042 access granted";

    QElapsedTimer clock;
    clock.start();
    long added = 0;
    long nextReport = 1;
    long firstRss = -1;
    double lastCpu = CpuSeconds();
    std::printf("%8s %10s %10s %10s %10s\n", "second", "cpu %", "rss MiB", "heap MiB", "large MiB");
    QTimer feed;
    feed.setInterval(5);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const long due = clock.elapsed() * rate / 1000;
        for (; added < due; ++added) {
            page.AddCallbackData(note + " " + std::to_string(added));
            page.AddSentData(block + std::to_string(added) + "\r\n", "127.0.0.1");
        }
        if (clock.elapsed() >= nextReport * seconds * 100) {
            const struct mallinfo2 heap = mallinfo2();
            const double cpu = CpuSeconds();
            const long rss = RssKiB();
            if (nextReport == 2)
                firstRss = rss;  // both panes are full by then
            std::printf("%8.0f %10.1f %10.1f %10.1f %10.1f\n", clock.elapsed() / 1000.0,
                        100.0 * (cpu - lastCpu) / (seconds / 10.0), rss / 1024.0,
                        static_cast<double>(heap.uordblks) / 1048576.0, static_cast<double>(heap.hblkhd) / 1048576.0);
            std::fflush(stdout);
            lastCpu = cpu;
            if (++nextReport > 10)
                QCoreApplication::exit(0);  // quit() would ask the page, which never closes itself
        }
    });
    feed.start();
    QApplication::exec();
    std::printf("%ld events; rss grew %.1f MiB from the second tenth of the run to its end\n", added,
                static_cast<double>(RssKiB() - firstRss) / 1024.0);
    return 0;
}
