// A program's console output as the harness reads it: by lines, waited
// for on the program's way or for a time, and seen to be waiting or not.
#include "tests/xfixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness/progress.h"

// What a writer does once it has written.
enum afterwards { ends, closesandstays, staysopen };

// A writer of TEXT on a pipe of its own, silent for SILENTMS first.
static running startwriter(const std::string &text, afterwards then, int silentms = 0)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = forkchild(SIGKILL);
    if (pid == 0) {
        close(out[0]);
        poll(nullptr, 0, silentms);
        [[maybe_unused]] auto n = write(out[1], text.data(), text.size());
        if (then == closesandstays)
            close(out[1]);
        if (then != ends)
            pause();
        _exit(0);
    }
    close(out[1]);
    return {pid, out[0], -1, {}};
}

static void endwriter(running &w)
{
    endchild(w.pid, SIGKILL, 0);
    if (w.out >= 0)
        close(w.out);
    w.out = -1;
}

// A wait for a line on the program's way to it ends, with no line, at the
// end of its output: a program that has ended, or closed it, writes no
// more, however long it is waited for.
TEST(output_test, a_wait_for_a_line_ends_at_the_end_of_the_output)
{
    for (afterwards then : {ends, closesandstays}) {
        SCOPED_TRACE(then == ends ? "ended"
                                  : "its output closed, the program still there");
        running w = startwriter("half a line", then);
        ASSERT_GT(w.pid, 0);
        std::string line;
        long long began = nowms();
        EXPECT_FALSE(readline(w, line, onitsway)) << "a line read: " << line;
        EXPECT_LT(nowms() - began, hangms) << "the end of the output not seen";
        endwriter(w);
    }
}

// A line written just before the program's end is read, though the wait
// finds the program gone before it reads: it ended, not yet reaped, with
// its line in the pipe, which this process holds open too.
TEST(output_test, a_line_written_just_before_the_end_is_read)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = forkchild(SIGKILL);
    if (pid == 0) {
        [[maybe_unused]] auto n = write(out[1], "generation #: 0\n", 16);
        _exit(0);
    }
    siginfo_t info{};  // ended, not reaped: its number is its own
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    running w{pid, out[0], -1, {}};
    std::string line;
    EXPECT_TRUE(readline(w, line, onitsway));
    EXPECT_EQ(line, consoleline(0));
    EXPECT_NE(waitexit(w, onitsway), -1) << "an end taken for a program still running";
    close(out[0]);
    close(out[1]);
}

// Whether a line is waiting is told by all that is in the pipe: a line
// longer than one read is waiting once it is all in, half a line at the
// end of the output is none, and so is nothing yet. A wait whose time is
// past already, as a clock read late finds it, then ends at once.
TEST(output_test, a_line_waiting_is_told_by_all_that_is_in_the_pipe)
{
    const std::string npos = "(none)";
    const std::string longline(5000, 'x');
    const struct {
        const char *what;
        std::string text;
        afterwards then;
        bool waiting;      // a line is waiting
        int timeoutms;     // of the readline then
        std::string line;  // read by it
    } cases[] = {
        {"a line longer than a read", longline + '\n', ends, true, 0, longline},
        {"half a line, then the end", "half", ends, false, hangms, npos},
        {"nothing yet, for a time past", "", staysopen, false, -100, npos},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        running w = startwriter(c.text, c.then);
        ASSERT_GT(w.pid, 0);
        // All it writes is in the pipe once it has ended, or, for one that
        // writes nothing, at once.
        int status = c.then == staysopen ? 0 : waitexit(w, onitsway);
        ASSERT_EQ(status, 0) << "the writer did not end";
        EXPECT_EQ(linewaiting(w), c.waiting);
        std::string line = npos;
        long long began = nowms();
        bool got = readline(w, line, c.timeoutms);
        EXPECT_EQ(got, c.line != npos);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(nowms() - began, hangms) << "a wait with nothing to come";
        endwriter(w);
    }
}

// The rest of the output is read to its end for as long as its writer is
// on its way, however long the writer is silent first; once the writer
// has ended all it wrote is there, more than one read's worth, though
// another holds the pipe open. Given no time, what is there already is
// read, from a writer that stays; given a time, nothing more comes from
// it in that time.
TEST(output_test, the_rest_of_the_output_is_read_while_its_writer_is_on_its_way)
{
    running late = startwriter("late\n", ends, 300);
    ASSERT_GT(late.pid, 0);
    EXPECT_EQ(readall(late.out, onitsway, late.pid), "late\n")
        << "silent for 300 ms first";
    endwriter(late);

    const std::string more(10000, 'x');
    int held[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    pid_t ended = forkchild(SIGKILL);
    if (ended == 0) {
        [[maybe_unused]] auto n = write(held[1], more.data(), more.size());
        _exit(0);
    }
    siginfo_t info{};  // ended, not reaped: its number is its own
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(readall(held[0], onitsway, ended), more) << "the pipe held by this process";
    endchild(ended, SIGKILL, 0);
    close(held[0]);
    close(held[1]);

    running stays = startwriter(more, staysopen);
    ASSERT_GT(stays.pid, 0);
    int inpipe = 0;
    for (progresswatch w = watchprogress(stays.pid);
         ioctl(stays.out, FIONREAD, &inpipe) == 0 && inpipe < 10000; poll(nullptr, 0, 1))
        ASSERT_FALSE(astray(w)) << "it wrote " << inpipe << " bytes";
    EXPECT_EQ(readall(stays.out, 0), more);
    long long began = nowms();
    EXPECT_EQ(readall(stays.out, 300), "");
    EXPECT_GE(nowms() - began, 300) << "a time of 300 ms cut short";
    endwriter(stays);
}
