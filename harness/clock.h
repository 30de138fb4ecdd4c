// Milliseconds on the steady clock, for the harness's timeouts.
#pragma once

#include <chrono>

inline long long nowms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
