// The catch of a generation: the console line that names it, a catch
// that comes late, a pause continued after a stop, lines printed before
// the catch began, and a window gone before the catch.
#include "tests/xfixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "harness/progress.h"

class harness_test : public xprogram {};

// The console line of generation n, and the generation a line is for:
// nothing else is taken for one.
TEST(consoleline_test, a_line_names_its_generation_and_nothing_else_does)
{
    EXPECT_EQ(consoleline(12), "generation #: 12");
    EXPECT_EQ(generationof(consoleline(0)), 0);
    EXPECT_EQ(generationof(consoleline(99999)), 99999);
    for (const char *other : {"generation #: ", "generation #: 3x", "generation #:  3",
                              "Generation #: 3", "another line..5", ""})
        EXPECT_EQ(generationof(other), -1) << "\"" << other << "\"";
}

// A catch that comes after the program has printed further lines, as on a
// core shared by many tests: it takes those lines and catches a later
// pause, within its bound, whatever the pause looks like after a stop.
TEST_F(harness_test, a_late_catch_catches_a_later_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    palette pal = programpalette(d);
    dotshape dot = serverdot(d);
    click(d, drawing);
    // Lines 0 to 3 are out, and none of them taken yet.
    for (progresswatch w = watchprogress(prog.pid);
         prog.outbuf.find(consoleline(3) + "\n") == std::string::npos;) {
        ASSERT_FALSE(astray(w)) << "the program printed no four lines";
        linewaiting(prog);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int next = 0, k = 0; k < 3; k++) {
        picture pic;
        long long began = nowms();
        int got = catchgeneration(d, prog, next, drawing, pic);
        ASSERT_GE(got, next) << whynotcaught(got);
        EXPECT_LT(nowms() - began, 5000) << "a catch chased the program for long";
        EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, dot)), "")
            << "generation " << got;
        if (k == 0) {
            EXPECT_GE(got, 3) << "the first catch was not late";
        }
        next = got + 1;
    }
}

// A program that holds itself in its pauses is caught in each, however
// late the catch: here each catch comes some generations after its line,
// as on a core shared by many tests, and still takes that generation, and
// the pauses not asked for pass as they would.
TEST_F(harness_test, a_held_program_is_caught_in_the_pause_asked_for_however_late)
{
    prog = startheld(server.name, {2, 3, 6});
    Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    palette pal = programpalette(d);
    dotshape dot = serverdot(d);
    click(d, drawing);
    std::string line;
    for (int g : {0, 1})
        ASSERT_TRUE(readline(prog, line, onitsway) && line == consoleline(g)) << line;
    for (int want : {2, 3, 6}) {
        continueheld(prog);  // from the last catch
        // Late: a free program is three generations on by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        picture pic;
        int got = catchheld(d, prog, want, drawing, pic, true);
        ASSERT_EQ(got, want) << whynotcaught(got);
        EXPECT_TRUE(stopped(prog.pid)) << "a catch with hold let the program go";
        EXPECT_EQ(firstdifference(pic, expectedafter(want, pal, dot)), "")
            << "generation " << want;
        EXPECT_FALSE(linewaiting(prog)) << "the program went on while held";
        if (want == 3) {  // 4 and 5 are not held: their lines come, then 6's
            continueheld(prog);
            for (int g : {4, 5})
                ASSERT_TRUE(readline(prog, line, onitsway) && line == consoleline(g))
                    << line;
        }
    }
    // Once past the last one asked for, it runs free: lines come, on their
    // own, each after the program's own pause.
    continueheld(prog);
    long long seven = 0;
    for (int g : {7, 8, 9}) {
        ASSERT_TRUE(readline(prog, line, onitsway) && line == consoleline(g)) << line;
        if (g == 7)
            seven = nowms();
    }
    EXPECT_GE(nowms() - seven, 200) << "two generations came without their pauses";
    EXPECT_FALSE(stopped(prog.pid));
}

// A catch of a line that is not the next one says so, and one of a pause
// the program was not told to hold goes on past it, and says so as soon
// as the next line comes.
TEST_F(harness_test, a_catch_of_another_line_or_of_a_pause_not_held_says_so)
{
    prog = startheld(server.name, {5});
    Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    click(d, drawing);
    std::string line;
    ASSERT_TRUE(readline(prog, line, onitsway) && line == consoleline(0)) << line;
    picture pic;
    struct {
        int n;  // the generation asked for
        int want;
    } cases[] = {{0, linesstopped},  // line 1 comes: past it
                 {5, linesstopped},  // line 2 comes: not yet there
                 {3, notheld}};      // line 3 comes, and then line 4
    for (auto &c : cases) {
        int got = catchheld(d, prog, c.n, drawing, pic);
        EXPECT_EQ(got, c.want) << "a catch of " << c.n << ": " << whynotcaught(got);
    }
}

// What else is preloaded stays, after the library that holds the program,
// what an earlier hold left in the environment is not taken, and a hold
// at the first pause is the only one.
TEST_F(harness_test, a_held_program_keeps_what_else_is_preloaded)
{
    const char *was = std::getenv("LD_PRELOAD");  // a rebuilder's faketime, say
    std::string before = was ? was : "";
    setenv("LD_PRELOAD", (OPENSFIRST_LIBRARY + (was ? ":" + before : "")).c_str(), 1);
    setenv("VORBEL_HOLD_AFTER", "7", 1);
    prog = startheld(server.name, {0});
    unsetenv("VORBEL_HOLD_AFTER");
    if (was)
        setenv("LD_PRELOAD", before.c_str(), 1);
    else
        unsetenv("LD_PRELOAD");
    std::string maps;
    Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    std::ifstream f("/proc/" + std::to_string(prog.pid) + "/maps");
    for (std::string l; std::getline(f, l);)
        maps += l + "\n";
    EXPECT_NE(maps.find(OPENSFIRST_LIBRARY), std::string::npos)
        << "the other library was dropped";
    click(d, drawing);
    picture pic;
    int got = catchheld(d, prog, 0, drawing, pic);
    EXPECT_EQ(got, 0) << whynotcaught(got);
    // Past the one pause asked for, it runs free.
    std::string line;
    for (int g : {1, 2, 3})
        ASSERT_TRUE(readline(prog, line, onitsway) && line == consoleline(g)) << line;
}

// A pause stopped and continued is resumed by another system call, and
// is still the pause. It is seen so before its line comes unless the
// machine is so busy that the harness does not run for the rest of the
// pause: so each generation is tried until one is seen, for as long as
// the program goes on (2 s of its CPU time is some 300 generations).
TEST_F(harness_test, a_pause_continued_after_a_stop_is_still_the_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    click(d, drawing);
    std::string line;
    int seen = 0, tried = 0;
    for (progresswatch run = watchprogress(prog.pid, 2000); seen == 0 && !astray(run);
         tried++) {
        ASSERT_TRUE(readline(prog, line, onitsway));
        for (progresswatch w = watchprogress(prog.pid); !insleep(prog.pid);)
            ASSERT_FALSE(astray(w)) << "not seen in the pause after " << line;
        ASSERT_TRUE(stopandwait(prog.pid));
        kill(prog.pid, SIGCONT);
        while (!insleep(prog.pid) && !linewaiting(prog)) {
        }
        if (!linewaiting(prog))
            seen++;
    }
    EXPECT_EQ(seen, 1) << "no pause was seen once continued, in " << tried
                       << " generations";
}

// A perl stand-in for the program, its output on prog's pipe as the
// program's would be.
static void startperl(running &prog, const std::string &script)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    prog.pid = forkchild();
    if (prog.pid == 0) {
        dup2(out[1], 1);
        execargv({"perl", "-e", script});
    }
    close(out[1]);
    prog.out = out[0];
}

// A late catch takes the lines that came meanwhile only as the lines that
// follow, each the next generation's: a line for another generation, first,
// early or late, stops it. The program is perl, which prints line FIRST and
// line EARLY and pauses until continued, then line LATE, and pauses again;
// or, continued, ends, which stops the catch too.
struct latelines {
    int first, early, late;
    int caught;  // what the catch of generation 0 gives
};

static void PrintTo(const latelines &c, std::ostream *os)
{
    *os << "line " << c.first << ", then " << c.early << ", then " << c.late;
}

class late_catch_test : public xprogram,
                        public ::testing::WithParamInterface<latelines> {};

TEST_P(late_catch_test, takes_only_the_next_generations_lines)
{
    const latelines c = GetParam();
    Window drawing =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, picwidth, picheight, 0, 0, 0);
    XMapWindow(d, drawing);
    XSync(d, False);
    // A LATE below 0: it ends instead.
    std::string then =
        c.late < 0 ? "exit 0;" : "print \"" + consoleline(c.late) + "\\n\"; sleep 1000;";
    std::string script = "$SIG{CONT} = sub {}; $| = 1; print \"" + consoleline(c.first) +
                         "\\n" + consoleline(c.early) + "\\n\"; sleep 1000; " + then;
    startperl(prog, script);
    picture pic;
    EXPECT_EQ(catchgeneration(d, prog, 0, drawing, pic), c.caught)
        << "line " << c.first << ", then " << c.early << ", then " << c.late;
}

INSTANTIATE_TEST_SUITE_P(
    lines, late_catch_test,
    ::testing::Values(latelines{0, 1, 2, 2},  // the lines as they come
                      latelines{1, 1, 2, linesstopped}, latelines{0, 3, 2, linesstopped},
                      latelines{0, 0, 2, linesstopped}, latelines{0, 1, 5, linesstopped},
                      latelines{0, 1, 1, linesstopped},
                      latelines{0, 1, -1, linesstopped}));

// A catch whose drawing area has gone by the time it is read says so,
// rather than that the picture kept changing.
TEST_F(harness_test, a_catch_of_a_window_that_is_gone_says_so)
{
    Window drawing =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, picwidth, picheight, 0, 0, 0);
    XDestroyWindow(d, drawing);
    XSync(d, False);
    startperl(prog, "$SIG{CONT} = sub {}; $| = 1; print \"" + consoleline(0) +
                        "\\n\"; sleep 1000 while 1;");
    picture pic;
    tolerateerrors();  // the grabs of the window that is gone
    int caught = catchgeneration(d, prog, 0, drawing, pic);
    EXPECT_EQ(caught, vanished) << whynotcaught(caught);
    EXPECT_NE(whynotcaught(caught).find("drawing area was gone"), std::string::npos)
        << whynotcaught(caught);
}

// A picture that differs from the one wanted says how many pixels do and
// where the first is, as x and y of the drawing; one of another size says
// the two sizes.
TEST(catchaccount_test, a_picture_that_differs_says_where_and_how_much)
{
    const picture want(static_cast<std::size_t>(picwidth * picheight), 0x102030);
    picture got = want;
    got[static_cast<std::size_t>(3 * picwidth + 5)] = 0xff;
    got[static_cast<std::size_t>(4 * picwidth)] = 0xff;
    EXPECT_EQ(firstdifference(want, want), "");
    EXPECT_EQ(firstdifference(got, want),
              "2 pixels differ; first at x=5 y=3: 0xff, want 0x102030");
    EXPECT_EQ(firstdifference(picture(7), want),
              "size 7 vs " + std::to_string(picwidth * picheight));
}

// Each way a catch fails has its own account, and a catch that caught a
// generation needs none.
TEST(catchaccount_test, each_failure_says_its_own)
{
    std::set<std::string> said;
    for (int failure : {linesstopped, nopause, unsettled, vanished, outran, notheld}) {
        std::string why = whynotcaught(failure);
        EXPECT_FALSE(why.empty()) << failure;
        EXPECT_TRUE(said.insert(why).second)
            << failure << " says what another says: " << why;
    }
    for (int other : {0, 7, notheld - 1})
        EXPECT_EQ(whynotcaught(other), "") << other;
}
