// The in-flight window without a broker: the orders of acknowledgement a broker and the library
// can produce, which a live broker shows only now and then.
#include <deque>
#include <gtest/gtest.h>
#include <vector>

#include "mqtt/MqttInFlight.h"

namespace qv {
namespace {

MqttMessage Numbered(uint64_t sequence)
{
    MqttMessage message;
    message.nSequence = sequence;
    message.strTopic = "t";
    message.strPayload = "record " + std::to_string(sequence);
    return message;
}

TEST(MqttInFlight, AcknowledgedNumberMovesOnlyOverAnUnbrokenRun)
{
    CMqttInFlight window;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        window.Add(Numbered(sequence));
        EXPECT_EQ(window.Assign(static_cast<int>(sequence) + 10).nCount, 0u);
    }
    // An unnumbered message (no journal numbering) between numbered ones.
    window.Add(Numbered(0));
    EXPECT_EQ(window.Assign(14).nCount, 0u);

    // The later acknowledged first: nothing leaves while the first is outstanding.
    EXPECT_EQ(window.Finish(13).nCount, 0u);
    EXPECT_EQ(window.Finish(14).nCount, 0u);
    EXPECT_EQ(window.Finish(12).nCount, 0u);
    const CMqttInFlight::Done done = window.Finish(11);
    EXPECT_EQ(done.nCount, 4u);
    EXPECT_EQ(done.nLastSequence, 3u);  // the unnumbered last one does not take it back to 0
    EXPECT_EQ(window.Count(), 0u);

    // A QoS 0 message reported written inside the library's call, before its id is known.
    window.Add(Numbered(4));
    EXPECT_EQ(window.Finish(15).nCount, 0u);
    const CMqttInFlight::Done early = window.Assign(15);
    EXPECT_EQ(early.nCount, 1u);
    EXPECT_EQ(early.nLastSequence, 4u);
}

TEST(MqttInFlight, StatusAcknowledgementsFinishNoRecordAndUnfinishedGoBackInOrder)
{
    CMqttInFlight window;
    window.AddStatus(7, false);
    EXPECT_TRUE(window.FinishStatus(7));
    // The library's ids come round: once the status was acknowledged, a record may carry its id.
    window.Add(Numbered(1));
    window.Assign(7);
    EXPECT_FALSE(window.FinishStatus(7));
    EXPECT_EQ(window.Finish(7).nCount, 1u);

    window.AddStatus(8, true);
    EXPECT_FALSE(window.LastStatusDone());
    for (uint64_t sequence = 2; sequence <= 4; ++sequence) {
        window.Add(Numbered(sequence));
        window.Assign(static_cast<int>(sequence) + 20);
    }
    EXPECT_EQ(window.Finish(23).nCount, 0u);  // record 3 finished, behind the outstanding 2
    EXPECT_TRUE(window.FinishStatus(8));
    EXPECT_TRUE(window.LastStatusDone());

    std::deque<MqttMessage> outbox{Numbered(5)};
    window.ReturnTo(outbox);
    std::vector<uint64_t> order;
    for (const MqttMessage& message : outbox)
        order.push_back(message.nSequence);
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 4, 5}));
    EXPECT_EQ(outbox.front().strPayload, "record 2");
    EXPECT_EQ(window.Count(), 0u);
}

}  // namespace
}  // namespace qv
