// Stopwatch in milliseconds with pause and resume.
#pragma once

#include <cstdint>

class Chrono {
public:
    Chrono();
    ~Chrono() = default;

    // Restarts from now, running; returns 0.
    int reset();
    // Milliseconds since the last lap (frozen elapsed time while paused); the lap point moves on.
    float lap();
    // Milliseconds since the start (frozen while paused); moves the lap point to now.
    float elapsed();
    // Running: the lap point takes the start point, returns 0. Paused: resumes, excluding the
    // pause.
    float start();
    // Pauses (when running) and returns the frozen elapsed time.
    float stop();

private:
    // A reading of the monotonic clock. The fields are shifted separately on resume, so the
    // microseconds may leave 0..999999; differences stay exact.
    struct TimePoint {
        int64_t sec;
        int64_t usec;
    };
    static TimePoint now();
    static double diffMs(const TimePoint& to, const TimePoint& from);

    bool m_paused;
    TimePoint m_start;
    TimePoint m_lap;
    TimePoint m_stop;
};

// Process-wide stopwatch, constructed when the library is loaded.
extern Chrono chrono;
