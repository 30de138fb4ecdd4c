// The harness the other tests stand on, where a race or a leak would make
// them fail by chance: a relay's display is its own, only its own children
// get its signals, a quiet child has its standard files, a program holds
// no descriptor of another's, a server that will not stop is stopped, a
// live server keeps what a dead one's removal is near, and a relay that
// fails to start leaves nothing behind.
#include "tests/xfixture.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "harness/relay.h"
#include "harness/windowmanager.h"

// The pipes a process holds open, as /proc names them ("pipe:[inode]").
static std::set<std::string> pipesof(pid_t pid)
{
    std::set<std::string> found;
    std::error_code ec;
    for (auto &fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("pipe:", 0) == 0)
            found.insert(target);
    }
    return found;
}

static std::string pipeof(int fd)
{
    return fdtarget(getpid(), fd);
}

class harness_test : public xprogram {};

// The caller's open descriptors, less the one its own listing of
// /proc/self/fd used, which a descriptor opened next may take.
static std::set<int> openfds()
{
    std::vector<int> listed;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec))
        listed.push_back(std::stoi(e.path().filename().string()));
    std::set<int> open;
    for (int fd : listed)
        if (std::string target = fdtarget(getpid(), fd);
            !target.empty() && target.rfind("/proc/", 0) != 0)
            open.insert(fd);
    return open;
}

// Failures of the system calls the relay's start makes, injected: the
// call numbered failat from here on fails, as the system would say no.
static int failfchmodat = 0, failpipe2at = 0, failforkat = 0;  // 0: none
static std::string fchmodded;               // what the failed fchmod was given
static std::vector<std::string> listening;  // X sockets bound when pipe2 failed

static bool failnow(int &at)
{
    if (at == 0)
        return false;
    return --at == 0;
}

extern "C" int fchmod(int fd, mode_t mode)
{
    if (failnow(failfchmodat)) {
        fchmodded = fdtarget(getpid(), fd);
        errno = EPERM;
        return -1;
    }
    using real = int (*)(int, mode_t);
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "fchmod"))(fd, mode);
}

// Where the relay's listener is bound, as it is when a call after its
// bind fails.
static void notelistener()
{
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_un a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 &&
            a.sun_family == AF_UNIX &&
            std::strncmp(a.sun_path, "/tmp/.X11-unix/", 15) == 0)
            listening.push_back(a.sun_path);
    }
}

extern "C" pid_t fork()
{
    if (failnow(failforkat)) {
        notelistener();
        errno = EAGAIN;
        return -1;
    }
    using real = pid_t (*)();
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "fork"))();
}

extern "C" int pipe2(int fds[2], int flags)
{
    if (failnow(failpipe2at)) {
        notelistener();
        errno = EMFILE;
        return -1;
    }
    using real = int (*)(int *, int);
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "pipe2"))(fds, flags);
}

// An X server takes an empty lock file, or one whose process is gone, for
// stale: started on the relay's number, it must find it taken, and say so.
TEST_F(harness_test, a_server_cannot_take_the_relays_display)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    std::string lock = "/tmp/.X" + relay.name.substr(1) + "-lock";
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t xvfb = forkchild();
    if (xvfb == 0) {
        quietchild();
        dup2(err[1], 2);
        execargv({"Xvfb", relay.name, "-nolisten", "tcp"});
    }
    close(err[1]);
    std::string said = readall(err[0], hangms);
    close(err[0]);
    running other{xvfb, -1, -1, {}, {}};
    int status = waitexit(other, hangms);
    if (status == -1)
        endchild(xvfb, SIGTERM, 5000);
    EXPECT_NE(status, -1) << "Xvfb took the relay's display " << relay.name;
    EXPECT_NE(said.find("Server is already active for display " + relay.name.substr(1)),
              std::string::npos)
        << "Xvfb ended for another reason: " << said;
    struct stat st {};
    EXPECT_EQ(stat(lock.c_str(), &st), 0) << "the relay's lock is gone";
    stoprelay(relay);
}

// A process that is no longer the harness's child, reaped or never its
// own, gets no signal from it: its number may be another's by now.
TEST_F(harness_test, only_a_child_is_signalled)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t parent = forkchild();
    if (parent == 0) {
        pid_t grandchild = forkchild();
        if (grandchild == 0)
            execargv({"sleep", "600"});
        [[maybe_unused]] auto n = write(report[1], &grandchild, sizeof grandchild);
        execargv({"sleep", "600"});  // holds the grandchild
    }
    close(report[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(report[0]);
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

// A stop is in the pause only where it landed inside the sleep: a process
// stopped while it computes, just after a sleep that insleep saw, is not,
// though nothing it has printed tells the two apart.
TEST_F(harness_test, a_stop_after_the_pause_is_not_in_it)
{
    pid_t pid = forkchild();
    if (pid == 0) {
        usleep(300000);
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1ul;
    }
    [&] {
        for (long long end = nowms() + hangms; !insleep(pid);)
            ASSERT_LT(nowms(), end) << "the child was not seen in its sleep";
        ASSERT_TRUE(stopandwait(pid));
        EXPECT_TRUE(stoppedinpause(pid)) << "stopped in its sleep";
        kill(pid, SIGCONT);
        // Its time grows only once the sleep is over.
        for (long long end = nowms() + hangms; cpums(pid) < 50;)
            ASSERT_LT(nowms(), end) << "the child never came out of its sleep";
        ASSERT_TRUE(stopandwait(pid));
        EXPECT_FALSE(stoppedinpause(pid)) << "stopped as it computes, after its sleep";
    }();
    endchild(pid, SIGKILL, 0);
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

// Near the test's time, the watchdog names the wait then in progress and
// cuts it short no more than it would be cut with no watchdog; a wait
// that ended in time is not named as if it still went on. Under a
// watchdog of one second, a console line waited for two and a half.
TEST_F(harness_test, the_watchdog_names_the_wait_in_progress_and_interrupts_none)
{
    struct {
        const char *mode;
        const char *named;  // what the report says it waits for
        const char *read;   // what the wait ended with
    } cases[] = {
        {"hang", "it waits for: a console line, for 2500 ms\n", "read no line after 25"},
        {"intime", "it waits for: nothing the harness bounds", "read a line after "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = forkchild();
        if (pid == 0) {
            dup2(err[1], 2);
            setenv("VORBEL_TEST_TIMEOUT", "1", 1);
            execargv({WATCHDOGWAIT, c.mode, "2500"});
        }
        close(err[1]);
        std::string said = readall(err[0], hangms);
        close(err[0]);
        running child{pid, -1, -1, {}, {}};
        EXPECT_EQ(waitexit(child, hangms), 0) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_NE(said.find(c.read), std::string::npos) << said;
        if (std::string(c.mode) == "intime") {
            EXPECT_EQ(said.find("a console line"), std::string::npos) << said;
        }
    }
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
    running child{pid, -1, -1, {}, {}};
    int status = waitexit(child, hangms);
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
    for (long long end = nowms() + hangms; exe(second.pid) == exe(getpid());)
        ASSERT_LT(nowms(), end) << "the second program was never started";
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

// A server stopped by a signal never acts on SIGTERM; stopping it must
// still end it.
TEST_F(harness_test, a_server_that_does_not_stop_is_killed)
{
    xserver other = startxserver();
    ASSERT_GT(other.pid, 0);
    pid_t pid = other.pid;
    ASSERT_TRUE(stopandwait(pid));
    stopxserver(other);
    EXPECT_EQ(other.pid, -1);
    EXPECT_FALSE(alive(pid)) << "the server outlived its stop";
}

// A display mutter's Xwayland left behind, its lock and socket stale, that
// a live server has taken since: Xvfb, which puts its own socket where the
// stale one was, without a lock of its own as root. Stopping mutter
// removes the stale lock it recorded, and must leave the live server's
// lock and socket.
static void livebesidestale(int n, const sockaddr_un &a, pid_t &xvfb);
TEST_F(harness_test, a_live_servers_socket_outlives_the_stale_lock_beside_it)
{
    // Left by a server that is gone: its pid, and a socket nobody listens on.
    pid_t gone = forkchild();
    if (gone == 0)
        _exit(0);
    running g{gone, -1, -1, {}, {}};
    ASSERT_NE(waitexit(g, hangms), -1);
    // Past the numbers the suite's servers and relays draw (100 to 999),
    // and made only where no lock is.
    int n = 0;
    for (int c = 1990; c < 2000 && !n; c++) {
        if (identityof(socketpath(c)).ino != 0)
            continue;
        int fd = open(lockpath(c).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        std::string pid = lockline(gone);
        bool written =
            write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        n = c;
        if (!written) {
            unlink(lockpath(c).c_str());
            FAIL() << "could not write the lock of :" << c;
        }
    }
    ASSERT_NE(n, 0) << "no free display among :1990 to :1999";
    // What the test made, removed on every way out of it: the lock and
    // the socket, where they are still the ones made, and the server.
    fileidentity madelock = identityof(lockpath(n)), madesocket{};
    pid_t xvfb = -1;
    [&] {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketpath(n).c_str());
        int bound = bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(stale);
        ASSERT_EQ(bound, 0);
        madesocket = identityof(socketpath(n));
        livebesidestale(n, a, xvfb);
    }();
    endchild(xvfb, SIGTERM, 5000);
    removeifsame(lockpath(n), madelock);
    if (madesocket.ino != 0)
        removeifsame(socketpath(n), madesocket);
}

// The stale lock and socket of :N in place, a live Xvfb started on :N
// (its pid in xvfb), and what stopping the gone server then leaves.
static void livebesidestale(int n, const sockaddr_un &a, pid_t &xvfb)
{
    xserver left;
    left.displays = {{n, identityof(lockpath(n)), identityof(socketpath(n))}};

    std::string name = ":" + std::to_string(n);
    xvfb = forkchild();
    if (xvfb == 0) {
        quietchild();
        execargv({"Xvfb", name, "-nolock", "-nolisten", "tcp"});
    }
    Display *live = nullptr;
    for (long long end = nowms() + hangms; !live && nowms() < end && alive(xvfb);) {
        live = XOpenDisplay(name.c_str());
        if (!live)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(live, nullptr) << "Xvfb did not take " << name;
    XCloseDisplay(live);

    // Only root's Xvfb takes -nolock; another's clears the stale lock and
    // makes its own, which must stay too.
    fileidentity lock = identityof(lockpath(n));
    bool replaced = lock.ino != left.displays[0].lock.ino ||
                    lock.mtimens != left.displays[0].lock.mtimens;
    stopxserver(left);
    if (replaced)
        EXPECT_NE(identityof(lockpath(n)).ino, 0u)
            << "the live server's lock was removed";
    else
        EXPECT_EQ(identityof(lockpath(n)).ino, 0u) << "the stale lock is still there";
    // By its path: the X library would also find the server's abstract socket.
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0)
        << "the live server's socket was removed with the stale lock";
    close(c);
}

// A file at the path that is not the one seen is another's, a live
// server's lock say: it is never moved, not even for a moment, which a
// rename would show in its change time.
TEST_F(harness_test, anothers_file_is_never_moved)
{
    char made[] = "/tmp/.vorbel-removeifsame-XXXXXX";
    int fd = mkstemp(made);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = made, kept = path + ".seen";
    fileidentity seen = identityof(path);
    // The one seen stays alive under another name, so its inode is not reused.
    ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's grain
    EXPECT_FALSE(removeifsame(path, seen));
    ASSERT_EQ(stat(path.c_str(), &after), 0) << "another's file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec)
        << "another's file was moved";
    EXPECT_TRUE(removeifsame(kept, seen)) << "the file seen was not removed";
    // Gone, not moved aside and left under another name.
    EXPECT_EQ(identityof(kept).ino, 0u) << "the file seen is still there";
    std::error_code ec;
    auto dir = std::filesystem::path(kept).parent_path();
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        EXPECT_EQ(e.path().string().rfind(kept + ".", 0), std::string::npos)
            << "left aside as " << e.path();
    unlink(path.c_str());
    unlink(kept.c_str());
}

// A relay whose start fails where the system says no leaves nothing: no
// descriptor, no lock file of its own, made or placed, and no socket.
TEST_F(harness_test, a_relay_that_cannot_start_leaves_nothing)
{
    struct failure {
        const char *name;
        int *at;
        int call;
    } failures[] = {
        {"fchmod", &failfchmodat, 1},
        {"the first pipe2", &failpipe2at, 1},
        {"the second pipe2", &failpipe2at, 2},
        {"fork", &failforkat, 1},
    };
    std::string ownpid = std::to_string(getpid());
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        std::set<int> fdsbefore = openfds();
        std::error_code ec;
        fchmodded.clear();
        listening.clear();
        *f.at = f.call;
        xrelay relay = startrelay(server.name);
        EXPECT_EQ(*f.at, 0) << "the failure was never reached";
        *f.at = 0;
        EXPECT_TRUE(relay.name.empty()) << "a relay started all the same";
        if (!relay.name.empty()) {
            stoprelay(relay);
            continue;
        }
        for (int fd : openfds())
            if (!fdsbefore.count(fd))
                ADD_FAILURE() << "descriptor " << fd << " left open on "
                              << fdtarget(getpid(), fd);
        if (!fchmodded.empty()) {
            EXPECT_FALSE(std::filesystem::exists(fchmodded))
                << "the lock's scratch file " << fchmodded << " is left";
        }
        for (auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(".X", 0) != 0 || name.find("-lock") == std::string::npos)
                continue;
            std::ifstream in(e.path());
            std::string holder;
            if (in >> holder && holder == ownpid)
                ADD_FAILURE() << e.path() << " is left, holding this process's pid";
        }
        if (f.at != &failfchmodat) {
            EXPECT_FALSE(listening.empty())
                << "no listener was open when " << f.name << " failed";
        }
        for (const std::string &path : listening) {
            EXPECT_FALSE(std::filesystem::exists(path))
                << "the relay's socket " << path << " is left";
        }
    }
}

// A catch that comes after the program has printed further lines, as on a
// core shared by many tests: it takes those lines and catches a later
// pause, within its bound, whatever the pause looks like after a stop.
TEST_F(harness_test, a_late_catch_catches_a_later_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, hangms));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    palette pal = programpalette(d);
    dotshape dot = serverdot(d);
    click(d, drawing);
    // Lines 0 to 3 are out, and none of them taken yet.
    for (long long end = nowms() + hangms;
         prog.outbuf.find(consoleline(3) + "\n") == std::string::npos;) {
        ASSERT_LT(nowms(), end) << "the program printed no four lines";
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

// A pause stopped and continued is resumed by another system call, and
// is still the pause. It is seen so before its line comes unless the
// machine is so busy that the harness does not run for the rest of the
// pause: so each generation is tried until one is seen.
TEST_F(harness_test, a_pause_continued_after_a_stop_is_still_the_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, hangms));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    click(d, drawing);
    std::string line;
    int seen = 0, tried = 0;
    for (; tried < 50 && seen == 0; tried++) {
        ASSERT_TRUE(readline(prog, line, hangms));
        for (long long end = nowms() + hangms; !insleep(prog.pid);)
            ASSERT_LT(nowms(), end) << "not seen in the pause after " << line;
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

// The program's answer to a ping stamped with bit 31 set, as from a
// server up for more than 24.8 days: Xlib gives it back sign-extended.
TEST_F(harness_test, a_pong_past_bit_31_answers_its_ping)
{
    const Time stamp = 0xafeb2173u;
    Window client = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    listenforpongs(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = DefaultRootWindow(d);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "_NET_WM_PING", False));
    e.xclient.data.l[1] = static_cast<long>(static_cast<std::int32_t>(stamp));
    e.xclient.data.l[2] = static_cast<long>(client);
    XSendEvent(d, DefaultRootWindow(d), False,
               SubstructureNotifyMask | SubstructureRedirectMask, &e);
    EXPECT_TRUE(waitpong(d, client, stamp, hangms));
    EXPECT_FALSE(sametime(0x80000000u, 0x80000001u));
}

// Only the ping protocol's answer is a pong: the same message of another
// protocol, one whose atom comes after _NET_WM_PING's, is not.
TEST_F(harness_test, a_message_of_another_protocol_is_no_pong)
{
    const Time stamp = 4242;
    Window client = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    listenforpongs(d);
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Atom other = XInternAtom(d, "VORBEL_TEST_OTHER_PROTOCOL", False);
    ASSERT_GT(other, ping) << "the other protocol's atom is made after the ping's";
    auto send = [&](Atom protocol) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = DefaultRootWindow(d);
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(protocol);
        e.xclient.data.l[1] = static_cast<long>(stamp);
        e.xclient.data.l[2] = static_cast<long>(client);
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
    };
    send(other);
    XSync(d, False);
    EXPECT_FALSE(pongcame(d, client, stamp))
        << "another protocol's message taken for a pong";
    send(ping);
    EXPECT_TRUE(waitpong(d, client, stamp, hangms));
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

// A child the harness started ends when the harness does, killed or
// not: the kernel signals it when its parent dies.
TEST_F(harness_test, a_harness_killed_takes_its_children_with_it)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t harness = forkchild();
    if (harness == 0) {
        pid_t child = forkchild();
        if (child == 0)
            execargv({"sleep", "600"});
        [[maybe_unused]] auto n = write(report[1], &child, sizeof child);
        pause();
        _exit(0);
    }
    close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(report[0]);
    ASSERT_TRUE(alive(child));
    kill(harness, SIGKILL);
    running h{harness, -1, -1, {}, {}};
    ASSERT_NE(waitexit(h, hangms), -1);
    bool gone = false;
    for (long long end = nowms() + hangms; !gone && nowms() < end;) {
        gone = !alive(child);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the killed harness's child " << child << " still runs";
    if (!gone)
        kill(child, SIGKILL);
}

// The relay's counts, of a client whose traffic is known: beyond what its
// connection's start sent, a property change whose data are all
// MapWindow's opcode and one whose data are all a reply's type, N round
// trips whose replies carry the latter before its first map and M after,
// then the map, and an XSync at the end. Each round trip is one write of
// the client's, as Xlib flushes before it waits.
TEST_F(harness_test, the_relay_counts_a_clients_known_traffic)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    Display *c = XOpenDisplay(relay.name.c_str());
    ASSERT_NE(c, nullptr) << "no connection through the relay";
    XSync(c, False);
    relaycounts base, got;
    EXPECT_TRUE(relaycount(relay, base)) << "the relay gave no counts";
    constexpr int before = 3, after = 2;
    Window w = XCreateSimpleWindow(c, DefaultRootWindow(c), 0, 0, 10, 10, 0, 0, 0);
    unsigned char maps[64], replies[64];
    std::memset(maps, 8, sizeof maps);        // MapWindow's opcode, in a request's body
    std::memset(replies, 1, sizeof replies);  // a reply's type, in a reply's data
    XChangeProperty(c, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, maps, sizeof maps);
    XChangeProperty(c, w, XA_WM_ICON_NAME, XA_STRING, 8, PropModeReplace, replies,
                    sizeof replies);
    auto readback = [&] {
        Atom type;
        int format;
        unsigned long n, left;
        unsigned char *data = nullptr;
        XGetWindowProperty(c, w, XA_WM_ICON_NAME, 0, 64, False, XA_STRING, &type, &format,
                           &n, &left, &data);
        EXPECT_EQ(n, sizeof replies) << "the reply carried no data";
        if (data)
            XFree(data);
    };
    for (int i = 0; i < before; i++)
        readback();
    XMapWindow(c, w);
    for (int i = 0; i < after; i++)
        readback();
    XSync(c, False);
    EXPECT_TRUE(relaycount(relay, got)) << "the relay gave no counts";
    XCloseDisplay(c);
    stoprelay(relay);

    EXPECT_EQ(got.replies - base.replies, before + after + 1);
    EXPECT_EQ(got.repliesbeforemap - base.repliesbeforemap, before);
    EXPECT_EQ(got.roundtrips - base.roundtrips, before + after + 1);
    EXPECT_EQ(got.roundtripsbeforemap - base.roundtripsbeforemap, before);
    EXPECT_EQ(got.writes - base.writes, before + after + 1);
    // CreateWindow, the two changes, the reads, MapWindow, GetInputFocus.
    EXPECT_EQ(got.requests - base.requests, before + after + 5);
    ASSERT_EQ(got.nwindowrequests - base.nwindowrequests, 3)
        << "a request's body was taken for requests";
    const windowrequest *logged = got.windowrequests + base.nwindowrequests;
    const windowrequest want[3] = {{18, static_cast<std::uint32_t>(w), XA_WM_NAME},
                                   {18, static_cast<std::uint32_t>(w), XA_WM_ICON_NAME},
                                   {8, static_cast<std::uint32_t>(w), 0}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("logged request " + std::to_string(i));
        EXPECT_EQ(logged[i].opcode, want[i].opcode);
        EXPECT_EQ(logged[i].window, want[i].window);
        EXPECT_EQ(logged[i].atom, want[i].atom);
    }
}

// A client of the other byte order (MSB first), which Xlib never is:
// its set-up, one MapWindow and one GetInputFocus written by hand, the
// map logged exactly; the server's answers, in that order too, are read
// as the error and the reply they are.
TEST_F(harness_test, the_relay_reads_a_big_endian_clients_requests)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s",
                  socketpath(std::stoi(relay.name.substr(1))).c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Exactly n bytes from the server, or what came in time.
    auto take = [&](std::size_t n) {
        std::string got;
        for (long long end = nowms() + hangms; got.size() < n && nowms() < end;) {
            pollfd pfd{fd, POLLIN, 0};
            char buf[4096];
            if (poll(&pfd, 1, 100) > 0) {
                ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
                if (k <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(k));
            }
        }
        return got;
    };
    // 'B', protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(write(fd, setup, sizeof setup), 12);
    std::string head = take(8);
    ASSERT_EQ(head.size(), 8u) << "no answer to the set-up";
    ASSERT_EQ(head[0], 1) << "the server refused the set-up";
    std::size_t rest = 4u * ((std::size_t{static_cast<unsigned char>(head[6])} << 8) |
                             static_cast<unsigned char>(head[7]));
    ASSERT_EQ(take(rest).size(), rest);
    // MapWindow of a window that is not there: opcode 8, length 2, the id.
    const std::uint32_t id = 0x0a1b2c3d;
    const unsigned char map[8] = {8, 0, 0, 2, 0x0a, 0x1b, 0x2c, 0x3d};
    ASSERT_EQ(write(fd, map, sizeof map), 8);
    std::string error = take(32);
    ASSERT_EQ(error.size(), 32u) << "no answer to the map";
    EXPECT_EQ(error[0], 0) << "the answer is no error";
    // GetInputFocus: opcode 43, length 1; its reply has no data beyond 32.
    const unsigned char focus[4] = {43, 0, 0, 1};
    ASSERT_EQ(write(fd, focus, sizeof focus), 4);
    std::string reply = take(32);
    ASSERT_EQ(reply.size(), 32u) << "no answer to GetInputFocus";
    EXPECT_EQ(reply[0], 1) << "the answer is no reply";
    relaycounts got;
    EXPECT_TRUE(relaycount(relay, got)) << "the relay gave no counts";
    close(fd);
    stoprelay(relay);
    EXPECT_EQ(got.requests, 2);
    EXPECT_EQ(got.replies, 1) << "the server's error and reply, counted as replies";
    EXPECT_EQ(got.roundtrips, 1);
    ASSERT_EQ(got.nwindowrequests, 1);
    EXPECT_EQ(got.windowrequests[0].opcode, 8);
    EXPECT_EQ(got.windowrequests[0].window, id);
}

// The relay's lock, as an X server's: readable by every user, whose
// servers must find the display taken.
TEST_F(harness_test, the_relays_lock_is_readable_by_all)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    struct stat st {};
    EXPECT_EQ(stat(lockpath(std::stoi(relay.name.substr(1))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    stoprelay(relay);
}

// The relay holds its own ends of its pipes, the control pipe's read end
// and the report pipe's write end, and nothing else of them; the harness
// holds the other two.
TEST_F(harness_test, the_relay_holds_only_its_ends_of_its_pipes)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    relaycounts c;  // its loop answers: the relay has closed what it closes
    ASSERT_TRUE(relaycount(relay, c)) << "the relay gave no counts";
    std::string control = pipeof(relay.control), report = pipeof(relay.report);
    auto ends = [](pid_t pid, const std::string &pipe) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid) + "/fd", ec))
            if (std::filesystem::read_symlink(e.path(), ec).string() == pipe) {
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                   e.path().filename().string());
                std::string key, flags;
                while (info >> key >> flags && key != "flags:") {
                }
                // O_ACCMODE of the octal flags: 0 read, 1 write.
                found.push_back((std::stoi(flags, nullptr, 8) & 3) == 0 ? "read"
                                                                        : "write");
            }
        std::sort(found.begin(), found.end());
        return found;
    };
    using ends_t = std::vector<std::string>;
    EXPECT_EQ(ends(relay.pid, control), ends_t{"read"})
        << "the relay's end of its control pipe";
    EXPECT_EQ(ends(relay.pid, report), ends_t{"write"})
        << "the relay's end of its report pipe";
    EXPECT_EQ(ends(getpid(), control), ends_t{"write"})
        << "the harness's end of the control pipe";
    EXPECT_EQ(ends(getpid(), report), ends_t{"read"})
        << "the harness's end of the report pipe";
    stoprelay(relay);
    EXPECT_EQ(ends(getpid(), control), ends_t{})
        << "the control pipe left open when stopped";
    EXPECT_EQ(ends(getpid(), report), ends_t{})
        << "the report pipe left open when stopped";
}
