// Closing vorbel's window under the window managers people use, as a
// taskbar or a title bar's button asks it. The idle window takes the
// request and ends with status 0, and answers a manager's ping. The
// running window takes no request and answers no ping: the manager ends
// it its own way, by closing its connection, so that the X library ends
// the program, or (Xfce) by asking the user whether to kill it. GNOME is
// tried both as people run it, on Wayland, where mutter is the server and
// vorbel reaches it through Xwayland, and as an X11 manager where that
// mode is still there.
#include "tests/xfixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "harness/clock.h"
#include "harness/pidref.h"
#include "harness/windowmanager.h"

enum class ending {
    connection,  // status 1, with the X library's line
    dialog,      // the manager's "not responding" dialog, answered Yes: SIGKILL
};

struct manager {
    const char *name;
    std::vector<std::string> command;  // none where it is the server itself
    ending running;
    const char *packages;             // Debian's, that have the programs
    const char *x11option = nullptr;  // an option that not every version has
    serverkind server = serverkind::xvfb;
};

void PrintTo(const manager &m, std::ostream *os)
{
    *os << m.name;
}

class close_test : public xprogram, public ::testing::WithParamInterface<manager> {
  protected:
    windowmanager wm;

    serverkind kind() override
    {
        return GetParam().server;
    }
    // What must be installed: the command's programs, or those of GNOME's
    // Wayland session, which the harness starts as the server.
    std::vector<std::string> programs()
    {
        if (GetParam().server == serverkind::mutter)
            return {"dbus-run-session", "mutter", "Xwayland"};
        std::vector<std::string> found;
        for (const std::string &word : GetParam().command)
            if (word[0] != '-')
                found.push_back(word);
        return found;
    }
    void SetUp() override
    {
        // Not installed is a failure, not a version without the option.
        for (const std::string &program : programs())
            ASSERT_TRUE(installed(program))
                << program << " is not installed: the suite needs Debian's "
                << GetParam().packages;
        if (const char *option = GetParam().x11option;
            option && !helplists({GetParam().command[1], "--help"}, option))
            GTEST_SKIP() << "this " << GetParam().name << " has no " << option
                         << ": it manages no X11 display";
        // What the session leaves, whatever session it makes of its own,
        // comes to this process, never to init, to be seen below.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        xprogram::SetUp();
        ASSERT_NE(d, nullptr);
        if (GetParam().server == serverkind::xvfb) {
            wm = startwm(d, GetParam().command);
            ASSERT_GT(wm.pid, 0)
                << GetParam().name << " did not start or managed no window";
        }
        listenforpongs(d);
    }
    // A session ends whole: the manager and every helper its bus started
    // (the accessibility bus for xfwm4's dialog, xfconfd), even one still
    // starting as it ends; so does GNOME's own, the server.
    void TearDown() override
    {
        stopvorbel(prog);
        stopwm(wm);
        expectonlyserver("the manager's session ended");
        xprogram::TearDown();
        expectonlyserver("the server ended");
    }
    void expectonlyserver(const char *when)
    {
        std::vector<pidref> below = holddescendants();
        for (const pidref &p : below)
            if (!under(p.pid, server.pid) && !under(p.pid, server.host) &&
                p.pid != server.sweep.pid) {
                ADD_FAILURE() << "left running after " << when << ": " << commandof(p.pid)
                              << " (" << p.pid << ")";
                signalheld(p, SIGKILL);
            }
        release(below);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // Only the server, its sweeper and the manager are left of what the
    // test started.
    void expectnothingleft()
    {
        for (pid_t pid : children())
            if (pid != server.pid && pid != server.host && pid != server.sweep.pid &&
                pid != wm.pid)
                ADD_FAILURE() << "left running: pid " << pid;
    }
    // Clicks until the run has begun, as a user would click again: a
    // manager may take the first click on a new window for itself (mutter
    // 48 sometimes does). The idle program answers a ping and the running
    // one never does, so an answer says the click did not reach it.
    void startbyclick(Window shell)
    {
        for (long long end = nowms() + hangms;;) {
            click(d, area(shell));
            Time t = ping(d, shell);
            while (!linewaiting(prog) && !pongcame(d, shell, t)) {
                ASSERT_LT(nowms(), end) << "neither a line nor an answer to a ping";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (linewaiting(prog))
                return;
            ASSERT_LT(nowms(), end) << "no click started the run";
        }
    }
    // Answers the manager's dialog about the window as a user would: Yes,
    // the right-hand one of its two buttons along the bottom.
    void answeryes(Window shell)
    {
        // The dialog is the manager's: the session's own, where it is the server.
        Window dialog = waittransient(
            d, shell, GetParam().server == serverkind::xvfb ? wm.pid : server.pid);
        ASSERT_NE(dialog, 0u) << GetParam().name << " showed no dialog about the window";
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(d, dialog, &a));
        clickat(d, dialog, a.width * 3 / 4, a.height - 18);
    }
};

TEST_P(close_test, idle_window_answers_a_ping_and_ends_with_status_0)
{
    Window shell = start();
    ASSERT_NE(shell, 0u);
    Time t = ping(d, shell);
    EXPECT_TRUE(waitpong(d, shell, t, prog.pid))
        << "the ping was not answered on the root";
    closewindow(d, shell);
    long long closed = nowms();
    int status = waitexit(prog, onitsway);
    ASSERT_NE(status, -1) << "still running " << hangms / 1000 << " s after the close";
    std::printf("%s: the idle window ended %lld ms after the close\n", GetParam().name,
                nowms() - closed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << ", not exit status 0";
    EXPECT_EQ(readall(prog.out, 500), "");
    EXPECT_EQ(readall(prog.err, 500), "");
    expectnothingleft();
}

TEST_P(close_test, running_window_answers_no_ping_and_ends_on_a_close)
{
    Window shell = start();
    ASSERT_NE(shell, 0u);
    ASSERT_NO_FATAL_FAILURE(startbyclick(shell));
    std::string read, line;
    auto nextline = [&] {
        ASSERT_TRUE(readline(prog, line, onitsway)) << "no next generation";
        read += line + "\n";
    };
    ASSERT_NO_FATAL_FAILURE(nextline());
    // Three whole generations after the ping, the program has had every
    // chance to answer one it would answer.
    Time t = ping(d, shell);
    for (int n = 0; n < 4; n++)
        ASSERT_NO_FATAL_FAILURE(nextline());
    EXPECT_FALSE(pongcame(d, shell, t)) << "the running window answered a ping";

    closewindow(d, shell);
    long long closed = nowms();
    if (GetParam().running == ending::dialog)
        answeryes(shell);
    int status = waitexit(prog, onitsway);
    ASSERT_NE(status, -1) << "still running " << hangms / 1000 << " s after the close";
    long long took = nowms() - closed;
    if (GetParam().running == ending::dialog) {
        std::printf(
            "%s: the running window ended by signal %d, %lld ms after the close\n",
            GetParam().name, WIFSIGNALED(status) ? WTERMSIG(status) : 0, took);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "wait status " << status << ", not killed";
        expectwholelines(read + prog.outbuf + readall(prog.out, 0));  // it has ended
    } else {
        std::printf(
            "%s: the running window ended with status %d, %lld ms after the close\n",
            GetParam().name, WIFEXITED(status) ? WEXITSTATUS(status) : -1, took);
        std::string err = expectconnectionlost(status, server.name, read);
        // Said once, and nothing else: the end-of-file form is one line, the
        // form of a socket error two ("XIO: ..." and "      after ...").
        long lines = std::count(err.begin(), err.end(), '\n');
        if (err.rfind("XIO:", 0) == 0)
            EXPECT_TRUE(lines == 2 && err.find("\n      after ") != std::string::npos)
                << err;
        else
            EXPECT_EQ(lines, 1) << err;
    }
    expectnothingleft();
}

INSTANTIATE_TEST_SUITE_P(
    managers, close_test,
    ::testing::Values(manager{"openbox", {"openbox"}, ending::connection, "openbox"},
                      manager{"metacity", {"metacity"}, ending::connection, "metacity"},
                      manager{"fluxbox", {"fluxbox"}, ending::connection, "fluxbox"},
                      // GNOME from 49 on is Wayland's alone.
                      manager{"mutter",
                              {"dbus-run-session", "mutter", "--x11", "--replace"},
                              ending::connection,
                              "mutter and dbus-bin",
                              "--x11"},
                      manager{"xfwm4",
                              {"dbus-run-session", "xfwm4", "--compositor=off"},
                              ending::dialog,
                              "xfwm4 and dbus-bin"},
                      // GNOME's own session: mutter on Wayland, vorbel
                      // through its Xwayland.
                      manager{"mutter_wayland",
                              {},
                              ending::connection,
                              "mutter, xwayland and dbus-bin",
                              nullptr,
                              serverkind::mutter}),
    [](const auto &p) { return std::string(p.param.name); });
