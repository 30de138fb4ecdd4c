// Closing vorbel's window under the window managers people use, as a
// taskbar or a title bar's button asks it. The idle window takes the
// request and ends with status 0; the running window takes none, so the
// manager closes its connection and the X library ends the program.
#include "tests/xfixture.h"

#include <algorithm>
#include <cstdio>

#include "harness/clock.h"
#include "harness/windowmanager.h"

struct manager {
    const char *name;
    std::vector<std::string> command;
};

void PrintTo(const manager &m, std::ostream *os)
{
    *os << m.name;
}

class close_test : public xprogram, public ::testing::WithParamInterface<manager> {
  protected:
    windowmanager wm;

    void SetUp() override
    {
        xprogram::SetUp();
        ASSERT_NE(d, nullptr);
        wm = startwm(d, GetParam().command);
        ASSERT_GT(wm.pid, 0) << GetParam().name << " did not start or managed no window";
    }
    void TearDown() override
    {
        stopvorbel(prog);
        stopwm(wm);
        xprogram::TearDown();
    }
    // The status it ends with, or -1 if it still runs 2 s after the close.
    int closeandwait(Window shell)
    {
        closewindow(d, shell);
        long long closed = nowms();
        int status = waitexit(prog, 2000);
        if (status != -1)
            std::printf("%s: vorbel ended %lld ms after the close\n", GetParam().name,
                        nowms() - closed);
        return status;
    }
    // Only the server and the manager are left of what the test started.
    void expectnothingleft()
    {
        for (pid_t pid : children())
            if (pid != server.pid && pid != server.host && pid != wm.pid)
                ADD_FAILURE() << "left running: pid " << pid;
    }
};

TEST_P(close_test, idle_window_ends_with_status_0)
{
    Window shell = start();
    ASSERT_NE(shell, 0u);
    int status = closeandwait(shell);
    ASSERT_NE(status, -1) << "still running 2 s after the close";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << ", not exit status 0";
    EXPECT_EQ(readall(prog.out, 500), "");
    EXPECT_EQ(readall(prog.err, 500), "");
    expectnothingleft();
}

TEST_P(close_test, running_window_ends_with_the_connection)
{
    Window shell = start();
    ASSERT_NE(shell, 0u);
    click(d, area(shell));
    std::string read, line;
    for (int n = 0; n < 2; n++) {
        ASSERT_TRUE(readline(prog, line, 2000)) << "the run did not start";
        read += line + "\n";
    }
    // Said once, on one line.
    std::string err = expectconnectionlost(closeandwait(shell), server.name, read);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    expectnothingleft();
}

INSTANTIATE_TEST_SUITE_P(managers, close_test,
                         ::testing::Values(manager{"openbox", {"openbox"}},
                                           manager{"metacity", {"metacity"}},
                                           manager{"fluxbox", {"fluxbox"}}),
                         [](const auto &p) { return std::string(p.param.name); });
