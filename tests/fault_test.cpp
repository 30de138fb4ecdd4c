// The real program under faults: no display, a server that dies, a client
// killed from the server side, signals, an output that is closed or gone,
// and a flood of input while it runs.
#include "tests/xfixture.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "harness/progress.h"
#include "harness/relay.h"

using namespace std::chrono_literals;

// What startrun() reads of a running program.
static const std::string threelines =
    consoleline(0) + "\n" + consoleline(1) + "\n" + consoleline(2) + "\n";

class fault_test : public xprogram {
  protected:
    xrelay relay;  // for the tests that put one between program and server

    void TearDown() override
    {
        stopvorbel(prog);
        stoprelay(relay);
        xprogram::TearDown();
    }
    Window startrun(bool click_ = true)
    {
        Window shell = start();
        if (click_) {
            click(d, area(shell));
            std::string line;
            for (int n = 0; n < 3; n++)
                EXPECT_TRUE(readline(prog, line, onitsway));
        }
        return shell;
    }
};

TEST(no_display_test, exits_with_the_toolkit_message)
{
    struct {
        std::string display;
        std::vector<std::string> args;
    } cases[] = {{"", {}}, {"", {"-display", ":9999"}}, {":9999", {}}};
    for (auto &c : cases) {
        running p = startvorbel(c.display, c.args);
        int status = waitexit(p, onitsway);
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(readall(p.err, 0).find("Error: Can't open display"), std::string::npos);
        EXPECT_EQ(readall(p.out, 200), "");
        stopvorbel(p);
    }
}

TEST_F(fault_test, server_dies_mid_run)
{
    startrun();
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    d = nullptr;  // dead: closing it would end the test through the I/O error handler
    expectconnectionlost(waitexit(prog, onitsway), server.name, threelines);
}

TEST_F(fault_test, client_killed_from_the_server)
{
    Window shell = startrun();
    XKillClient(d, shell);
    XSync(d, False);
    expectconnectionlost(waitexit(prog, onitsway), server.name, threelines);
}

// The connection stops taking what the program writes while the server
// is still there: the write fails, and the X library, not SIGPIPE, ends
// the program.
TEST_F(fault_test, write_to_a_connection_that_takes_no_more)
{
    relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    prog = startvorbel(relay.name);
    Window shell = findvorbel(d, onitsway, prog.pid);
    ASSERT_NE(shell, 0u);
    click(d, drawingarea(d, shell));
    std::string line;
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(readline(prog, line, onitsway));
    relaycut(relay);
    expectconnectionlost(waitexit(prog, onitsway), relay.name, threelines);
}

TEST_F(fault_test, signals_end_it_with_their_default_status)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool running_ : {false, true}) {
            startrun(running_);
            kill(prog.pid, sig);
            int status = waitexit(prog, onitsway);
            ASSERT_NE(status, -1);
            ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(sig);
            EXPECT_EQ(WTERMSIG(status), sig);
            std::string out = readall(prog.out, 500);
            if (running_)
                expectwholelines(threelines + prog.outbuf + out);
            else
                EXPECT_EQ(prog.outbuf + out, "");
            stopvorbel(prog);
        }
    }
}

TEST_F(fault_test, reader_of_the_pipe_goes_away)
{
    startrun();
    close(prog.out);
    prog.out = -1;
    int status = waitexit(prog, onitsway);
    ASSERT_NE(status, -1) << "hangs after its reader went away";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    // Ended by the first line that found no reader, as any filter in a
    // pipeline is: not told about it first.
    EXPECT_EQ(readall(prog.err, 0), "");  // it has ended
}

// Started with standard output closed, or standard input and output
// both, the program must not open its X connection on descriptor 1, where
// the console lines would be written into the protocol: what it finds
// closed it opens on /dev/null, and the run goes on.
TEST_F(fault_test, closed_standard_files_change_nothing)
{
    // A library preloaded into every process, as under a rebuilder's
    // faketime, must not take the descriptors closed.
    struct {
        const char *closed;
        std::vector<std::string> prefix;
        bool preload;
    } cases[] = {{"1", {}, false},
                 {"0 and 1", {"sh", "-c", "exec \"$0\" \"$@\" 0<&- 1>&-"}, false},
                 {"1, a library preloaded", {}, true},
                 {"0 and 1, a library preloaded",
                  {"sh", "-c", "exec \"$0\" \"$@\" 0<&- 1>&-"},
                  true}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("closed: ") + c.closed);
        const char *preloaded = std::getenv("LD_PRELOAD");
        std::string was = preloaded ? preloaded : "";
        if (c.preload)
            setenv("LD_PRELOAD", OPENSFIRST_LIBRARY, 1);
        prog = startvorbel(server.name, {},
                           c.prefix.empty() ? stdoutkind::closed : stdoutkind::pipe,
                           c.prefix);
        if (preloaded)
            setenv("LD_PRELOAD", was.c_str(), 1);
        else
            unsetenv("LD_PRELOAD");
        Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
        ASSERT_NE(drawing, 0u);
        for (int fd : {0, 1})
            EXPECT_EQ(fdtarget(prog.pid, fd), "/dev/null") << "fd " << fd;
        click(d, drawing);
        progresswatch run = watchprogress(prog.pid);
        // Each generation prints before it draws, so once two pictures
        // have been drawn the program has written lines into the closed
        // output.
        picture seen(static_cast<std::size_t>(picwidth * picheight),
                     namedpixel(d, "powderblue"));
        for (int changes = 0; changes < 2;) {
            ASSERT_FALSE(astray(run)) << "it draws nothing";
            picture now = grab(d, drawing, picwidth, picheight);
            if (now != seen) {
                changes++;
                seen = std::move(now);
            }
            ASSERT_EQ(waitexit(prog, 5), -1) << "it should still be running";
        }
        EXPECT_EQ(readall(prog.err, 0), "");
        stopvorbel(prog);
    }
}

// Every line is lost to an output that fails (a full device, a full
// quota, a socket its peer reset): the program says so once and goes on
// drawing, without spinning. Only a reader gone (EPIPE) ends it.
TEST_F(fault_test, output_that_fails)
{
    struct {
        const char *what;
        int error;
    } cases[] = {{"a full device", ENOSPC},
                 {"a full quota", EDQUOT},
                 {"a reset socket", ECONNRESET}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error == ENOSPC)
            prog = startvorbel(server.name, {}, stdoutkind::full);
        else
            prog = startvorbel(server.name, {}, stdoutkind::pipe,
                               {WRITEFAILS, "1", std::to_string(c.error)});
        Window drawing = drawingarea(d, findvorbel(d, onitsway, prog.pid));
        ASSERT_NE(drawing, 0u);
        click(d, drawing);
        std::this_thread::sleep_for(300ms);
        double cpu0 = cpums(prog.pid);
        std::this_thread::sleep_for(2000ms);  // some 17 generations
        double cpu = cpums(prog.pid) - cpu0;
        EXPECT_EQ(waitexit(prog, 0), -1) << "it should still be running";
        EXPECT_LT(cpu, 1000) << "it spins: " << cpu << " ms of CPU in 2 s";
        EXPECT_EQ(readall(prog.err, 200),
                  std::string("vorbel: cannot write to standard output: ") +
                      std::strerror(c.error) + "\n");
        picture pic = grab(d, drawing, picwidth, picheight);
        EXPECT_NE(firstdifference(pic, picture(pic.size(), namedpixel(d, "powderblue"))),
                  "")
            << "nothing was drawn";
        stopvorbel(prog);
    }
}

// Input keeps arriving after the run has begun; nothing dispatches it, and
// memory must not grow with it.
TEST_F(fault_test, flood_of_input_does_not_grow_memory)
{
    Window drawing = area(startrun());
    std::this_thread::sleep_for(300ms);
    long before = residentkb(prog.pid);
    KeyCode k = XKeysymToKeycode(d, XK_a);
    for (int i = 0; i < 50000; i++) {
        XTestFakeKeyEvent(d, k, True, 0);
        XTestFakeKeyEvent(d, k, False, 0);
        if (i % 100 == 0) {  // 10,000 events a second, a few hundred held keys' worth
            XSync(d, False);
            std::this_thread::sleep_for(20ms);
        }
    }
    XTestFakeButtonEvent(d, 1, True, 0);
    for (int i = 0; i < 20000; i++) {
        XTestFakeMotionEvent(d, DefaultScreen(d), 10 + i % 600, 10 + i % 500, 0);
        if (i % 100 == 0) {
            XSync(d, False);
            std::this_thread::sleep_for(10ms);
        }
    }
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    std::this_thread::sleep_for(500ms);
    long after = residentkb(prog.pid);
    std::printf("resident memory %ld kB before the flood, %ld kB after\n", before, after);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident, by design
    EXPECT_LT(after - before, 1024);
#endif

    // The run goes on as if nothing had happened.
    std::string line;
    int last = -1;
    while (linewaiting(prog) && readline(prog, line, 0))
        last = generationof(line);
    picture pic;
    int n = catchgeneration(d, prog, last + 1, drawing, pic);
    ASSERT_GE(n, 0) << "the run stopped after generation " << last;
    EXPECT_EQ(firstdifference(pic, expectedafter(n, programpalette(d), serverdot(d))),
              "");
}
