// A relay between the program and an X server, on a display of its own:
// it forwards both ways, counts what passes, and on demand stops reading
// from the program, so that the program's next write to the server fails,
// or holds the program's requests past a chosen one until released.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "harness/xserver.h"

struct xrelay {
    pid_t pid = -1;
    std::string name;           // ":N", for the program's DISPLAY
    int control = -1;           // commands to the relay
    int report = -1;            // its answers
    fileidentity lock, socket;  // as placed, for stoprelay to remove
};

// A MapWindow or ChangeProperty request of the program's, as it passed.
struct windowrequest {
    int opcode;  // 8: MapWindow, 18: ChangeProperty
    std::uint32_t window;
    std::uint32_t atom;  // the property changed; 0 for a map
};
constexpr int maxwindowrequests = 128;

// What the program has sent and been sent so far.
struct relaycounts {
    long requests = 0;          // X requests from the program
    long bytes = 0;             // bytes from the program, requests and set-up
    long writes = 0;            // reads that brought bytes from the program
    long replies = 0;           // replies from the server
    long repliesbeforemap = 0;  // replies before the program's first MapWindow
    // Round trips: replies the program waited for, counted once for each
    // batch of replies that answers what it sent since the batch before.
    long roundtrips = 0;
    long roundtripsbeforemap = 0;
    // The program's first maps and property changes, in the order sent.
    windowrequest windowrequests[maxwindowrequests] = {};
    int nwindowrequests = 0;
    bool holding = false;  // a hold's last request has passed, and nothing after it
};

xrelay startrelay(const std::string &server);
// The counts, once the relay has taken in all the program has written
// so far; false if the relay did not answer whole (it says so on standard
// error), and then it is not asked again. A relay that has died is such a
// failure, and does not end the caller by SIGPIPE.
[[nodiscard]] bool relaycount(xrelay &relay, relaycounts &counts);
void relaycut(xrelay &relay);  // stop reading from the program
// Passes the program's next k requests, counted from all it has written
// so far, and holds what follows them until released; counts as above,
// as the hold was set.
[[nodiscard]] bool relayhold(xrelay &relay, int k, relaycounts &counts);
void relayrelease(xrelay &relay);
void stoprelay(xrelay &relay);
