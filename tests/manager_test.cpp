// What the harness asks of window managers: a ping answered, by a pong
// that may have any bit of its time set and is not another protocol's
// message; and a manager started is known by the state it gives a window.
#include "tests/xfixture.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness/windowmanager.h"

class harness_test : public xprogram {};

// The program's answer to a ping stamped with bit 31 set, as from a
// server up for more than 24.8 days: Xlib gives it back sign-extended.
TEST_F(harness_test, a_pong_past_bit_31_answers_its_ping)
{
    const Time stamp = 0xafeb2173u;
    Window client = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    listenforpongs(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = DefaultRootWindow(d);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "_NET_WM_PING", False));
    e.xclient.data.l[1] = static_cast<long>(static_cast<std::int32_t>(stamp));
    e.xclient.data.l[2] = static_cast<long>(client);
    XSendEvent(d, DefaultRootWindow(d), False,
               SubstructureNotifyMask | SubstructureRedirectMask, &e);
    EXPECT_TRUE(waitpong(d, client, stamp, server.pid));  // the server passes it
    EXPECT_FALSE(sametime(0x80000000u, 0x80000001u));
}

// Only the ping protocol's answer is a pong: the same message of another
// protocol, one whose atom comes after _NET_WM_PING's, is not.
TEST_F(harness_test, a_message_of_another_protocol_is_no_pong)
{
    const Time stamp = 4242;
    Window client = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    listenforpongs(d);
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Atom other = XInternAtom(d, "VORBEL_TEST_OTHER_PROTOCOL", False);
    ASSERT_GT(other, ping) << "the other protocol's atom is made after the ping's";
    auto send = [&](Atom protocol) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = DefaultRootWindow(d);
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(protocol);
        e.xclient.data.l[1] = static_cast<long>(stamp);
        e.xclient.data.l[2] = static_cast<long>(client);
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
    };
    send(other);
    XSync(d, False);
    EXPECT_FALSE(pongcame(d, client, stamp))
        << "another protocol's message taken for a pong";
    send(ping);
    EXPECT_TRUE(waitpong(d, client, stamp, server.pid));  // the server passes it
}

// A wait for a pong or a dialog ends, with none, once the process that
// would give it has ended: here one not yet reaped, so that its number
// is its own. Neither a dialog not yet shown nor one shown for another
// window is taken for the one awaited.
TEST_F(harness_test, a_wait_on_a_process_that_has_ended_ends_with_nothing)
{
    Window client = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Window later = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Window another = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetTransientForHint(d, another, later);  // a window made after the client's
    XMapWindow(d, another);
    Window unshown = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetTransientForHint(d, unshown, client);
    XSync(d, False);
    listenforpongs(d);
    pid_t ended = forkchild(SIGKILL);
    if (ended == 0)
        _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(waitpong(d, client, 4242, ended)) << "a pong that was never sent";
    EXPECT_EQ(waittransient(d, client, ended), 0u) << "a dialog that was never shown";
    endchild(ended, SIGKILL, 0);
}

// A manager has taken a window once it has given it a WM_STATE, shown or
// hidden, whichever it is when the wait looks; one that ends first has
// taken nothing. The manager here is a child of the test's, which does
// one of these to the first window mapped.
enum managerkind { shows, hides, showsthenhides, quits };

const char *const managernames[] = {"shows", "hides", "shows_then_hides", "quits"};

struct manages {
    managerkind kind;
    bool taken;
};

static void PrintTo(const manages &c, std::ostream *os)
{
    *os << managernames[c.kind] << (c.taken ? ", taken" : ", not taken");
}

class takes_a_window_test : public xprogram,
                            public ::testing::WithParamInterface<manages> {};

static void setwmstate(Display *d, Window w, long state)
{
    Atom property = XInternAtom(d, "WM_STATE", False);
    long values[2] = {state, None};
    XChangeProperty(d, w, property, property, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(values), 2);
    XSync(d, False);
}

static void fakemanager(const std::string &name, managerkind kind, int ready)
{
    Display *m = XOpenDisplay(name.c_str());
    if (!m)
        _exit(1);
    XSelectInput(m, DefaultRootWindow(m), SubstructureRedirectMask);
    XSync(m, False);
    close(ready);
    for (XEvent e;;) {
        XNextEvent(m, &e);
        if (e.type != MapRequest)
            continue;
        Window w = e.xmaprequest.window;
        if (kind == quits)
            _exit(0);
        if (kind != hides) {
            XMapWindow(m, w);
            setwmstate(m, w, NormalState);
        }
        if (kind != shows) {
            XUnmapWindow(m, w);
            setwmstate(m, w, IconicState);
        }
    }
}

TEST_P(takes_a_window_test, is_known_by_the_window_state_it_gives)
{
    const manages c = GetParam();
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t manager = forkchild();
    if (manager == 0) {
        close(ready[0]);
        fakemanager(server.name, c.kind, ready[1]);
    }
    close(ready[1]);
    readall(ready[0], onitsway, manager);  // its end of file: it has the root's redirect
    close(ready[0]);
    bool taken = takesawindow(d, manager);
    endchild(manager, SIGKILL, 1000);
    EXPECT_EQ(taken, c.taken) << "a manager that " << managernames[c.kind]
                              << " the window";
}

INSTANTIATE_TEST_SUITE_P(managers, takes_a_window_test,
                         ::testing::Values(manages{shows, true}, manages{hides, true},
                                           manages{showsthenhides, true},
                                           manages{quits, false}),
                         [](const auto &row) { return managernames[row.param.kind]; });
