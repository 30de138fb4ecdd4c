// The program's windows as the harness finds and uses them: each
// program's own of two, a click only once the window is under the
// pointer, and a question of a window that leaves the error handler as
// it was.
#include "tests/xfixture.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

class harness_test : public xprogram {};

// With two programs' windows on the server, as when one has just been
// stopped and the next started, each program's is found as its own.
TEST_F(harness_test, the_window_found_is_the_programs_own)
{
    running first = startvorbel(server.name);
    Window a = findvorbel(d, onitsway, first.pid);
    prog = startvorbel(server.name);
    Window b = findvorbel(d, onitsway, prog.pid);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b) << "the first program's window taken for the second's";
    EXPECT_EQ(findvorbel(d, 0, first.pid), a);
    stopvorbel(first);
}

// The next event on d before the time END (nowms), if any.
static bool nextevent(Display *d, XEvent &e, long long end)
{
    while (!XPending(d)) {
        long long left = end - nowms();
        if (left <= 0)
            return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    XNextEvent(d, &e);
    return true;
}

// A click waits until its window is the one under the pointer: a window
// over it for a while, as mutter's guard window over a new one, takes no
// press meant for the window below.
TEST_F(harness_test, a_click_waits_until_its_window_is_under_the_pointer)
{
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask;
    Window target =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    a.event_mask = ButtonPressMask | PointerMotionMask;
    Window cover =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    // The pointer away from both, so that only the click brings it over.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 500, 500);
    XMapWindow(d, target);
    XMapRaised(d, cover);
    XSync(d, False);
    // The click on a connection of its own, as Xlib's are one thread's.
    std::string name = server.name;
    std::atomic<bool> clicked = false;
    std::thread clicker([name, target, &clicked] {
        if (Display *c = XOpenDisplay(name.c_str())) {
            clickat(c, target, 50, 50);
            XCloseDisplay(c);
        }
        clicked = true;
    });
    // The cover is taken away once the click has moved the pointer over
    // it twice: a click that did not wait would have pressed by then.
    int moves = 0;
    bool covered = false, pressed = false;
    XEvent e{};
    // Until the press, or the click is through and all it made has come:
    // the clicker's connection was synced, and a sync here then brings
    // every event the server made of it.
    for (bool last = false; !pressed;) {
        if (!nextevent(d, e, nowms() + 100)) {
            if (last)
                break;
            last = clicked;
            XSync(d, False);
            continue;
        }
        if (e.type == MotionNotify && e.xmotion.window == cover && ++moves == 2) {
            XUnmapWindow(d, cover);
            XFlush(d);
        } else if (e.type == ButtonPress) {
            covered = e.xbutton.window == cover;
            pressed = true;
        }
    }
    clicker.join();
    EXPECT_GE(moves, 2) << "the pointer came over the cover " << moves << " times";
    EXPECT_TRUE(pressed) << "no press came";
    EXPECT_FALSE(covered) << "the press went to the window over the one clicked";
}

// Whether a window exists is asked without an error for the caller, and
// the error handler found is put back.
static int errorsseen = 0;

static int counterror(Display *, XErrorEvent *)
{
    errorsseen++;
    return 0;
}

TEST_F(harness_test, asking_for_a_window_leaves_the_error_handler)
{
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d, w);
    auto before = XSetErrorHandler(counterror);
    XMapWindow(d, w);  // its error still on the way
    EXPECT_TRUE(windowexists(d, DefaultRootWindow(d)));
    EXPECT_EQ(errorsseen, 1)
        << "an error before the question did not reach the caller's handler";
    EXPECT_FALSE(windowexists(d, w));
    EXPECT_EQ(errorsseen, 1) << "the question's own error reached the caller's handler";
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    XSync(d, False);
    XSetErrorHandler(before);
    EXPECT_EQ(errorsseen, 2)
        << "an error after the question did not reach the caller's handler";
}
