#include "Chrono.h"

#include <ctime>

Chrono chrono;

Chrono::Chrono() : m_paused(false)
{
    reset();
    start();
}

// A monotonic clock in 64 bits: wall-clock steps never make a measured interval negative and
// the seconds never wrap.
Chrono::TimePoint Chrono::now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return TimePoint{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

// Raw field differences; microseconds are never normalised into seconds, the sum stays exact.
double Chrono::diffMs(const TimePoint& to, const TimePoint& from)
{
    const double ds = static_cast<double>(to.sec - from.sec);
    const double dus = static_cast<double>(to.usec - from.usec);
    return ds * 1000.0 + dus / 1000.0;
}

int Chrono::reset()
{
    m_start = m_lap = m_stop = now();
    m_paused = false;
    return 0;
}

float Chrono::lap()
{
    if (m_paused) return static_cast<float>(diffMs(m_stop, m_start));
    const TimePoint t = now();
    const double ms = diffMs(t, m_lap);
    m_lap = t;
    return static_cast<float>(ms);
}

float Chrono::elapsed()
{
    if (m_paused) return static_cast<float>(diffMs(m_stop, m_start));
    const TimePoint t = now();
    m_lap = t;
    return static_cast<float>(diffMs(t, m_start));
}

float Chrono::start()
{
    if (!m_paused) {
        m_lap = m_start;
        return 0.0f;
    }
    // Shift the start and lap points by the pause so that it is not counted.
    const TimePoint t = now();
    const int64_t dsec = t.sec - m_stop.sec;
    const int64_t dusec = t.usec - m_stop.usec;
    m_start.sec += dsec;
    m_start.usec += dusec;
    m_lap.sec += dsec;
    m_lap.usec += dusec;
    m_paused = false;
    return elapsed();
}

float Chrono::stop()
{
    if (!m_paused) {
        m_stop = now();
        m_paused = true;
    }
    return elapsed();
}
