// A private X server for tests and tools, on a display number of its own
// choosing, away from any desktop's: Xvfb, or one of the servers people
// run programs on, each started with what it needs around it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/sweeper.h"

enum class serverkind {
    xvfb,      // the virtual framebuffer
    xorg,      // the real Xorg server with the dummy video driver (needs root)
    xephyr,    // Xephyr, nested in an Xvfb of its own
    xvnc,      // TigerVNC's Xvnc, no password and no TCP port
    xwayland,  // Xwayland under a headless weston
    xnest,     // Xnest, nested in an Xvfb of its own at the same depth
    mutter,    // GNOME on Wayland: mutter, headless, and the Xwayland it starts
};

// A file as it was when seen: the same path may later be another's, and
// a new file may get a freed inode's number, but not its time of making.
struct fileidentity {
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtimens = 0;
};

// What mutter's Xwayland made for one of its displays, as it made them.
struct displayfiles {
    int number = -1;
    fileidentity lock, socket;
};

struct xserver {
    pid_t pid = -1;
    bool guarded = false;        // pid is a guard's, over the server's session
    std::string name;            // ":N"
    pid_t host = -1;             // what the server runs inside: an Xvfb, weston
    std::string scratch;         // its configuration and runtime files
    sweeper sweep;               // which removes them, however the harness ends
    bool xauthority = false;     // it set XAUTHORITY for this process and its children
    std::string oldxauthority;   // what XAUTHORITY was before
    bool hadxauthority = false;  // whether it was set at all
    std::vector<displayfiles>
        displays;  // its own and its host's, whose files it may leave when killed
};

// Removes PATH only if it is still the file seen as IDENTITY. Another's
// file is left where it is, untouched. One that is still the same is
// moved aside and compared again, since it may be replaced between the
// two looks, and put back if it turned out to be another's: only then is
// another's file briefly absent. True if it was removed.
bool removeifsame(const std::string &path, const fileidentity &identity);
fileidentity identityof(const std::string &path);
// The same file, not one made since at the same path.
bool sameidentity(const fileidentity &a, const fileidentity &b);

// Where display N's socket and lock are, as every X server places them.
std::string socketpath(int number);
std::string lockpath(int number);
// What an X server writes in its lock: its pid in ten columns, a newline.
std::string lockline(pid_t pid);
// Display N's lock for the caller, as an X server makes it: whole in a
// file of its own first, then linked into place, since a server takes an
// empty lock, or one whose process is gone, for stale and would take the
// number. 1: placed, 0: the number is taken, -1: the system said no.
int placelock(int number);
// Display N's abstract socket, which the X library tries before the path,
// bound and never listened on; -1 if another has it. While it is held, a
// server of another /tmp (a root of its own on this machine's network)
// cannot take the number, and a client refused there comes by the path.
int holdabstract(int number);

// screen is WIDTHxHEIGHTxDEPTH; extra goes on the server's command line.
// mutter chooses its display itself and asks for its own authorization:
// while it runs, XAUTHORITY names that file.
xserver startxserver(const std::string &screen = "1024x768x24",
                     serverkind kind = serverkind::xvfb,
                     const std::vector<std::string> &extra = {});
void stopxserver(xserver &server);
const char *kindname(serverkind kind);
