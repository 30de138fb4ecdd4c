// Where a test was when ctest ends it for its time: ctest kills a test
// that outlives its TIMEOUT without a word. Each bounded wait of the
// harness names itself for as long as it lasts; a little before the
// test's time is up, a thread of the watchdog's own writes the wait then
// in progress to standard error. It only speaks: no wait of the test is
// interrupted or cut short by it.
#pragma once

// A wait's name, printf-style, from here to the end of the scope; the
// name of the wait around it, if any, comes back then.
struct namedwait {
    explicit namedwait(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ~namedwait();
    namedwait(const namedwait &) = delete;
    namedwait &operator=(const namedwait &) = delete;

    char outer[256];  // the name this one hides
};

// From VORBEL_TEST_TIMEOUT, the test's TIMEOUT in seconds as the build
// sets it; nothing without it.
void armwatchdog();
void disarmwatchdog();
// When it speaks, in ms from arming, for a TIMEOUT of that many seconds:
// in time to write before ctest's kill.
long long reportdue(int seconds);
