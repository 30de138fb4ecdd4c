// Where a test was when ctest ends it for its time: ctest kills a test
// that outlives its TIMEOUT without a word. Each wait of the harness
// names itself as it begins; a little before the test's time is up, an
// alarm writes the last one named to standard error.
#pragma once

// printf-style; kept until the next wait names itself.
void waitingfor(const char *format, ...) __attribute__((format(printf, 1, 2)));
// From VORBEL_TEST_TIMEOUT, the test's TIMEOUT in seconds as the build
// sets it; nothing without it.
void armwatchdog();
void disarmwatchdog();
