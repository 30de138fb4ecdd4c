/*
 * Finds the window of class vorbel that another client made, drives it with synthetic input
 * through XTest, and reads back its pixels, colours and properties, all over the caller's own
 * connection. The search goes down from the root and takes a window by its class and, if asked,
 * its process; the drawing area is then the first child of the shell's first child. Clicks and key
 * presses first move the pointer until the server has it over the target. Xlib keeps one error
 * handler for the whole process, so the searches swap it and put it back after an XSync.
 */
#include "harness/xwindow.h"

#include <cstdint>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "harness/clock.h"
#include "harness/progress.h"
#include "harness/watchdog.h"

using namespace std::chrono_literals;

static int ignoreerror(Display *, XErrorEvent *)
{
    // Xlib ignores the value; what counts is returning at all, since the default handler ends the
    // process.
    return 0;
}

void tolerateerrors()
{
    XSetErrorHandler(ignoreerror);
}

// The process a window says it is of (_NET_WM_PID), or 0.
static pid_t pidof(Display *d, Window w)
{
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char *data = nullptr;
    pid_t pid = 0;
    // One 32-bit unit is asked for, yet Xlib hands format 32 items as longs, hence the unsigned
    // long below. A property of another type comes with n at 0, so pid stays 0.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
        data && format == 32 && n == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// A window of class vorbel at or below w, of process of if that is not
// 0: a window manager puts its frame between the root and the program's
// shell.
static Window findclass(Display *d, Window w, int depth, pid_t of)
{
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        bool match =
            std::strcmp(hint.res_class, "vorbel") == 0 && (!of || pidof(d, w) == of);
        XFree(hint.res_name);
        XFree(hint.res_class);
        // A match with no child yet is passed over, since drawingarea would find nothing in it.
        if (match && firstchild(d, w))
            return w;
    }
    // searchonce starts with 3 at the root, so windows up to three levels below it are looked at.
    if (depth == 0)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n))
        for (unsigned i = 0; i < n && !found; i++)
            found = findclass(d, children[i], depth - 1, of);
    if (children)
        XFree(children);
    return found;
}

// The search meets windows that other clients destroy under it (a
// program just stopped, say): errors while searching are expected.
static Window searchonce(Display *d, bool viewable, pid_t of = 0)
{
    auto before = XSetErrorHandler(ignoreerror);
    Window shell = findclass(d, DefaultRootWindow(d), 3, of);
    // The drawing area must be viewable before it can be read.
    Window area = drawingarea(d, shell);
    XWindowAttributes a;
    if (viewable &&
        !(area && XGetWindowAttributes(d, area, &a) && a.map_state == IsViewable))
        shell = 0;
    // Errors still on their way must arrive while ignoreerror is in place; the handler put back
    // might end the process over them.
    XSync(d, False);
    XSetErrorHandler(before);
    return shell;
}

bool windowexists(Display *d, Window w)
{
    // Errors of the caller's earlier requests are drawn in first, so that they reach the caller's
    // handler and are not swallowed here.
    XSync(d, False);
    auto before = XSetErrorHandler(ignoreerror);
    XWindowAttributes a;
    bool there = w && XGetWindowAttributes(d, w, &a);
    XSync(d, False);
    XSetErrorHandler(before);
    return there;
}

Window findvorbel(Display *d, int timeoutms, pid_t of)
{
    namedwait named("vorbel's window to be viewable, %s",
                    timeoutms == onitsway ? "while it is on its way" : "in its time");
    long long end = nowms() + timeoutms;
    progresswatch w = watchprogress(of);
    // The search comes before the deadline is tested, so a timed wait of 0 ms still looks once.
    do {
        if (Window shell = searchonce(d, true, of))
            return shell;
        std::this_thread::sleep_for(5ms);
    } while (timeoutms == onitsway ? !astray(w) : nowms() < end);
    return 0;
}

Window findshell(Display *d, pid_t of)
{
    return searchonce(d, false, of);
}

Window firstchild(Display *d, Window w)
{
    if (!w)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d, w, &root, &parent, &children, &n);
    // The server lists children from the bottom of the stack up, so this is the lowest one. n is
    // still 0 if the query failed.
    Window c = n ? children[0] : 0;
    if (children)
        XFree(children);
    return c;
}

Window drawingarea(Display *d, Window shell)
{
    // A missing shell or a missing middle window gives 0, as firstchild answers 0 for 0.
    return firstchild(d, firstchild(d, shell));
}

// The deepest window under the pointer, input-only ones included.
static Window underpointer(Display *d)
{
    Window at = DefaultRootWindow(d), root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    while (XQueryPointer(d, at, &root, &child, &rx, &ry, &wx, &wy, &mask) && child)
        at = child;
    return at;
}

// Whether w is inner or one of its ancestors.
static bool within(Display *d, Window inner, Window w)
{
    for (Window at = inner; at;) {
        if (at == w)
            return true;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, at, &root, &parent, &children, &n))
            return false;
        if (children)
            XFree(children);
        // The climb stops below the root, so the root counts as an ancestor of nothing.
        at = parent == root ? 0 : parent;
    }
    return false;
}

// Input goes where the pointer is only once w is the window under it: a
// manager may keep a window of its own (mutter has a full-screen
// input-only "guard window") over a new window for a while.
static void pointat(Display *d, Window w, int x = 350, int y = 300)
{
    namedwait named("window %#lx to be under the pointer", w);
    for (long long end = nowms() + hangms;;) {
        int rx, ry;
        Window child;
        // Translated again in each round, since a manager may move the window between two of them.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, 0);
        XSync(d, False);
        if (within(d, underpointer(d), w) || nowms() >= end)
            return;
        std::this_thread::sleep_for(10ms);
    }
}

static void pressbutton(Display *d, unsigned button)
{
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
    XSync(d, False);
}

void clickat(Display *d, Window w, int x, int y)
{
    pointat(d, w, x, y);
    pressbutton(d, 1);
}

void click(Display *d, Window w, unsigned button)
{
    pointat(d, w);
    pressbutton(d, button);
}

void presskey(Display *d, Window w)
{
    pointat(d, w);
    KeyCode k = XKeysymToKeycode(d, XK_a);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    XSync(d, False);
}

std::vector<unsigned long> grab(Display *d, Window w, int width, int height, int top)
{
    std::vector<unsigned long> px;
    // The server refuses a rectangle that is not wholly inside the window; with errors tolerated,
    // the caller then gets an empty vector.
    XImage *img = XGetImage(d, w, 0, top, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img)
        return px;
    px.reserve(static_cast<std::size_t>(width * height));
    // Pixel x, y ends up at index y * width + x: with a width of 700, pixel 5, 2 is at 1405.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            px.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return px;
}

unsigned long namedpixel(Display *d, const char *name)
{
    XColor screen, exact;
    XAllocNamedColor(d, DefaultColormap(d, DefaultScreen(d)), name, &screen, &exact);
    return screen.pixel;
}

property32 readproperty(Display *d, Window w, Atom name)
{
    property32 p;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so up to 64 MiB come in one request.
    if (XGetWindowProperty(d, w, name, 0, 1L << 24, False, AnyPropertyType, &p.type,
                           &p.format, &n, &after, &data) != Success)
        return {};
    if (data && p.format == 32) {
        auto *longs = reinterpret_cast<long *>(data);
        // The cast drops the sign extension: 0xffffffff arrives as -1 and is stored as 4294967295.
        for (unsigned long i = 0; i < n; i++)
            p.values.push_back(static_cast<std::uint32_t>(longs[i]));
    }
    if (data)
        XFree(data);
    return p;
}
