#include "mqtt/MqttInFlight.h"

#include <utility>

namespace qv {

const MqttMessage& CMqttInFlight::Add(MqttMessage message)
{
    m_entries.push_back({std::move(message), false});
    return m_entries.back().message;
}

CMqttInFlight::Done CMqttInFlight::Assign(int mid)
{
    if (m_earlyDone.erase(mid) != 0) {
        m_entries.back().bDone = true;
        return TakeDone();
    }
    m_ordinalOfMid[mid] = m_nFrontOrdinal + m_entries.size() - 1;
    return {};
}

CMqttInFlight::Done CMqttInFlight::Finish(int mid)
{
    const auto found = m_ordinalOfMid.find(mid);
    if (found == m_ordinalOfMid.end()) {
        m_earlyDone.insert(mid);
        return {};
    }
    m_entries[found->second - m_nFrontOrdinal].bDone = true;
    m_ordinalOfMid.erase(found);
    return TakeDone();
}

void CMqttInFlight::AddStatus(int mid, bool last)
{
    m_statusMids.insert(mid);
    if (last) {
        m_nLastStatusMid = mid;
        m_bLastStatusDone = false;
    }
}

bool CMqttInFlight::FinishStatus(int mid)
{
    if (m_statusMids.erase(mid) == 0)
        return false;
    if (mid == m_nLastStatusMid)
        m_bLastStatusDone = true;
    return true;
}

void CMqttInFlight::ReturnTo(std::deque<MqttMessage>& outbox)
{
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (!it->bDone)
            outbox.push_front(std::move(it->message));
    }
    m_entries.clear();
}

CMqttInFlight::Done CMqttInFlight::TakeDone()
{
    Done done;
    while (!m_entries.empty() && m_entries.front().bDone) {
        if (m_entries.front().message.nSequence != 0)
            done.nLastSequence = m_entries.front().message.nSequence;
        m_entries.pop_front();
        ++m_nFrontOrdinal;
        ++done.nCount;
    }
    return done;
}

}  // namespace qv
