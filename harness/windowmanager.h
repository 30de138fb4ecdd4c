// A window manager on a private server, for the tests that need one:
// started with a scratch home of its own, and ready only once it has
// managed a window of the caller's.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct windowmanager {
    pid_t pid = -1;
    std::string home;  // its configuration files, removed with it
};

// A manager can name itself on the root before it acts on map requests,
// and a map request that falls between the two is never granted: so this
// maps a window of its own and waits until the manager has taken it.
// pid stays -1 when the manager did not start or took nothing in time.
windowmanager startwm(Display *d, const std::vector<std::string> &command,
                      const std::vector<std::string> &env = {});  // NAME=VALUE
void stopwm(windowmanager &wm);
// Maps a window of the caller's until the manager, whose process is
// given, has taken it: false if it ended or took nothing in time.
bool takesawindow(Display *d, pid_t manager);
// A client's WM_STATE as its manager set it (NormalState, IconicState,
// WithdrawnState), or -1 where no manager has set one.
long wmstate(Display *d, Window w);
// The server's time now, from a property change on a window of the caller's.
Time servertime(Display *d);
// A close request for a managed client, as a taskbar or pager sends it:
// _NET_CLOSE_WINDOW to the root, with a time stamp from the server.
void closewindow(Display *d, Window client);
// EWMH's _NET_WM_PING, as a manager sends it, with a server time stamp,
// which it returns. The answer comes on the root: listen there first.
void listenforpongs(Display *d);
Time ping(Display *d, Window client);
// Two server times as the 32 bits they are, however Xlib widened them.
bool sametime(Time a, Time b);
bool pongcame(Display *d, Window client, Time t);  // already, without waiting
// For as long as the process that answers is on its way: the client's,
// or the server's where the caller sends the answer itself.
bool waitpong(Display *d, Window client, Time t, pid_t answerer);
// A viewable window that is transient for owner, such as a manager's
// dialog about it, for as long as the manager (with all below it) is on
// its way; 0 when it has gone astray without one.
Window waittransient(Display *d, Window owner, pid_t manager);
