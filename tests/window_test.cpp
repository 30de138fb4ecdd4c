// The real vorbel binary on a private X server, driven as a user would.
#include "tests/xfixture.h"

#include "harness/scratch.h"

#include "harness/clock.h"
#include "harness/windowmanager.h"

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
    void expectline(int n, int timeoutms = hangms)
    {
        std::string line;
        ASSERT_TRUE(readline(prog, line, timeoutms)) << "no line for generation " << n;
        ASSERT_EQ(line, "generation #: " + std::to_string(n));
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
    EXPECT_TRUE(waitpong(d, shell, ping(d, shell), hangms));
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
// on a pipe, each within one generation of being printed.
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
        // Each line is out as soon as it is printed: stopped after any line,
        // the program has at most the next one waiting. Unflushed, a pipe's
        // buffer would hold back some 250 lines and then bring them at once.
        for (int n = 1; n <= 5; n++) {
            stopandwait(prog.pid);
            linewaiting(prog);
            long waiting = std::count(prog.outbuf.begin(), prog.outbuf.end(), '\n');
            kill(prog.pid, SIGCONT);
            EXPECT_LE(waiting, 1) << "lines held back after generation " << n - 1;
            expectline(n);
        }
        EXPECT_GE(first, 100ms);  // the pause before the first generation
        std::printf(
            "%s: first line %lld ms after the input\n", key ? "key" : "click",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
        stopvorbel(prog);
    }
}

TEST_F(window_test, pictures_match_the_evolution)
{
    Window shell = start();
    Window drawing = area(shell);
    palette pal = programpalette(d);
    dotshape dot = serverdot(d);
    click(d, drawing);
    int next = 0;  // the next console line to read
    for (int want : {0, 3, 24}) {
        while (next < want)
            expectline(next++);
        picture pic;
        int n = catchpicture(next, drawing, pic);
        ASSERT_GE(n, 0);
        next = n + 1;
        ASSERT_LE(n - want, 2) << "could not catch the program in its pause";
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
TEST_F(window_test, zero_line_stays_whole_during_a_sweep)
{
    Window drawing = area(start());
    palette pal = programpalette(d);
    click(d, drawing);
    // How long a pass takes here, from its line to the next pause, so that
    // the stops fall all over it on a fast machine or a slow one.
    long long passus = 0;
    for (int n = 0; n < 3; n++) {
        expectline(n);
        auto t0 = std::chrono::steady_clock::now();
        for (long long end = nowms() + hangms; !insleep(prog.pid);) {
            ASSERT_LT(nowms(), end) << "not seen in its pause after generation " << n;
            std::this_thread::sleep_for(100us);
        }
        passus = std::max<long long>(
            passus, std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count());
    }
    std::mt19937 rng(78);
    int inpass = 0, n = 3;
    for (; inpass < 20 && n < 300; n++) {
        expectline(n);
        std::this_thread::sleep_for(
            std::chrono::microseconds(rng() % static_cast<unsigned>(passus + 1)));
        stopandwait(prog.pid);
        // Out of its pause and stopped before the next: inside the pass.
        if (insleep(prog.pid)) {
            kill(prog.pid, SIGCONT);
            continue;
        }
        inpass++;
        picture pic = settledgrab(d, drawing);
        kill(prog.pid, SIGCONT);
        ASSERT_FALSE(pic.empty()) << "the stopped program's picture kept changing";
        std::set<int> gaps;  // columns where row 300 is not the zero line
        for (int x = 0; x < picwidth; x++)
            if (pic[static_cast<std::size_t>(300 * picwidth + x)] != pal.zerox)
                gaps.insert(x / 7);
        EXPECT_LE(gaps.size(), 1u)
            << "generation " << n << ": row 300 broken in " << gaps.size()
            << " columns, from column " << *gaps.begin();
    }
    std::printf("%d stops inside a display pass in %d generations (a pass %lld us)\n",
                inpass, n - 3, passus);
    EXPECT_EQ(inpass, 20) << "too few stops landed inside a pass to tell";
}

// Under a real window manager the window is framed and placed by it; the
// run and its pictures are the same.
TEST_F(window_test, under_a_window_manager)
{
    scratchdir scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string rc = scratch.file("twmrc");
    {
        std::ofstream f(rc);
        f << "RandomPlacement\nNoGrabServer\n";  // no placing by hand
    }
    // twm's fonts cover the C locale's character set.
    windowmanager wm = startwm(d, {"twm", "-f", rc}, {"LC_ALL=C"});
    ASSERT_GT(wm.pid, 0) << "twm did not start or managed no window";
    Window shell = start();
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d, shell, &root, &parent, &children, &n);
    if (children)
        XFree(children);
    EXPECT_NE(parent, root) << "the window manager should have framed the window";

    Window drawing = area(shell);
    click(d, drawing);
    palette pal = programpalette(d);
    for (int want : {0, 6}) {
        picture pic;
        int got = catchpicture(want, drawing, pic);
        ASSERT_GE(got, 0);
        EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, serverdot(d))), "");
        for (int next = got + 1; next < 6; next++)
            expectline(next);
    }
    stopwm(wm);
}
