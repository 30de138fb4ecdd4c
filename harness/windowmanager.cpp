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

using namespace std::chrono_literals;

// ICCCM: a manager sets WM_STATE on each client window it manages, to
// NormalState while the window is shown.
static bool managed(Display *d, Window w)
{
    Atom wmstate = XInternAtom(d, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    bool normal = XGetWindowProperty(d, w, wmstate, 0, 2, False, wmstate, &type, &format,
                                     &n, &after, &data) == Success &&
                  data && n >= 1 && format == 32 &&
                  *reinterpret_cast<long *>(data) == NormalState;
    if (data)
        XFree(data);
    return normal;
}

windowmanager startwm(Display *d, const std::vector<std::string> &command,
                      const std::vector<std::string> &env)
{
    windowmanager wm;
    char tmpl[] = "/tmp/vorbel-wm-XXXXXX";
    if (!mkdtemp(tmpl))
        return wm;
    wm.home = tmpl;
    std::string display = DisplayString(d);
    pid_t pid = forkchild();
    if (pid == 0) {
        quietchild();
        setenv("DISPLAY", display.c_str(), 1);
        setenv("HOME", wm.home.c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (auto &e : env) {
            auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execargv(command);
    }
    wm.pid = pid;

    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    long long end = nowms() + 10000;
    long long mapped = 0;
    while (!managed(d, probe) && nowms() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            wm.pid = -1;
            break;
        }
        // A request the manager let fall is asked again.
        if (nowms() - mapped > 1000) {
            XUnmapWindow(d, probe);
            XMapWindow(d, probe);
            XSync(d, False);
            mapped = nowms();
        }
        std::this_thread::sleep_for(20ms);
    }
    bool ready = wm.pid > 0 && managed(d, probe);
    XDestroyWindow(d, probe);
    XSync(d, False);
    if (!ready)
        stopwm(wm);
    return wm;
}

void stopwm(windowmanager &wm)
{
    // fluxbox can hang in its own handler of SIGTERM, deadlocked on the
    // X library's lock: it gets a second to go before it is killed.
    endchild(wm.pid, SIGTERM, 1000);
    if (!wm.home.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(wm.home, ec);
        wm.home.clear();
    }
}

// The time stamp is that of a property change on a window of the
// caller's: some managers ignore a close that carries CurrentTime.
void closewindow(Display *d, Window client)
{
    Window stamp = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, stamp, PropertyChangeMask);
    XChangeProperty(d, stamp, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, stamp, PropertyChangeMask, &ev);
    XDestroyWindow(d, stamp);

    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ev.xproperty.time);
    e.xclient.data.l[1] = 2;  // from a pager
    XSendEvent(d, DefaultRootWindow(d), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
}
