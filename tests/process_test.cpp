// Processes as the harness holds them: by pidfd, so that a number freed
// and taken again is never signalled; and what it may hold stopped ends
// with it, as a stopped process acts on no signal but SIGKILL and SIGCONT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness/clock.h"
#include "harness/pidref.h"
#include "harness/process.h"
#include "harness/procfs.h"
#include "harness/xserver.h"

static bool writefile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool whole = fd >= 0 &&
                 write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return whole;
}

// A pid namespace of the caller's own, with a /proc of its own, where the
// next number is chosen by ns_last_pid: as root, or else as root of a user
// namespace of its own. False where the machine allows neither.
static bool ownpidnamespace()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            !writefile("/proc/self/setgroups", "deny") ||
            !writefile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writefile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return true;
}

// What the namespace's second process found: its descendant held, that
// number given to a process not its own, the number as read before then
// not held again, and whether the other outlived the signals sent
// through all that was held.
struct reuse {
    int held = 0;    // the descendant was held by its pidfd
    int reused = 0;  // the other process took its number
    int letgo = 0;   // the number read before, held after, was let go
    int spared = 0;  // the other lived through the signals
};

// Answers the other side's request for a new process, which waits for
// SIGUSR1 and then writes one byte: it was not killed before. Only that
// process keeps the byte's pipe open, so its death is an end of file.
static void startonrequest(int request, int answer, int mark)
{
    char c;
    if (read(request, &c, 1) != 1)
        return;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    pid_t other = fork();
    if (other == 0) {
        int sig = 0;
        sigwait(&usr1, &sig);
        [[maybe_unused]] auto n = write(mark, "a", 1);
        _exit(0);
    }
    close(mark);
    [[maybe_unused]] auto n = write(answer, &other, sizeof other);
}

static reuse heldthenreused(int request, int answer, int mark)
{
    reuse r;
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::vector<pid_t> found = descendants();
    std::vector<pidref> below = hold(found);
    r.held = below.size() == 1 && below[0].pid == child;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The freed number, to the next process made in the namespace.
    pid_t other = -1;
    if (writefile("/proc/sys/kernel/ns_last_pid", std::to_string(child - 1)) &&
        write(request, "n", 1) == 1 &&
        read(answer, &other, sizeof other) == sizeof other) {
        r.reused = other == child;
        std::vector<pidref> stale = hold(found);
        r.letgo = stale.empty();
        for (const pidref &p : below)
            signalheld(p, SIGKILL);
        for (const pidref &p : stale)
            signalheld(p, SIGKILL);
        release(stale);
        kill(other, SIGUSR1);  // after a SIGKILL, never acted on
        char c = 0;
        r.spared = read(mark, &c, 1) == 1;
    }
    release(below);
    return r;
}

TEST(process_test, a_number_freed_and_taken_again_is_never_signalled)
{
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    pid_t outer = forkchild(SIGKILL);
    if (outer == 0) {
        reuse none{-1, -1, -1, -1};
        if (!ownpidnamespace()) {
            [[maybe_unused]] auto n = write(result[1], &none, sizeof none);
            _exit(0);
        }
        pid_t init = fork();  // 1 in the namespace
        if (init == 0) {
            int request[2], answer[2], mark[2];
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0 || pipe(request) != 0 ||
                pipe(answer) != 0 || pipe(mark) != 0) {
                [[maybe_unused]] auto n = write(result[1], &none, sizeof none);
                _exit(0);
            }
            pid_t second = fork();
            if (second == 0) {
                close(mark[1]);
                reuse r = heldthenreused(request[1], answer[0], mark[0]);
                [[maybe_unused]] auto n = write(result[1], &r, sizeof r);
                _exit(0);
            }
            close(request[1]);
            close(mark[0]);
            startonrequest(request[0], answer[1], mark[1]);
            // Until the second has said what it found: the end of the
            // namespace's init ends all in it.
            waitpid(second, nullptr, 0);
            _exit(0);
        }
        waitpid(init, nullptr, 0);
        _exit(0);
    }
    close(result[1]);
    reuse r{-1, -1, -1, -1};
    ssize_t got = read(result[0], &r, sizeof r);
    close(result[0]);
    endchild(outer, SIGKILL, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r)) << "the namespace said nothing";
    if (r.held == -1)
        GTEST_SKIP()
            << "no pid namespace of the test's own here: neither root nor a user "
               "namespace";
    EXPECT_EQ(r.held, 1) << "the descendant was not held";
    ASSERT_EQ(r.reused, 1) << "its number was not taken again";
    EXPECT_EQ(r.letgo, 1)
        << "a number read before the other took it was held as a descendant";
    EXPECT_EQ(r.spared, 1) << "the process that took the number was signalled";
}
