// Odd, legal and random command lines: the program either runs normally
// or refuses with the toolkit's message; never a crash, never a hang.
#include "tests/xfixture.h"

#include "harness/clock.h"
#include "harness/progress.h"
#include "harness/windowmanager.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using argv = std::vector<std::string>;

// A shell that starts iconic counts as ran. A program gone astray is in tried alone, so the other
// three may add up to less.
struct tally {
    int tried = 0, ran = 0, refused = 0, crashed = 0;
};

// An argument over 40 bytes is cut to its first 40 and its length, so one of 100000 prints as 40
// bytes and "...(100000)". The brackets keep an empty argument visible.
static std::string show(const argv &args)
{
    std::string s;
    for (auto &a : args)
        s += " [" +
             (a.size() > 40 ? a.substr(0, 40) + "...(" + std::to_string(a.size()) + ")"
                            : a) +
             "]";
    return s;
}

// Looks for word inside each argument, so "iconic" is found in "-iconic", even where that stands
// as another option's value.
static bool contains(const argv &args, const char *word)
{
    for (auto &a : args)
        if (a.find(word) != std::string::npos)
            return true;
    return false;
}

// Starts the program on one command line after another and judges each: settle waits for the first
// sign of how it started, tryargs turns that and the exit status into an outcome, and checkrun
// tries out a window that was mapped.
class argv_test : public xprogram {
  protected:
    void SetUp() override
    {
        xprogram::SetUp();
        // The program may end between any two requests about its windows, and the default handler
        // would take the whole test down with it.
        tolerateerrors();
    }

    enum class start { mapped, iconic, ended, hung };

    // Whether the shell asks to start iconic, as its WM_HINTS say, or a
    // manager has made it so (WM_STATE).
    bool iconicshell(Window shell)
    {
        bool iconic = false;
        if (XWMHints *h = XGetWMHints(d, shell)) {
            // initial_state means something only where StateHint is set.
            iconic = (h->flags & StateHint) && h->initial_state == IconicState;
            XFree(h);
        }
        return iconic || wmstate(d, shell) == IconicState;
    }

    // Waits, however loaded the machine, until the program has mapped its
    // window, has made a shell that asks to start iconic, or has ended. A
    // program astray before any of these hangs.
    start settle(const running &p, Window &shell)
    {
        // Each round asks for a mapped window of this very process, since one of the program
        // before may still be shown.
        for (progresswatch w = watchprogress(p.pid); !astray(w);) {
            if ((shell = findvorbel(d, 0, p.pid)))
                return start::mapped;
            if (hasexited(p))
                return start::ended;
            // An unmapped shell alone settles nothing: an ordinary start passes through that state
            // too, and the loop then goes on until the window is mapped.
            if (Window unmapped = findshell(d, p.pid); unmapped && iconicshell(unmapped))
                return start::iconic;
            std::this_thread::sleep_for(20ms);
        }
        // The program may have ended after the last look, which is an end and not a hang.
        return hasexited(p) ? start::ended : start::hung;
    }

    enum class outcome { ran, iconic, refused, failed };

    // One command line, judged.
    outcome tryargs(const argv &args, tally &t)
    {
        t.tried++;
        // Held in its first pause, should a click start a run: however
        // late the catch comes, it takes generation 0.
        running p = startheld(server.name, {0}, args);
        Window shell = 0;
        start how = settle(p, shell);
        // Asked after settle, and -1 while the program runs. One that mapped its window and then
        // died has a status here, so it is judged by its end and not taken for a run.
        int status = waitexit(p, 0);
        outcome got = outcome::failed;
        if (how == start::mapped && status == -1) {
            t.ran++;
            got = outcome::ran;
            checkrun(p, shell, args);
        } else if (how == start::iconic && status == -1) {
            EXPECT_TRUE(contains(args, "iconic")) << "iconic unasked:" << show(args);
            t.ran++;
            got = outcome::iconic;
        } else if (status == -1) {
            ADD_FAILURE() << "gone astray, neither mapped, iconic nor ended:"
                          << show(args);
        } else if (WIFSIGNALED(status)) {
            t.crashed++;
            ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << ":" << show(args);
        } else {
            t.refused++;
            got = outcome::refused;
            std::string err = readall(p.err, 0);  // it has ended
            // The toolkit's fatal error prints "Error: " and exits with 1. Any other exit is
            // tallied as refused too, but fails here.
            EXPECT_EQ(WEXITSTATUS(status), 1) << show(args);
            EXPECT_NE(err.find("Error: "), std::string::npos) << err << show(args);
        }
        // Reached in every case: a failed ASSERT in checkrun leaves only checkrun, so the program
        // is still stopped before the next one starts.
        stopvorbel(p);
        return got;
    }

    // What a catch that failed left: the program's end, and its window.
    std::string leftafter(running &p, Window drawing)
    {
        int status = waitexit(p, 0);
        std::string end =
            status == -1 ? "the program runs"
            : WIFSIGNALED(status)
                ? "the program was killed by signal " + std::to_string(WTERMSIG(status))
                : "the program exited with status " + std::to_string(WEXITSTATUS(status));
        return end + (windowexists(d, drawing) ? ", its drawing area is there"
                                               : ", its drawing area is gone");
    }

    // A window that is wholly on the screen is clicked and its first
    // picture checked; one that is not just has to stay alive.
    void checkrun(running &p, Window shell, const argv &args)
    {
        Window drawing = drawingarea(d, shell);
        XWindowAttributes sa, da;
        // Must hold before going on, as sa and da are filled in only on success.
        ASSERT_TRUE(XGetWindowAttributes(d, shell, &sa));
        ASSERT_TRUE(XGetWindowAttributes(d, drawing, &da));
        // Expected whatever size the command line gives the shell: the drawing area inside keeps
        // the picture's size.
        EXPECT_EQ(da.width, picwidth) << show(args);
        EXPECT_EQ(da.height, picheight) << show(args);
        // A click and a look at the whole picture need all of it on the screen, which a line such
        // as -geometry 10x10+5000+5000 does not grant.
        bool visible = sa.x >= 0 && sa.y >= 0 && sa.width >= picwidth &&
                       sa.height >= picheight && sa.x + picwidth <= DisplayWidth(d, 0) &&
                       sa.y + picheight <= DisplayHeight(d, 0);
        if (!visible) {
            // Alive and idle: it still answers a manager's ping.
            listenforpongs(d);
            EXPECT_TRUE(waitpong(d, shell, ping(d, shell), p.pid))
                << "no answer to a ping:" << show(args);
            EXPECT_EQ(waitexit(p, 0), -1) << "died:" << show(args);
            return;
        }
        click(d, drawing);
        picture pic;
        int n = catchheld(d, p, 0, drawing, pic);
        // Without a catch there is no picture to compare, so the check ends here and says what
        // became of the program.
        ASSERT_EQ(n, 0) << "the click started no run (" << whynotcaught(n) << "; "
                        << leftafter(p, drawing) << "):" << show(args);
        // main seeds its generator with the same number whatever the arguments, so each command
        // line is held to the same generation 0. An empty string means no difference.
        EXPECT_EQ(firstdifference(pic, expectedafter(0, programpalette(d), serverdot(d))),
                  "")
            << "generation 0:" << show(args);
    }
};

TEST_F(argv_test, odd_but_legal_options)
{
    // A hex escape takes in all hex digits that follow it, so text placed right after one must not
    // begin with 0 to 9 or a to f; the v ends the first pair here.
    std::string nonascii = "\xc3\xa9volution \xe2\x80\x94 \xe6\xbc\x94\xe5\x8c\x96";
    // Long, but below the 128 KiB that Linux allows a single argument; beyond that the program
    // would not be started at all.
    std::string longtext(100000, 'x');
    const argv cases[] = {
        {"-geometry", "10x10+5000+5000"},
        {"-geometry", "garbage"},
        {"-geometry", "+10+10"},
        {"-geometry", "-0-0"},
        {"-xrm", "***"},
        {"-xrm", "no colon here"},
        {"-xrm", ":"},
        {"-xrm", "*theDraw.background: not a colour"},
        {"-xrm"},
        {"-name", std::string(5000, 'n')},
        {"-name", nonascii},
        {"-title", std::string(5000, 't')},
        {"-title", nonascii},
        {"-synchronous"},
        {"-iconic"},
        {"-bg", "nosuchcolour", "-fg", "red"},
        {"-fn", "nosuchfont"},
        {"-selectionTimeout", "abc"},
        {"-xnllanguage", "zz_ZZ"},
        {"unknown", "--help", "-q"},
        {longtext},
        {"-title", longtext},
        {"-display"},
        {"-display", ":9999"},
        {""},
    };
    tally t;
    for (auto &args : cases) {
        // The options reach the program: it refuses a display that is
        // not there, and takes every other line here.
        bool refuse = args == argv{"-display", ":9999"};
        // A crash or a hang is not refused either and can pass this comparison, but tryargs has by
        // then reported it as a failure.
        EXPECT_EQ(tryargs(args, t) == outcome::refused, refuse) << show(args);
    }
    std::printf("odd options: tried %d, ran %d, refused %d, crashed %d\n", t.tried, t.ran,
                t.refused, t.crashed);
    EXPECT_EQ(t.crashed, 0);
}

// Random command lines from the toolkit's option words, values and junk,
// in four seeded shards so that they run side by side.
class random_argv_test : public argv_test, public ::testing::WithParamInterface<int> {};

// Nothing is foretold about a random line: it may run, start iconic or be refused, and tryargs
// fails only what is none of these or does not hold up when checked.
TEST_P(random_argv_test, never_crash_or_hang)
{
    // Drawn without regard to which of them take a value, so one option may swallow the next:
    // after "-title", "-iconic" is just a title.
    static const char *words[] = {"-geometry",    "-bg",          "-background",
                                  "-fg",          "-foreground",  "-bd",
                                  "-bordercolor", "-bw",          "-borderwidth",
                                  "-fn",          "-font",        "-iconic",
                                  "-name",        "-rv",          "-reverse",
                                  "+rv",          "-title",       "-xrm",
                                  "-synchronous", "+synchronous", "-selectionTimeout",
                                  "-xnllanguage", "-xtsessionID", "-fontset",
                                  "-xnlLanguage"};
    // Sound and broken values mixed: 3000000000 is beyond a 32-bit int, "%s%s%n" would show up
    // text used as a format, and the resource lines take effect only when they land behind -xrm.
    static const char *values[] = {"700x600",
                                   "1x1",
                                   "0x0",
                                   "+0+0",
                                   "-1-1",
                                   "99999x99999",
                                   "x",
                                   "=",
                                   "red",
                                   "#ff00ff",
                                   "rgb:1/2/3",
                                   "nosuch",
                                   "*background: blue",
                                   "vorbel.title: t",
                                   "*theDraw.width: 1",
                                   "*bboard.marginHeight: 500",
                                   "!comment",
                                   "*: :",
                                   "0",
                                   "-5",
                                   "3000000000",
                                   "",
                                   " ",
                                   "\t\n",
                                   "%s%s%n",
                                   "\xff\xfe"};
    // Shards 0 to 3 get seeds 1000 to 1003, so a shard draws the same command lines each time and
    // a failure can be repeated.
    std::mt19937 rng(1000u + static_cast<unsigned>(GetParam()));
    auto pick = [&](std::size_t n) {
        // Both bounds are included, hence n - 1; n must be at least 1, or it would wrap round.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    tally t;
    for (int i = 0; i < 75; i++) {
        argv args;
        std::size_t n = 1 + pick(6);
        for (std::size_t k = 0; k < n; k++) {
            // Half of the arguments are option words, a quarter values and a quarter junk.
            switch (pick(4)) {
            case 0:
            case 1:
                args.push_back(words[pick(std::size(words))]);
                break;
            case 2:
                args.push_back(values[pick(std::size(values))]);
                break;
            default: {
                std::string junk(1 + pick(30), ' ');
                // Bytes 1 to 255; a zero would end the argument early.
                for (char &c : junk)
                    c = static_cast<char>(1 + pick(255));
                args.push_back(junk);
            }
            }
        }
        tryargs(args, t);
    }
    std::printf(
        "random command lines, shard %d: tried %d, ran %d, refused %d, crashed %d\n",
        GetParam(), t.tried, t.ran, t.refused, t.crashed);
    EXPECT_EQ(t.crashed, 0);
}

// The end of the range is left out, so the shards are 0 to 3, 300 command lines in all.
INSTANTIATE_TEST_SUITE_P(shards, random_argv_test, ::testing::Range(0, 4));
