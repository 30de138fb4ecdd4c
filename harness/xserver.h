// A private X server for tests and tools, on a display number of its own
// choosing, away from any desktop's.
#pragma once

#include <sys/types.h>

#include <string>

struct xserver {
    pid_t pid = -1;
    std::string name;  // ":N"
};
xserver startxserver(const std::string &screen = "1024x768x24");
void stopxserver(xserver &server);
