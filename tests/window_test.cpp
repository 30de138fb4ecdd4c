// The real vorbel binary on a private X server, driven as a user would.
#include "tests/xfixture.h"

#include "harness/scratch.h"

#include "harness/clock.h"
#include "harness/progress.h"
#include "harness/relay.h"
#include "harness/windowmanager.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono_literals;

class window_test : public xprogram {
  protected:
    void expectline(int n, int timeoutms = onitsway)
    {
        std::string line;
        ASSERT_TRUE(readline(prog, line, timeoutms)) << "no line for generation " << n;
        ASSERT_EQ(line, consoleline(n));
    }
    int catchpicture(int n, Window drawing, picture &pic)
    {
        int caught = catchgeneration(d, prog, n, drawing, pic);
        EXPECT_GE(caught, 0) << "no picture caught from generation " << n
                             << " on: " << whynotcaught(caught);
        return caught;
    }
};

TEST_F(window_test, idle_window_is_powderblue_and_silent)
{
    Window shell = start();
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(d, shell, &hint));
    EXPECT_STREQ(hint.res_class, "vorbel");
    XFree(hint.res_name);
    XFree(hint.res_class);

    picture pic = grab(d, area(shell), picwidth, picheight);
    picture blue(static_cast<std::size_t>(picwidth * picheight),
                 namedpixel(d, "powderblue"));
    EXPECT_EQ(firstdifference(pic, blue), "");
    // Answering a ping, it is in the toolkit's loop: a run would answer none.
    listenforpongs(d);
    EXPECT_TRUE(waitpong(d, shell, ping(d, shell), prog.pid));
    EXPECT_FALSE(linewaiting(prog));
    EXPECT_EQ(prog.outbuf, "");
}

// A build for another machine, run under emulation against a sysroot of
// that machine's packages, maps its libraries from there and nowhere else:
// the emulator's own are the host's.
TEST_F(window_test, libraries_of_its_own_machine)
{
    const char *sysroot = std::getenv("VORBEL_SYSROOT");
    if (!sysroot || !*sysroot)
        GTEST_SKIP() << "a native build: VORBEL_SYSROOT names a foreign build's sysroot";
    start();
    std::ifstream maps("/proc/" + std::to_string(prog.pid) + "/maps");
    std::set<std::string> fromsysroot;
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos || line.find(".so", slash) == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        if (path.rfind(sysroot, 0) == 0)
            fromsysroot.insert(path.substr(path.rfind('/') + 1));
        else
            EXPECT_NE(path.find("/x86_64-linux-gnu/"), std::string::npos)
                << path << " is neither the emulator's nor from the sysroot";
    }
    for (const char *lib : {"libXm.so", "libXt.so", "libX11.so", "libc.so"}) {
        bool found = false;
        for (auto &f : fromsysroot)
            found |= f.rfind(lib, 0) == 0;
        EXPECT_TRUE(found) << lib << " was not mapped from " << sysroot;
    }
    std::printf("%zu libraries mapped from %s\n", fromsysroot.size(), sysroot);
}

// The title as a user sets it, by option or by resource.
TEST_F(window_test, title_from_option_or_resource)
{
    struct {
        std::vector<std::string> args;
        const char *title;
    } cases[] = {
        {{"-title", "evolution at work"}, "evolution at work"},
        {{"-xrm", "vorbel.title: from a resource"}, "from a resource"},
        {{"-name", "other", "-xrm", "other.title: by instance name"}, "by instance name"},
    };
    for (auto &c : cases) {
        Window shell = start(c.args);
        char *name = nullptr;
        ASSERT_TRUE(XFetchName(d, shell, &name)) << c.title;
        EXPECT_STREQ(name, c.title);
        XFree(name);
        stopvorbel(prog);
    }
}

// Sizes and margins given at creation win over resources.
TEST_F(window_test, resources_do_not_change_the_geometry)
{
    for (const char *xrm : {"*theDraw.width: 300", "*bboard.marginWidth: 20",
                            "*theDraw.height: 50", "*bboard.marginHeight: 33"}) {
        Window shell = start({"-xrm", xrm});
        Window board = firstchild(d, shell);
        for (Window w : {board, area(shell)}) {
            XWindowAttributes a;
            ASSERT_TRUE(XGetWindowAttributes(d, w, &a)) << xrm;
            EXPECT_EQ(a.width, picwidth) << xrm;
            EXPECT_EQ(a.height, picheight) << xrm;
            EXPECT_EQ(a.x, 0) << xrm;
            EXPECT_EQ(a.y, 0) << xrm;
        }
        stopvorbel(prog);
    }
}

// Either kind of input starts the run; the lines come one per generation
// on a pipe, each as soon as it is printed.
TEST_F(window_test, click_or_key_starts_the_run)
{
    for (bool key : {false, true}) {
        Window shell = start();
        auto t0 = std::chrono::steady_clock::now();
        if (key)
            presskey(d, area(shell));
        else
            click(d, area(shell));
        expectline(0);
        auto first = std::chrono::steady_clock::now() - t0;
        // Each line is out as soon as it is printed: stopped in the pause
        // after a generation, the program has that generation's line
        // readable, and none after it. Unflushed, a pipe's buffer would
        // hold back some 250 lines and bring them at once.
        palette pal = programpalette(d);
        dotshape dot = serverdot(d);
        for (int n = 1; n <= 5;) {
            picture pic;
            int got = catchpicture(n, area(shell), pic);
            ASSERT_GE(got, 0);
            EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, dot)), "")
                << "in the pause after line " << got
                << " the window shows another generation";
            n = got + 1;
        }
        EXPECT_GE(first, 100ms);  // the pause before the first generation
        std::printf(
            "%s: first line %lld ms after the input\n", key ? "key" : "click",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
        stopvorbel(prog);
    }
}

// The program holds itself in the pause after each generation looked at,
// so that each is caught however busy the machine.
TEST_F(window_test, pictures_match_the_evolution)
{
    prog = startheld(server.name, {0, 3, 24});
    Window shell = findvorbel(d, onitsway, prog.pid);
    ASSERT_NE(shell, 0u) << "no vorbel window appeared";
    Window drawing = area(shell);
    palette pal = programpalette(d);
    dotshape dot = serverdot(d);
    click(d, drawing);
    int next = 0;  // the next console line to read
    for (int want : {0, 3, 24}) {
        while (next < want)
            expectline(next++);
        picture pic;
        int n = catchheld(d, prog, want, drawing, pic);
        ASSERT_EQ(n, want) << "not caught in the pause after generation " << want << ": "
                           << whynotcaught(n);
        next = n + 1;
        EXPECT_EQ(firstdifference(pic, expectedafter(n, pal, dot)), "")
            << "generation " << n;
        std::printf("picture of generation %d checked\n", n);
        if (want == 3)
            click(d, drawing);  // a second click changes nothing
    }
}

// The zero line is redrawn after every column, so in the middle of a
// sweep it is whole but for the one column being drawn: a bar hanging
// from row 300 must not leave a gap until its rank is done.
// What the shell tells window managers, read back whole: its pid, one
// CARDINAL, and its icon, each set once and before the shell is mapped,
// since a manager may read them as it takes the window; and the protocols
// it takes, Motif's own among them, with WM_DELETE_WINDOW withdrawn once
// the run has begun, and at once, before the first pause: a close sent
// right after the click must not go to a program that no longer reads it.
// The program through a relay that counts, logs and can hold what it sends.
class relayed_test : public window_test {
  protected:
    xrelay relay;

    void TearDown() override
    {
        stopvorbel(prog);
        stoprelay(relay);
        window_test::TearDown();
    }
};

// Mid-sweep, whatever point of it the server has reached, row 300 is the
// zero line but in the one column being redrawn: each column draws the
// line again over what it has cleared. The program's requests are held
// by the relay at points chosen across a display pass, counted from the
// pause before it, and what the server has drawn by then is read back.
class sweep_test : public relayed_test {};

TEST_F(sweep_test, zero_line_stays_whole_during_a_sweep)
{
    relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    prog = startvorbel(relay.name);
    Window shell = findvorbel(d, onitsway, prog.pid);
    ASSERT_NE(shell, 0u) << "no vorbel window appeared";
    Window drawing = area(shell);
    palette pal = programpalette(d);
    click(d, drawing);
    // The requests of a pass, from one caught pause to another.
    picture pic;
    relaycounts at[2];
    int first[2], next = 0;
    for (int i = 0; i < 2; i++) {
        first[i] = catchgeneration(d, prog, next, drawing, pic, true);
        ASSERT_GE(first[i], 0) << "no pause caught from generation " << next
                               << " on: " << whynotcaught(first[i]);
        ASSERT_TRUE(relaycount(relay, at[i])) << "the relay gave no counts";
        next = first[i] + 1;
    }
    long pass = (at[1].requests - at[0].requests) / (first[1] - first[0]);
    ASSERT_GT(pass, 7000) << "a pass draws less than it does";
    std::mt19937 rng(78);
    for (int sample = 0; sample < 20; sample++) {
        int caught = catchgeneration(d, prog, next, drawing, pic, true);
        ASSERT_GE(caught, 0) << "no pause caught from generation " << next
                             << " on: " << whynotcaught(caught);
        int k = 1 + static_cast<int>(rng() % static_cast<unsigned>(pass - 1));
        relaycounts c;
        ASSERT_TRUE(relayhold(relay, k, c)) << "the relay took no hold";
        kill(prog.pid, SIGCONT);
        namedwait named("the relay to hold the program after %d requests of a pass", k);
        for (progresswatch w = watchprogress(prog.pid); !c.holding;) {
            ASSERT_FALSE(astray(w)) << "the program sent no " << k << " requests";
            ASSERT_TRUE(relaycount(relay, c)) << "the relay gave no counts";
        }
        picture mid = settledgrab(d, drawing);
        relayrelease(relay);
        ASSERT_FALSE(mid.empty()) << "the held program's picture kept changing";
        std::set<int> gaps;  // columns where row 300 is not the zero line
        for (int x = 0; x < picwidth; x++)
            if (mid[static_cast<std::size_t>(300 * picwidth + x)] != pal.zerox)
                gaps.insert(x / 7);
        EXPECT_LE(gaps.size(), 1u)
            << "generation " << caught + 1 << ", " << k
            << " requests into its pass: row 300 "
            << "broken in " << gaps.size() << " columns, from column " << *gaps.begin();
        next = caught + 1;
    }
}

class shell_test : public relayed_test {
  protected:
    std::vector<unsigned long> property(Window w, const char *name, Atom type)
    {
        property32 p = readproperty(d, w, XInternAtom(d, name, False));
        EXPECT_EQ(p.type, type) << name;
        EXPECT_EQ(p.format, 32) << name;
        if (p.type != type)
            p.values.clear();
        std::sort(p.values.begin(), p.values.end());
        return p.values;
    }
    std::vector<unsigned long> atoms(std::initializer_list<const char *> names)
    {
        std::vector<unsigned long> a;
        for (const char *name : names)
            a.push_back(XInternAtom(d, name, False));
        std::sort(a.begin(), a.end());
        return a;
    }
    // Clicks, and stops the program in the pause before its first line:
    // false if it was past that pause by the time it was stopped.
    bool stopinfirstpause(Window shell)
    {
        click(d, area(shell));
        for (progresswatch w = watchprogress(prog.pid); !insleep(prog.pid);) {
            if (astray(w)) {
                ADD_FAILURE() << "the click started no run";
                return false;
            }
            std::this_thread::sleep_for(100us);
        }
        // A stopped process waits in the stop, not in its sleep; no line
        // yet says the pause had not ended.
        return stopandwait(prog.pid) && !linewaiting(prog);
    }
    // The change, for as long as the relay or the server is on its way
    // with what the stopped program sent: both judged before each look,
    // so that a change that came just as both went still is seen.
    bool waitpropertychange(Window w, const char *name)
    {
        Atom atom = XInternAtom(d, name, False);
        progresswatch passing = watchprogress(relay.pid),
                      taking = watchprogress(server.pid);
        for (;;) {
            bool relaystill = astray(passing), serverstill = astray(taking);
            bool last = relaystill && serverstill;
            // Only the last look asks the server: a round trip each time
            // would keep it busy, and so on its way, for good.
            if (last)
                XSync(d, False);
            XEvent ev;
            while (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev))
                if (ev.xproperty.atom == atom)
                    return true;
            if (last)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(shell_test, pid_and_protocols_idle_and_running)
{
    Atom pid = XInternAtom(d, "_NET_WM_PID", False);
    Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, 5) << "the program was never stopped in its first pause";
        relay = startrelay(server.name);
        ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
        prog = startvorbel(relay.name);
        Window shell = findvorbel(d, onitsway, prog.pid);
        ASSERT_NE(shell, 0u);
        XSelectInput(d, shell, PropertyChangeMask);
        XSync(d, False);

        auto ownpid = std::vector<unsigned long>{static_cast<unsigned long>(prog.pid)};
        EXPECT_EQ(property(shell, "_NET_WM_PID", XA_CARDINAL), ownpid);
        EXPECT_EQ(property(shell, "WM_PROTOCOLS", XA_ATOM),
                  atoms({"_MOTIF_WM_MESSAGES", "WM_DELETE_WINDOW", "_NET_WM_PING"}));
        relaycounts c;
        ASSERT_TRUE(relaycount(relay, c)) << "the relay gave no counts";
        // The pid and the icon, each set once, before the map.
        int mapat = -1;
        for (int i = 0; i < c.nwindowrequests && mapat < 0; i++)
            if (c.windowrequests[i].window == shell && c.windowrequests[i].opcode == 8)
                mapat = i;
        ASSERT_GE(mapat, 0) << "no map of the shell seen";
        for (Atom property : {pid, icon}) {
            char *name = XGetAtomName(d, property);
            int at = -1, changes = 0;
            for (int i = 0; i < c.nwindowrequests; i++) {
                const windowrequest &r = c.windowrequests[i];
                if (r.window == shell && r.opcode == 18 && r.atom == property &&
                    changes++ == 0)
                    at = i;
            }
            // A program built without the tools for its icon carries none.
            if (property == icon && !VORBEL_ICON_BUILT) {
                EXPECT_EQ(changes, 0) << name << " set by a program built without it";
            } else {
                EXPECT_EQ(changes, 1) << name << " is set once";
                EXPECT_GE(at, 0) << "no " << name << " on the shell";
                EXPECT_LT(at, mapat) << name << " is set after the shell is mapped";
            }
            XFree(name);
        }

        XSync(d, False);
        XEvent ev;
        while (XCheckTypedWindowEvent(d, shell, PropertyNotify, &ev)) {
        }
        if (!stopinfirstpause(shell)) {
            ASSERT_FALSE(HasFailure());
            stopvorbel(prog);
            stoprelay(relay);
            continue;
        }
        // Stopped in its first pause: what it withdrew reaches the server
        // only if it was flushed before the pause.
        EXPECT_TRUE(waitpropertychange(shell, "WM_PROTOCOLS"))
            << "the withdrawal of WM_DELETE_WINDOW did not reach the server before the "
               "pause";
        EXPECT_EQ(property(shell, "WM_PROTOCOLS", XA_ATOM),
                  atoms({"_MOTIF_WM_MESSAGES", "_NET_WM_PING"}));
        EXPECT_EQ(property(shell, "_NET_WM_PID", XA_CARDINAL), ownpid);
        kill(prog.pid, SIGCONT);
        expectline(0);
        // The run never waits for the server but for the X library's own
        // sequence check, one round trip in every 65,025 requests or so.
        relaycounts before, running;
        ASSERT_TRUE(relaycount(relay, before)) << "the relay gave no counts";
        for (int n = 1; n <= 16; n++)
            expectline(n);
        ASSERT_TRUE(relaycount(relay, running)) << "the relay gave no counts";
        long requests = running.requests - before.requests;
        EXPECT_GT(requests, 16 * 7000) << "the run draws less than it does";
        EXPECT_LE(running.roundtrips - before.roundtrips, requests / 65025 + 1)
            << "the run waits on the server, in " << requests << " requests";
        break;
    }
}
