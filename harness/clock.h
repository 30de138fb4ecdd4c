// Milliseconds on the steady clock, for the harness's timeouts.
#pragma once

#include <chrono>

inline long long nowms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The bound of a wait for something that comes by itself when the program
// is right (a window, a line, an answer, an end): it only stops a test
// from hanging, so it is generous, and a loaded machine never meets it.
constexpr int hangms = 30000;
