// Processes as the harness holds them: only its own children get its
// signals, by pidfd, so that a number freed and taken again is never
// signalled; what it holds stopped, and what it started, ends with it; a
// quiet child has its standard files and a program none of another's; a
// group's log says how its command ended; CPU time, run state and the
// watch of a program's progress are the kernel's.
#include "tests/xfixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/pidref.h"
#include "harness/progress.h"
#include "harness/relay.h"
#include "harness/scratch.h"
#include "harness/sweeper.h"
#include "tests/descriptors.h"
#include "tests/forkedharness.h"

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

// What the namespace's second process found: its descendant, numbered
// below it, held, that number given to a process not its own, the number
// as read before then not held again, and whether the other outlived the
// signals sent through all that was held.
struct reuse {
    int below = 0;   // the descendant's number is below the caller's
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
    // Numbers wrap round at pid_max: a descendant may have a lower one.
    writefile("/proc/sys/kernel/ns_last_pid", "10");
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    r.below = child < getpid();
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
        reuse none{-1, -1, -1, -1, -1};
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
            // The second, numbered far above the first free ones.
            writefile("/proc/sys/kernel/ns_last_pid", "1000");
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
    reuse r{-1, -1, -1, -1, -1};
    ssize_t got = read(result[0], &r, sizeof r);
    close(result[0]);
    endchild(outer, SIGKILL, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r)) << "the namespace said nothing";
    if (r.held == -1)
        GTEST_SKIP()
            << "no pid namespace of the test's own here: neither root nor a user "
               "namespace";
    ASSERT_EQ(r.below, 1) << "the descendant's number is not below the caller's";
    EXPECT_EQ(r.held, 1) << "the descendant was not held";
    ASSERT_EQ(r.reused, 1) << "its number was not taken again";
    EXPECT_EQ(r.letgo, 1)
        << "a number read before the other took it was held as a descendant";
    EXPECT_EQ(r.spared, 1) << "the process that took the number was signalled";
}

class harness_test : public xprogram {};

// The pipes a process holds open, as /proc names them ("pipe:[inode]").
static std::set<std::string> pipesof(pid_t pid)
{
    std::set<std::string> found;
    for (auto &[fd, file] : descriptorsof(pid))
        if (file.target.rfind("pipe:", 0) == 0)
            found.insert(file.target);
    return found;
}

static std::string pipeof(int fd)
{
    return fdtarget(getpid(), fd);
}

// A child of the harness's that starts a sleep of its own, then waits
// (exec'd into a sleep itself, or in pause()); the sleep's pid in child.
static pid_t parentofsleep(pid_t &child, bool execs)
{
    int report[2];
    child = -1;
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t parent = forkchild();
    if (parent == 0) {
        pid_t sleeper = forkchild();
        if (sleeper == 0)
            execargv({"sleep", "600"});
        [[maybe_unused]] auto n = write(report[1], &sleeper, sizeof sleeper);
        if (execs)
            execargv({"sleep", "600"});  // holds the sleep
        pause();
        _exit(0);
    }
    close(report[1]);
    if (read(report[0], &child, sizeof child) != static_cast<ssize_t>(sizeof child))
        child = -1;
    close(report[0]);
    return parent;
}

// A process that is no longer the harness's child, reaped or never its
// own, gets no signal from it: its number may be another's by now.
TEST_F(harness_test, only_a_child_is_signalled)
{
    pid_t grandchild = -1;
    pid_t parent = parentofsleep(grandchild, true);
    ASSERT_GT(grandchild, 0) << "no grandchild was started";
    // Stopped, it keeps a signal pending where /proc shows it, from the
    // moment it is sent.
    ASSERT_TRUE(stopandwait(grandchild));
    pid_t notmine = grandchild;
    endchild(notmine, SIGTERM, 100);
    EXPECT_EQ(notmine, -1);
    EXPECT_TRUE(alive(grandchild)) << "a process not the harness's own was killed";
    std::ifstream status("/proc/" + std::to_string(grandchild) + "/status");
    std::string pending;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            pending += line + " ";
    EXPECT_EQ(pending, "SigPnd:\t0000000000000000 ShdPnd:\t0000000000000000 ")
        << "a process not the harness's own was signalled";
    kill(grandchild, SIGKILL);  // its parent reaps it
    endchild(parent, SIGKILL, 0);
}

// A harness that dies while it holds a process stopped, its program in a
// catch say, or killed there for its time, takes the process with it: the
// program, killed outright, and a server and a plain child, which are
// told to end and continued, and so end as they would: the server
// removes its socket.
enum class heldkind { program, server, child };

struct heldstopped {
    pid_t pid = -1;
    int number = -1;      // a server's display
    fileidentity socket;  // and its socket, as it made it
};

static heldstopped startandstop(heldkind kind, const std::string &display)
{
    heldstopped h;
    if (kind == heldkind::program) {
        running held = startvorbel(display);
        // Up, with its window: past all that the harness does before the
        // program is its own.
        Display *own = XOpenDisplay(display.c_str());
        if (own && held.pid > 0 && findvorbel(own, onitsway, held.pid) != 0)
            h.pid = held.pid;
    } else if (kind == heldkind::server) {
        xserver other = startxserver();
        h.pid = other.pid;
        if (!other.name.empty()) {
            h.number = std::stoi(other.name.substr(1));
            h.socket = identityof(socketpath(h.number));
        }
    } else {
        h.pid = forkchild();
        if (h.pid == 0)
            execargv({"sleep", "600"});
    }
    if (h.pid > 0 && !stopandwait(h.pid))
        h.pid = -1;
    return h;
}

TEST_F(harness_test, what_a_harness_holds_stopped_ends_with_it)
{
    const struct {
        heldkind kind;
        const char *name;
    } cases[] = {{heldkind::program, "the program"},
                 {heldkind::server, "a server"},
                 {heldkind::child, "a plain child"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t harness = -1;
        heldstopped h;
        bool whole =
            forkharness(harness, h, [&] { return startandstop(c.kind, server.name); });
        // The harness's child, not yet reaped while the harness lives, so
        // the number is its own.
        int fd = whole && h.pid > 0 ? openpidfd(h.pid) : -1;
        endchild(harness, SIGKILL, 0);
        ASSERT_GE(fd, 0) << "it was not started, or not stopped";
        bool gone = endsonitsway(fd, h.pid);
        EXPECT_TRUE(gone) << c.name << " outlived its harness, stopped";
        if (!gone)
            signalpidfd(fd, SIGKILL);
        close(fd);
        if (c.kind == heldkind::server) {
            ASSERT_NE(h.socket.ino, 0u) << "the server had no socket";
            EXPECT_FALSE(sameidentity(identityof(socketpath(h.number)), h.socket))
                << "the server was killed, and left its socket";
        }
    }
}

// A sweeper removes a file it holds only where its path still names that
// file: one another server has made at its path since is left, and so is
// one at the name /proc gives a held file once it is removed ("PATH
// (deleted)"), whether its inode number is below the one held or above;
// a file neither lock nor socket is never removed.
TEST(sweeper_test, a_file_made_again_since_is_left_alone)
{
    scratchdir dir;
    scratchdir beside;
    ASSERT_FALSE(dir.path.empty() || beside.path.empty());
    // Four files in inode order: the middle two are the server's; the
    // others are renamed to the names /proc gives those once removed.
    std::vector<std::pair<ino_t, std::string>> files;
    for (int k = 0; k < 4; k++) {
        std::string f = beside.file("file" + std::to_string(k));
        std::ofstream(f) << "made by a server\n";
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        files.emplace_back(st.st_ino, f);
    }
    std::sort(files.begin(), files.end());
    std::string kept = beside.file("lock"), fifo = beside.file("fifo");
    std::ofstream(kept) << "made by the server\n";
    // Neither a lock nor a socket, as a device is not: held, and left.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    sweeper s = startsweeper(dir.path);
    ASSERT_GT(s.pid, 0);
    sweepfile(s, kept);
    sweepfile(s, fifo);
    std::vector<std::string> others;
    for (auto [held, other] : {std::pair{1, 0}, std::pair{2, 3}}) {
        const std::string &path = files[static_cast<std::size_t>(held)].second;
        sweepfile(s, path);
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(rename(files[static_cast<std::size_t>(other)].second.c_str(),
                         (path + " (deleted)").c_str()),
                  0);
        std::ofstream(path) << "another server's\n";
        others.insert(others.end(), {path, path + " (deleted)"});
    }
    endsweeper(s);
    EXPECT_FALSE(std::filesystem::exists(kept)) << "the server's own file was left";
    for (const std::string &f : others)
        EXPECT_TRUE(std::filesystem::exists(f)) << "another's file was removed: " << f;
    EXPECT_TRUE(std::filesystem::exists(fifo))
        << "a file neither lock nor socket was removed";
    EXPECT_FALSE(std::filesystem::exists(dir.path)) << "the scratch was left";
}

// A server stopped, or a wait for a process already waited for, takes no
// other child's end: one that has ended and is not yet reaped is still
// there, with its status, for its own wait.
TEST_F(harness_test, a_server_stopped_leaves_another_childs_end_alone)
{
    running ended{forkchild(), -1, -1, {}};
    if (ended.pid == 0)
        _exit(7);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended.pid), &info, WEXITED | WNOWAIT), 0);
    running waited{-1, -1, -1, {}};
    EXPECT_EQ(waitexit(waited, 0), -1) << "a wait for no process ended";
    xserver other = startxserver();
    ASSERT_FALSE(other.name.empty());
    stopxserver(other);
    int status = waitexit(ended, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
        << "the child's end was taken: status " << status;
}

// What a process has started, and nothing else of the machine: the list
// the guard of a group kills from.
TEST_F(harness_test, descendants_are_what_the_caller_started)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t caller = forkchild();
    if (caller == 0) {
        pid_t child = forkchild();
        if (child == 0)
            execargv({"sleep", "600"});
        std::vector<pid_t> below = descendants();
        pid_t answer[2] = {child, below.size() == 1 ? below[0] : -1};
        [[maybe_unused]] auto n = write(report[1], answer, sizeof answer);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t answer[2] = {-1, -1};
    ssize_t got = read(report[0], answer, sizeof answer);
    close(report[0]);
    endchild(caller, SIGKILL, 0);  // and its child with it
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(answer[1], answer[0])
        << "descendants() is not exactly the one child started";
}

// A harness started with standard input closed still gives its quiet
// children one: /dev/null, kept open across their exec.
TEST_F(harness_test, a_quiet_child_has_a_standard_input)
{
    pid_t pid = forkchild();
    if (pid == 0) {
        close(0);
        quietchild();
        execargv({"sh", "-c", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"});
    }
    running child{pid, -1, -1, {}};
    int status = waitexit(child, onitsway);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child had no standard input on /dev/null";
}

// The harness's pipes are its own: a second program started beside a
// first and a relay holds none of theirs, so that closing a reader is
// seen by its writer alone.
TEST_F(harness_test, a_program_holds_no_pipe_of_another)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty());
    running first = startvorbel(server.name);
    running second = startvorbel(relay.name);
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    // Until its exec, a child has all its parent's descriptors.
    std::error_code ec;
    auto exe = [&](pid_t pid) {
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    };
    for (progresswatch w = watchprogress(second.pid); exe(second.pid) == exe(getpid());)
        ASSERT_FALSE(astray(w)) << "the second program was never started";
    std::set<std::string> held = pipesof(second.pid);
    std::map<std::string, const char *> others = {
        {pipeof(first.out), "the first program's output"},
        {pipeof(first.err), "the first program's error output"},
        {pipeof(relay.control), "the relay's control pipe"},
        {pipeof(relay.report), "the relay's report pipe"}};
    for (auto &[inode, what] : others)
        EXPECT_EQ(held.count(inode), 0u) << "the second program holds " << what;
    EXPECT_EQ(held.count(pipeof(second.out)), 1u) << "its own output is not a pipe";
    stopvorbel(first);
    stopvorbel(second);
    stoprelay(relay);
}

// A program's help is read whether it writes it to standard output (as
// mutter does) or to standard error (as Xwayland does).
TEST_F(harness_test, help_is_read_from_either_output)
{
    EXPECT_TRUE(helplists({"sh", "-c", "echo '  --x11  X11 mode'"}, "--x11"));
    EXPECT_TRUE(helplists({"sh", "-c", "echo '  -geometry WxH' >&2"}, "-geometry"));
    EXPECT_FALSE(helplists({"sh", "-c", "echo '  --x11-display'"}, "--x11"))
        << "an option is a whole word of the help";
}

// A program is installed where a directory of PATH holds it runnable: not
// one that is there but cannot run.
TEST_F(harness_test, a_program_is_installed_where_path_holds_it_runnable)
{
    scratchdir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.file("runs")) << "#!/bin/sh\n";
    std::ofstream(dir.file("reads")) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(dir.file("runs").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("reads").c_str(), 0644), 0);
    const char *was = std::getenv("PATH");
    std::string path = was ? was : "";
    const struct {
        std::string path, program;
        bool found;
    } cases[] = {
        {"/nonexistent:" + dir.path, "runs", true},
        {dir.path + ":/nonexistent", "reads", false},
        {"/nonexistent:" + dir.path, "missing", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("PATH=" + c.path + ", " + c.program);
        setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(installed(c.program), c.found);
    }
    setenv("PATH", path.c_str(), 1);
}

// A child the harness started ends when the harness does, killed or
// not: the kernel signals it when its parent dies.
TEST_F(harness_test, a_harness_killed_takes_its_children_with_it)
{
    pid_t child = -1;
    pid_t harness = parentofsleep(child, false);
    ASSERT_GT(child, 0) << "no child was started";
    // The harness's, not reaped while the harness lives: the number is its own.
    int fd = openpidfd(child);
    ASSERT_GE(fd, 0);
    kill(harness, SIGKILL);
    running h{harness, -1, -1, {}};
    ASSERT_NE(waitexit(h, onitsway), -1);
    bool gone = endsonitsway(fd, child);
    EXPECT_TRUE(gone) << "the killed harness's child " << child << " still runs";
    if (!gone)
        signalpidfd(fd, SIGKILL);
    close(fd);
}

// The caller's own CPU time, and a spin of so much of it.
static double ownms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Spent in user space: the clock is a system call, so it is read only
// now and then, and the kernel's split of user and system time shows.
static void spinms(int ms)
{
    double end = ownms() + ms;
    volatile unsigned sink = 0;
    while (ownms() < end)
        for (int i = 0; i < 100000; i++)
            sink = sink + 1;
}

// Spent in the kernel: a loop of system calls that fail, as a program's
// writes to a full disk do, each after the kernel has copied a page.
static void spinkernelms(int ms)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    static char page[1 << 16];
    double end = ownms() + ms;
    while (ownms() < end)
        for (int i = 0; i < 100; i++)
            if (write(full, page, sizeof page) >= 0)
                break;
    close(full);
}

// A process's CPU time as the kernel counts it, user and system, which
// fault_test reads to tell a program that spins: a child that has spun
// 300 ms by its own clock, in user space or in the kernel, and then
// sleeps, shows those and not much more.
TEST_F(harness_test, cpu_time_is_the_processs_own)
{
    const struct {
        const char *where;
        void (*spin)(int);
    } cases[] = {{"in user space", spinms}, {"in the kernel", spinkernelms}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        int spun[2];
        ASSERT_EQ(pipe2(spun, O_CLOEXEC), 0);
        pid_t spinner = forkchild(SIGKILL);
        if (spinner == 0) {
            c.spin(300);
            close(spun[1]);
            pause();
            _exit(0);
        }
        close(spun[1]);
        readall(spun[0], onitsway, spinner);  // its end of file: it has spun
        close(spun[0]);
        double ms = cpums(spinner);
        pid_t pid = spinner;
        endchild(spinner, SIGKILL, 1000);
        EXPECT_GE(ms, 250) << "the spinner's 300 ms of CPU read as " << ms;
        EXPECT_LE(ms, 1000) << "the spinner's 300 ms of CPU read as " << ms;
        // A watched program may end between two readings.
        EXPECT_EQ(cpums(pid), 0) << "a process that is gone";
    }
}

// What the watch of a program's work counts as moving when its CPU time
// does not: a process that spins is runnable, whether it has a CPU or
// waits for one; one held stopped is not.
TEST_F(harness_test, a_spinning_process_is_runnable_and_a_stopped_one_not)
{
    // Read once it spins, as it says: a child just forked may still wait in
    // the kernel, for a page of its own say, on a busy machine.
    int spinning[2];
    ASSERT_EQ(pipe2(spinning, O_CLOEXEC), 0);
    pid_t spinner = forkchild();
    if (spinner == 0) {
        spinms(10);
        close(spinning[1]);
        for (;;)
            spinms(1000);
    }
    close(spinning[1]);
    readall(spinning[0], onitsway, spinner);  // its end of file: it spins
    close(spinning[0]);
    EXPECT_TRUE(runnable(spinner)) << "a spinning process read as not runnable";
    ASSERT_TRUE(stopandwait(spinner));
    EXPECT_FALSE(runnable(spinner)) << "a stopped process read as runnable";
    endchild(spinner, SIGKILL, 1000);
}

// A wait bounded by a program's own work gives up on one that has ended,
// sleeps for good or spins for good, however long each takes to show it,
// and outlasts its bound, in time, for one that works now and then, by
// itself or, watched with all below it as a guard is, in a child, for
// one that waits in the kernel, as for the disk, and for one that waits
// for a CPU.
// What a watched child does, and so what gives it away.
enum conductkind {
    ends,
    sleeps,
    spins,
    worksnowandthen,
    worksthensleeps,
    worksbelow,
    waitsinthekernel,
    waitsforacpu
};

const char *const conductnames[] = {"ends",
                                    "sleeps",
                                    "spins",
                                    "works_now_and_then",
                                    "works_then_sleeps",
                                    "works_below",
                                    "waits_in_the_kernel",
                                    "waits_for_a_cpu"};

struct conduct {
    conductkind kind;
    void (*child)();  // in the child: never returns
};

static void PrintTo(const conduct &c, std::ostream *os)
{
    *os << conductnames[c.kind];
}

// Runnable and given next to no CPU time, as on a machine busy with
// more than it has CPUs for: the lowest priority there is, on one CPU
// beside a spinner of its own.
[[noreturn]] static void starve()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    sched_setaffinity(0, sizeof one, &one);
    if (forkchild(SIGKILL) == 0)
        for (;;)
            spinms(1000);
    sched_param lowest{};
    sched_setscheduler(0, SCHED_IDLE, &lowest);
    for (;;)
        spinms(1000);
}

class progress_test : public ::testing::TestWithParam<conduct> {};

TEST_P(progress_test, gives_up_only_on_a_program_gone_astray)
{
    const conduct c = GetParam();
    constexpr int bound = 200;
    // Each has run for more than a bound before the watch begins: only
    // what it runs after counts.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = forkchild();
    if (child == 0) {
        spinms(bound + 100);
        close(ready[1]);
        c.child();
        _exit(0);
    }
    close(ready[1]);
    readall(ready[0], onitsway, child);
    close(ready[0]);
    long long start = nowms();
    double cpu0 = oncpums(child);
    // An end is seen at once, a stall only after its bound: so long a
    // bound for the one that ends, however busy the machine.
    progresswatch watch =
        watchprogress(child, c.kind == ends ? hangms : bound, c.kind == worksbelow);
    // One that works is watched for three bounds of time.
    bool working = c.kind == worksnowandthen || c.kind == worksbelow ||
                   c.kind == waitsinthekernel || c.kind == waitsforacpu;
    bool gone = false;
    long long end = start + (working ? 3 * bound : 2 * hangms);
    while (!gone && nowms() < end) {
        gone = astray(watch);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long long took = nowms() - start;
    double cpu = oncpums(child);
    endchild(child, SIGKILL, 1000);
    ASSERT_EQ(gone, !working) << "a child that " << conductnames[c.kind] << ", watched "
                              << took << " ms";
    if (c.kind == ends) {
        EXPECT_LT(took, hangms) << "an end taken for a stall";
    } else if (c.kind == sleeps || c.kind == worksthensleeps) {
        EXPECT_GE(took, bound) << "a sleep given up before its bound";
    } else if (c.kind == spins) {
        EXPECT_GE(cpu - cpu0, bound) << "a spin given up before its bound of CPU time";
    }
}

INSTANTIATE_TEST_SUITE_P(programs, progress_test,
                         ::testing::Values(conduct{ends, [] { _exit(0); }},
                                           conduct{sleeps, [] { pause(); }},
                                           conduct{spins, [] { spinms(1000000); }},
                                           conduct{worksnowandthen,
                                                   [] {
                                                       for (;;) {
                                                           spinms(1);
                                                           usleep(10000);
                                                       }
                                                   }},
                                           conduct{worksthensleeps,
                                                   [] {
                                                       spinms(100);
                                                       pause();
                                                   }},
                                           conduct{worksbelow,
                                                   [] {
                                                       if (forkchild(SIGKILL) == 0)
                                                           for (;;) {
                                                               spinms(1);
                                                               usleep(10000);
                                                           }
                                                       pause();
                                                   }},
                                           // The parent of a vfork waits in the
                                           // kernel, as one waiting for the disk does.
                                           conduct{waitsinthekernel,
                                                   [] {
                                                       if (vfork() == 0) {
                                                           prctl(PR_SET_PDEATHSIG,
                                                                 SIGKILL);
                                                           pause();
                                                           _exit(0);
                                                       }
                                                       pause();
                                                   }},
                                           conduct{waitsforacpu, [] { starve(); }}),
                         [](const auto &row) { return conductnames[row.param.kind]; });

// A watched process need not be the watcher's child: one that ends and is
// reaped by its own parent, as mutter's Xwayland is by mutter, is gone
// from /proc, and gone astray at once.
TEST(watch_test, a_process_reaped_by_another_has_gone_astray)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t parent = forkchild(SIGKILL);
    if (parent == 0) {
        pid_t child = forkchild(SIGKILL);
        if (child == 0) {
            pause();
            _exit(0);
        }
        [[maybe_unused]] auto n = write(report[1], &child, sizeof child);
        waitpid(child, nullptr, 0);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(report[0]);
    progresswatch watch = watchprogress(child);
    kill(child, SIGKILL);  // its parent has not reaped it: the number is its own
    long long start = nowms(), end = start + 2 * hangms;
    bool gone = false;
    while (!gone && nowms() < end) {
        gone = astray(watch);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long long took = nowms() - start;
    endchild(parent, SIGKILL, 0);
    EXPECT_TRUE(gone) << "a process reaped by its parent was watched for " << took
                      << " ms";
    EXPECT_LT(took, hangms) << "its end taken for a stall";
}

// VORBEL_BINARY names the program run in place of the one just built, as
// the package's autopkgtest runs the installed one: what runs is that.
TEST_F(harness_test, the_program_run_is_the_one_vorbel_binary_names)
{
    const char *was = std::getenv("VORBEL_BINARY");
    std::string before = was ? was : "";
    setenv("VORBEL_BINARY", "/bin/echo", 1);
    prog = startvorbel(server.name, {"another", "build"});
    if (was)
        setenv("VORBEL_BINARY", before.c_str(), 1);
    else
        unsetenv("VORBEL_BINARY");
    std::string line;
    EXPECT_TRUE(readline(prog, line, onitsway));
    EXPECT_EQ(line, "another build");
}

// A command started in a group of its own that ends by itself has how it
// ended at the end of its log: a crash says nothing of itself.
TEST_F(harness_test, a_groups_log_ends_with_how_its_command_ended)
{
    char tmpl[] = "/tmp/vorbel-grouplog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    struct {
        const char *script, *last;
    } cases[] = {{"echo said; exit 3", "[exited with status 3]"},
                 {"echo said; kill -SEGV $$", "[killed by signal 11]"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.script);
        std::string log = dir + "/log";
        running g{startgroup({"sh", "-c", c.script}, {}, log), -1, -1, {}};
        EXPECT_NE(waitexit(g, onitsway), -1) << "the group did not end";
        std::ifstream f(log);
        std::string first, last;
        std::getline(f, first);
        std::getline(f, last);
        EXPECT_EQ(first, "said");
        EXPECT_EQ(last, c.last);
    }
    std::filesystem::remove_all(dir);
}

// The descriptors a stop opens are its own to close, and the processes it
// starts its own to reap: the catch stops its program once a picture,
// hundreds of times in a test; and so are the descriptors of what is held
// and released, the guards' scan by scan.
TEST(stop_test, a_stop_leaves_no_descriptor_open)
{
    auto open = [] {
        std::error_code ec;
        auto fds = std::filesystem::directory_iterator("/proc/self/fd", ec);
        return std::distance(std::filesystem::begin(fds), std::filesystem::end(fds));
    };
    pid_t child = forkchild(SIGKILL);
    if (child == 0)
        execargv({"sleep", "600"});
    auto before = open();
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(stopandwait(child));
        kill(child, SIGCONT);  // not reaped: the number is its own
    }
    auto after = open();
    std::vector<pid_t> below = childrenof(getpid()), only = {child};
    std::vector<pidref> held = holddescendants();
    EXPECT_EQ(held.size(), 1u);
    release(held);
    auto released = open();
    endchild(child, SIGKILL, 0);
    EXPECT_EQ(after, before) << "three stops left descriptors open";
    EXPECT_EQ(below, only) << "the stops left processes of their own";
    EXPECT_EQ(released, before) << "what was held and released left descriptors open";
}

// A stop of a process not the caller's own, its parent's say, is refused
// and touches nothing: the process runs on, and the caller's standard
// files are the very files they were. They are read before anything else
// opens a file, which would take a number a stop had closed.
TEST(stop_test, a_process_not_the_callers_own_is_not_stopped)
{
    auto identity = [](int fd) {
        struct stat st = {};
        return fstat(fd, &st) == 0 ? std::pair{st.st_dev, st.st_ino}
                                   : std::pair{dev_t{}, ino_t{}};
    };
    std::pair<dev_t, ino_t> before[3], after[3];
    for (int fd : {0, 1, 2})
        before[fd] = identity(fd);
    pid_t parent = getppid();
    bool refused = !stopandwait(parent);
    for (int fd : {0, 1, 2})
        after[fd] = identity(fd);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(stopped(parent)) << "the caller's parent was stopped";
    for (int fd : {0, 1, 2}) {
        EXPECT_NE(before[fd], (std::pair{dev_t{}, ino_t{}}))
            << "descriptor " << fd << " was not open";
        EXPECT_EQ(after[fd], before[fd])
            << "descriptor " << fd << " was closed or replaced";
    }
}

// What a stop leaves beside its process, seen by a harness that is its
// subreaper, so that the keeper, no child of the harness's, is reparented
// to it and can be read: it holds the harness's standard files on
// /dev/null and no descriptor of its but two pidfds (a pipe's end it held
// would keep the pipe's reader from its end of file), it leaves the stop
// as it is while the harness lives, and stays for as long as the stop,
// and it leaves once its process runs again.
struct keeperseen {
    int found = 0;   // the one keeper, beside the stopped child
    int quiet = 0;   // 0, 1 and 2 on /dev/null
    int pidfds = 0;  // and the rest
    int others = 0;
    int stopkept = 0;  // the child still stopped a while on
    int stayed = 0;    // and the keeper still beside it
    int left = 0;      // the keeper gone once the child was continued
};

static keeperseen watchkeeper()
{
    keeperseen k;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = forkchild(SIGKILL);
    if (child == 0)
        execargv({"sleep", "600"});
    // A descriptor of the harness's between where the stop's two pidfds
    // go: the first takes the lowest free, the hole left below it; and
    // one far above them all.
    int hole = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int between = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(hole);
    int above = fcntl(between, F_DUPFD_CLOEXEC, 100);
    bool stopped_ = stopandwait(child);
    close(between);
    close(above);
    if (!stopped_)
        return k;
    std::vector<pid_t> beside;
    for (pid_t pid : children())
        if (pid != child)
            beside.push_back(pid);
    k.found = beside.size() == 1;
    if (!k.found)
        return k;
    pid_t keeper = beside[0];
    k.quiet = 1;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(keeper) + "/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (fd <= 2)
            k.quiet &= target == "/dev/null";
        else if (target == "anon_inode:[pidfd]")
            k.pidfds++;
        else
            k.others++;
    }
    poll(nullptr, 0, 200);  // ten of the keeper's looks
    k.stopkept = stopped(child);
    k.stayed = alive(keeper);
    kill(child, SIGCONT);  // not reaped: the number is its own
    int fd = openpidfd(keeper);
    pollfd end{fd, POLLIN, 0};
    k.left = fd >= 0 && poll(&end, 1, hangms) == 1;
    if (fd >= 0)
        close(fd);
    endchild(child, SIGKILL, 0);
    return k;
}

TEST(stop_test, a_stops_keeper_holds_only_its_pidfds_and_leaves_when_it_is_over)
{
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    pid_t harness = forkchild(SIGKILL);
    if (harness == 0) {
        keeperseen k = watchkeeper();
        [[maybe_unused]] auto n = write(result[1], &k, sizeof k);
        _exit(0);
    }
    close(result[1]);
    keeperseen k;
    ssize_t got = read(result[0], &k, sizeof k);
    close(result[0]);
    endchild(harness, SIGKILL, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof k)) << "the harness said nothing";
    ASSERT_EQ(k.found, 1) << "no keeper beside the stopped child, or more than one";
    EXPECT_EQ(k.quiet, 1) << "the keeper holds the harness's standard files";
    EXPECT_EQ(k.pidfds, 2);
    EXPECT_EQ(k.others, 0) << "the keeper holds descriptors of the harness's";
    EXPECT_EQ(k.stopkept, 1) << "the keeper continued the child while its harness lived";
    EXPECT_EQ(k.stayed, 1) << "the keeper left while the child was still stopped";
    EXPECT_EQ(k.left, 1) << "the keeper stayed once the child ran again";
}

// The program reads no resources of the user who runs the tests: its
// HOME is one that is not there, whatever HOME the harness has, so a
// ~/.Xdefaults that would retitle it is not read.
TEST_F(harness_test, the_program_reads_no_resources_of_the_harnesss_home)
{
    char tmpl[] = "/tmp/vorbel-userhome-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string home = tmpl;
    std::ofstream(home + "/.Xdefaults") << "vorbel.title: from the user's home\n";
    const char *was = std::getenv("HOME");
    std::string before = was ? was : "";
    setenv("HOME", home.c_str(), 1);
    prog = startvorbel(server.name);
    if (was)
        setenv("HOME", before.c_str(), 1);
    else
        unsetenv("HOME");
    Window shell = findvorbel(d, onitsway, prog.pid);
    char *name = nullptr;
    bool named = shell != 0 && XFetchName(d, shell, &name);
    std::string title = named && name ? name : "";
    if (name)
        XFree(name);
    stopvorbel(prog);
    std::filesystem::remove_all(home);
    ASSERT_NE(shell, 0u) << "no window";
    EXPECT_EQ(title, "vorbel") << "the harness's ~/.Xdefaults was read";
}
