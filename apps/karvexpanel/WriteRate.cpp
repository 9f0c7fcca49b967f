#include "WriteRate.h"

void TWriteRate::sample(qint64 nowMs, uint64_t count)
{
    if (!m_samples.empty() && (count < m_samples.back().count || nowMs < m_samples.back().ms))
        m_samples.clear();
    m_samples.push_back({nowMs, count});
    // Keep the newest sample at or before the window's start, so that the rate always spans a
    // whole window once there is one.
    while (m_samples.size() > 2 && m_samples[1].ms <= nowMs - WindowMs)
        m_samples.pop_front();
}

double TWriteRate::perSecond() const
{
    if (m_samples.size() < 2)
        return 0.0;
    const Sample &first = m_samples.front();
    const Sample &last = m_samples.back();
    if (last.ms <= first.ms)
        return 0.0;
    return double(last.count - first.count) * 1000.0 / double(last.ms - first.ms);
}
