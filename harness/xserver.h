// A private X server for tests and tools, on a display number of its own
// choosing, away from any desktop's: Xvfb, or one of the servers people
// run programs on, each started with what it needs around it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class serverkind {
    xvfb,      // the virtual framebuffer
    xorg,      // the real Xorg server with the dummy video driver (needs root)
    xephyr,    // Xephyr, nested in an Xvfb of its own
    xvnc,      // TigerVNC's Xvnc, no password and no TCP port
    xwayland,  // Xwayland under a headless weston
    xnest,     // Xnest, nested in an Xvfb of its own at the same depth
    mutter,    // GNOME on Wayland: mutter, headless, and the Xwayland it starts
};

struct xserver {
    pid_t pid = -1;
    std::string name;           // ":N"
    pid_t host = -1;            // what the server runs inside: an Xvfb, weston
    std::string scratch;        // its configuration and runtime files
    bool xauthority = false;    // it set XAUTHORITY for this process and its children
    std::vector<int> displays;  // mutter's, whose locks it may leave when killed
};

// screen is WIDTHxHEIGHTxDEPTH; extra goes on the server's command line.
// mutter chooses its display itself and asks for its own authorization:
// while it runs, XAUTHORITY names that file.
xserver startxserver(const std::string &screen = "1024x768x24",
                     serverkind kind = serverkind::xvfb,
                     const std::vector<std::string> &extra = {});
void stopxserver(xserver &server);
const char *kindname(serverkind kind);
