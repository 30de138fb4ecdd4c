// The watchdog, which names the wait a test is in when ctest is about to
// kill it for its time: it names the right one, interrupts none, and
// keeps the time of a test that could not run.
#include "tests/xfixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

class harness_test : public xprogram {};

// Near the test's time, the watchdog names the wait then in progress and
// cuts it short no more than it would be cut with no watchdog; a wait
// that ended in time is not named as if it still went on. Under a
// watchdog of one second, a console line waited for two and a half. With
// no time given, as a test run by hand, there is no watchdog.
TEST_F(harness_test, the_watchdog_names_the_wait_in_progress_and_interrupts_none)
{
    struct {
        const char *mode;
        const char *timeout;  // VORBEL_TEST_TIMEOUT, or none
        const char *named;    // what the report says it waits for, or none
        const char *read;     // what the wait ended with
    } cases[] = {
        {"hang", "1", "it waits for: a console line, for 2500 ms\n",
         "read no line after 25"},
        {"intime", "1", "it waits for: nothing the harness bounds", "read a line after "},
        {"hang", "0", nullptr, "read no line after 25"},
        {"hang", nullptr, nullptr, "read no line after 25"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", timeout " +
                     (c.timeout ? c.timeout : "unset"));
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = forkchild();
        if (pid == 0) {
            dup2(err[1], 2);
            if (c.timeout)
                setenv("VORBEL_TEST_TIMEOUT", c.timeout, 1);
            else
                unsetenv("VORBEL_TEST_TIMEOUT");
            execargv({WATCHDOGWAIT, c.mode, "2500"});
        }
        close(err[1]);
        std::string said = readall(err[0], onitsway, pid);
        close(err[0]);
        running child{pid, -1, -1, {}};
        EXPECT_EQ(waitexit(child, onitsway), 0) << said;
        if (c.named)
            EXPECT_NE(said.find(c.named), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("the test's time is nearly up"), std::string::npos)
                << said;
        EXPECT_NE(said.find(c.read), std::string::npos) << said;
        if (std::string(c.mode) == "intime") {
            EXPECT_EQ(said.find("a console line"), std::string::npos) << said;
        }
    }
}

// The watchdog keeps the time that passes while it cannot run: a test
// starved of its CPU, here stopped for 2 s of a 4 s timeout, still hears
// from it before ctest would kill it, and not before its time, as the
// time it counts is the kernel's clock and not its own sleeps.
TEST_F(harness_test, the_watchdog_speaks_in_time_however_long_it_could_not_run)
{
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    long long began = nowms();
    pid_t pid = forkchild(SIGKILL);
    if (pid == 0) {
        dup2(err[1], 2);
        setenv("VORBEL_TEST_TIMEOUT", "4", 1);
        execargv({WATCHDOGWAIT, "hang", "6000"});
    }
    close(err[1]);
    running child{pid, err[0], -1, {}};
    std::string line;
    ASSERT_TRUE(readline(child, line, onitsway) && line == "armed") << line;
    ASSERT_TRUE(stopandwait(pid));
    poll(nullptr, 0, 2000);  // the time it is kept from its CPU
    kill(pid, SIGCONT);
    bool spoke = false;
    while (!spoke && readline(child, line, onitsway))
        spoke = line.find("it waits for: a console line") != std::string::npos;
    long long took = nowms() - began;
    endchild(child.pid, SIGKILL, 0);
    close(err[0]);
    ASSERT_TRUE(spoke) << "the watchdog never spoke";
    EXPECT_LT(took, 4000) << "the watchdog spoke after the test's time";
    EXPECT_GE(took, reportdue(4)) << "the watchdog spoke before its time";
}

// For every test's time, short or long, the watchdog speaks before ctest
// kills the test, and no sooner than five seconds before.
TEST(watchdog_test, speaks_before_the_tests_time_is_up)
{
    for (int seconds : {1, 4, 10, 20, 21, 60, 120, 300, 600}) {
        long long due = reportdue(seconds);
        EXPECT_GT(due, 0) << seconds << " s";
        EXPECT_LT(due, seconds * 1000LL) << seconds << " s";
        EXPECT_GE(due, seconds * 1000LL - 5000) << seconds << " s";
    }
}
