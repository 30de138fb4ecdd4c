#include "harness/windowmanager.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/clock.h"
#include "harness/process.h"
#include "harness/procfs.h"
#include "harness/progress.h"
#include "harness/watchdog.h"
#include "harness/xwindow.h"

using namespace std::chrono_literals;

long wmstate(Display *d, Window w)
{
    Atom property = XInternAtom(d, "WM_STATE", False);
    property32 p = readproperty(d, w, property);
    return p.type == property && !p.values.empty() ? static_cast<long>(p.values[0]) : -1;
}

// ICCCM: a manager sets WM_STATE on each client window it manages, to
// NormalState while the window is shown and IconicState while it is
// hidden. mutter hides a window now and then as it starts, so either
// state means the window is taken.
static bool managed(Display *d, Window w)
{
    long state = wmstate(d, w);
    return state == NormalState || state == IconicState;
}

bool takesawindow(Display *d, pid_t manager)
{
    namedwait named("manager %d to take a window, on its way", manager);
    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    long long mapped = 0;
    // The state that ends the wait is the verdict: read again, it may
    // already have changed. For as long as the manager, below its guard,
    // is on its way to it.
    bool taken = false;
    for (progresswatch w = watchprogress(manager, hangms, true);
         !(taken = managed(d, probe)) && !astray(w);) {
        // A request the manager let fall is asked again.
        if (nowms() - mapped > 1000) {
            XUnmapWindow(d, probe);
            XMapWindow(d, probe);
            XSync(d, False);
            mapped = nowms();
        }
        std::this_thread::sleep_for(20ms);
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return taken;
}

windowmanager startwm(Display *d, const std::vector<std::string> &command,
                      const std::vector<std::string> &env)
{
    windowmanager wm;
    char tmpl[] = "/tmp/vorbel-wm-XXXXXX";
    if (!mkdtemp(tmpl))
        return wm;
    wm.home = tmpl;
    // Its own session bus, a helper dialog or anything else it starts
    // ends with it: the manager runs in a group of its own.
    std::vector<std::string> all = {std::string("DISPLAY=") + DisplayString(d),
                                    "HOME=" + wm.home, "XDG_CONFIG_HOME=" + wm.home,
                                    "XDG_CACHE_HOME=" + wm.home + "/cache",
                                    "DBUS_SESSION_BUS_ADDRESS"};
    all.insert(all.end(), env.begin(), env.end());
    wm.pid = startgroup(command, all, {}, wm.home);
    if (!takesawindow(d, wm.pid))
        stopwm(wm);  // ends it, or reaps it where it ended
    return wm;
}

void stopwm(windowmanager &wm)
{
    // fluxbox can hang in its own handler of SIGTERM, deadlocked on the
    // X library's lock: its guard gives it a second, then kills it.
    endgroup(wm.pid);
    if (!wm.home.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(wm.home, ec);
        wm.home.clear();
    }
}

Time servertime(Display *d)
{
    Window stamp = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, stamp, PropertyChangeMask);
    XChangeProperty(d, stamp, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, stamp, PropertyChangeMask, &ev);
    XDestroyWindow(d, stamp);
    return ev.xproperty.time;
}

// Some managers ignore a close that carries CurrentTime.
void closewindow(Display *d, Window client)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(servertime(d));
    e.xclient.data.l[1] = 2;  // from a pager
    XSendEvent(d, DefaultRootWindow(d), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
}

void listenforpongs(Display *d)
{
    XWindowAttributes a;
    XGetWindowAttributes(d, DefaultRootWindow(d), &a);
    XSelectInput(d, DefaultRootWindow(d), a.your_event_mask | SubstructureNotifyMask);
    XSync(d, False);
}

Time ping(Display *d, Window client)
{
    Time t = servertime(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "_NET_WM_PING", False));
    e.xclient.data.l[1] = static_cast<long>(t);
    e.xclient.data.l[2] = static_cast<long>(client);
    XSendEvent(d, client, False, NoEventMask, &e);
    XSync(d, False);
    return t;
}

// Server times are 32 bits on the wire; Xlib sign-extends format-32
// client message data into a long, so a time with bit 31 set, as a
// server up for 24.8 days gives, comes back as another long.
bool sametime(Time a, Time b)
{
    return (a & 0xffffffffu) == (b & 0xffffffffu);
}

// The answer to the ping of time t for client, among the events that
// have come: taken from the queue when found, the others left there.
bool pongcame(Display *d, Window client, Time t)
{
    struct wanted {
        Window root, client;
        Atom protocols, ping;
        Time t;
    } w{DefaultRootWindow(d), client, XInternAtom(d, "WM_PROTOCOLS", False),
        XInternAtom(d, "_NET_WM_PING", False), t};
    auto match = [](Display *, XEvent *e, XPointer arg) -> Bool {
        auto *want = reinterpret_cast<wanted *>(arg);
        const XClientMessageEvent &m = e->xclient;
        return e->type == ClientMessage && m.window == want->root &&
               m.message_type == want->protocols && m.format == 32 &&
               static_cast<Atom>(m.data.l[0]) == want->ping &&
               sametime(static_cast<Time>(m.data.l[1]), want->t) &&
               static_cast<Window>(m.data.l[2]) == want->client;
    };
    XEvent e;
    XSync(d, False);
    return XCheckIfEvent(d, &e, match, reinterpret_cast<XPointer>(&w));
}

bool waitpong(Display *d, Window client, Time t, pid_t answerer)
{
    namedwait named("the answer to the ping of time %lu from window %#lx", t, client);
    for (progresswatch w = watchprogress(answerer); !pongcame(d, client, t);) {
        if (astray(w))
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Top-level clients sit one level below the manager's frames, or on the
// root itself.
static Window transientin(Display *d, Window w, Window owner, int depth)
{
    Window transient = 0;
    if (XGetTransientForHint(d, w, &transient) && transient == owner)
        return w;
    if (depth == 0)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++)
        found = transientin(d, children[i], owner, depth - 1);
    if (children)
        XFree(children);
    return found;
}

Window waittransient(Display *d, Window owner, pid_t manager)
{
    namedwait named("a viewable window transient for %#lx", owner);
    for (progresswatch w = watchprogress(manager, hangms, true);;) {
        XSync(d, False);
        if (Window t = transientin(d, DefaultRootWindow(d), owner, 2)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, t, &a) && a.map_state == IsViewable)
                return t;
        }
        if (astray(w))
            return 0;
        std::this_thread::sleep_for(20ms);
    }
}
