// The harness the other tests stand on, where a race or a leak would make
// them fail by chance: only its own children get its signals and die with
// it, a stop or a catch is where it says, a quiet child has its standard
// files, a program holds no descriptor of another's, a server that will
// not stop is stopped, a live server keeps what a dead one's removal is
// near, the watchdog only speaks. The relay's tests are relay_test.
#include "tests/xfixture.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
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

#include "harness/pidref.h"
#include "harness/progress.h"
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
        if (own && held.pid > 0 && findvorbel(own, hangms, held.pid) != 0)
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
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        pid_t harness = forkchild();
        if (harness == 0) {
            heldstopped h = startandstop(c.kind, server.name);
            [[maybe_unused]] auto n = write(report[1], &h, sizeof h);
            pause();
            _exit(0);
        }
        close(report[1]);
        heldstopped h;
        ssize_t got = read(report[0], &h, sizeof h);
        close(report[0]);
        // The harness's child, not yet reaped while the harness lives, so
        // the number is its own.
        int fd =
            got == static_cast<ssize_t>(sizeof h) && h.pid > 0 ? openpidfd(h.pid) : -1;
        endchild(harness, SIGKILL, 0);
        ASSERT_GE(fd, 0) << "it was not started, or not stopped";
        pollfd end{fd, POLLIN, 0};
        bool gone = poll(&end, 1, hangms) == 1;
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

// With two programs' windows on the server, as when one has just been
// stopped and the next started, each program's is found as its own.
TEST_F(harness_test, the_window_found_is_the_programs_own)
{
    running first = startvorbel(server.name);
    Window a = findvorbel(d, hangms, first.pid);
    prog = startvorbel(server.name);
    Window b = findvorbel(d, hangms, prog.pid);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b) << "the first program's window taken for the second's";
    EXPECT_EQ(findvorbel(d, 0, first.pid), a);
    stopvorbel(first);
}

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
        running child{pid, -1, -1, {}};
        EXPECT_EQ(waitexit(child, hangms), 0) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_NE(said.find(c.read), std::string::npos) << said;
        if (std::string(c.mode) == "intime") {
            EXPECT_EQ(said.find("a console line"), std::string::npos) << said;
        }
    }
}

// The watchdog keeps the time that passes while it cannot run: a test
// starved of its CPU, here stopped for 2 s of a 4 s timeout, still hears
// from it before ctest would kill it, as the time it counts is the
// kernel's clock and not its own sleeps.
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
    ASSERT_TRUE(readline(child, line, hangms) && line == "armed") << line;
    ASSERT_TRUE(stopandwait(pid));
    poll(nullptr, 0, 2000);  // the time it is kept from its CPU
    kill(pid, SIGCONT);
    bool spoke = false;
    while (!spoke && readline(child, line, hangms))
        spoke = line.find("it waits for: a console line") != std::string::npos;
    long long took = nowms() - began;
    endchild(child.pid, SIGKILL, 0);
    close(err[0]);
    ASSERT_TRUE(spoke) << "the watchdog never spoke";
    EXPECT_LT(took, 4000) << "the watchdog spoke after the test's time";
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
// still end it, and remove the socket it could not.
TEST_F(harness_test, a_server_that_does_not_stop_is_killed)
{
    xserver other = startxserver();
    ASSERT_GT(other.pid, 0);
    pid_t pid = other.pid;
    std::string path = socketpath(std::stoi(other.name.substr(1)));
    fileidentity socket = identityof(path);
    ASSERT_NE(socket.ino, 0u) << other.name << " runs without " << path;
    ASSERT_TRUE(stopandwait(pid));
    stopxserver(other);
    EXPECT_EQ(other.pid, -1);
    EXPECT_FALSE(alive(pid)) << "the server outlived its stop";
    EXPECT_FALSE(sameidentity(identityof(path), socket)) << "killed, it left " << path;
}

// A server given its time to stop removes its socket, which would else
// be left in /tmp by every test (the servers started with -displayfd make
// no lock). Another server, of a test beside this one, may take the
// number at once: its socket is another file.
TEST_F(harness_test, a_stopped_server_leaves_no_socket)
{
    xserver other = startxserver();
    ASSERT_GT(other.pid, 0);
    std::string path = socketpath(std::stoi(other.name.substr(1)));
    fileidentity socket = identityof(path);
    ASSERT_NE(socket.ino, 0u) << other.name << " runs without " << path;
    stopxserver(other);
    fileidentity now = identityof(path);
    EXPECT_FALSE(sameidentity(now, socket)) << path << " left";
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
    running g{gone, -1, -1, {}};
    ASSERT_NE(waitexit(g, hangms), -1);
    // Past the numbers the suite's servers and relays draw (100 to 999),
    // and made only where no lock is. The number's abstract name is held
    // throughout, and the server listens only by path, so that neither this
    // test nor another /tmp's run of it meets the other's server.
    int n = 0, abstract = -1;
    for (int c = 1990; c < 2000 && !n; c++) {
        if (identityof(socketpath(c)).ino != 0)
            continue;
        abstract = holdabstract(c);
        if (abstract < 0)
            continue;
        int fd = open(lockpath(c).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            close(abstract);
            abstract = -1;
            continue;
        }
        std::string pid = lockline(gone);
        bool written =
            write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        n = c;
        if (!written) {
            unlink(lockpath(c).c_str());
            close(abstract);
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
    close(abstract);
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
        execargv({"Xvfb", name, "-nolock", "-nolisten", "tcp", "-nolisten", "local"});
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
    // By its path, where the stale socket was.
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
    struct stat before = {}, after = {};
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

// A display's lock is placed whole, naming this process, or not at all:
// where one is already, placing it again is refused and leaves it as it
// was, so that the caller never takes another's lock for its own and
// removes it when done.
TEST(lock_test, a_lock_in_place_is_anothers)
{
    int n = 500, placed = 0;
    for (; n < 1000 && placed == 0; n++)
        placed = placelock(n);
    ASSERT_GT(placed, 0) << "no display number free from 500, or no lock written";
    std::string lock = lockpath(--n);
    fileidentity mine = identityof(lock);
    if (placed != 1) {  // placed all the same: removed, as a failed test leaves nothing
        removeifsame(lock, mine);
        FAIL() << "placing " << lock << " said " << placed;
    }
    auto content = [&] {
        std::ifstream in(lock);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(content(), line) << lock << " does not name this process whole";
    EXPECT_EQ(placelock(n), 0) << lock << " was taken though one was in place";
    fileidentity now = identityof(lock);
    EXPECT_TRUE(sameidentity(now, mine)) << lock << " was replaced";
    EXPECT_EQ(content(), line);
    EXPECT_TRUE(removeifsame(lock, mine));
}

// A catch that comes after the program has printed further lines, as on a
// core shared by many tests: it takes those lines and catches a later
// pause, within its bound, whatever the pause looks like after a stop.
TEST_F(harness_test, a_late_catch_catches_a_later_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, hangms, prog.pid));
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
// pause: so each generation is tried until one is seen, for as long as
// the program goes on (2 s of its CPU time is some 300 generations).
TEST_F(harness_test, a_pause_continued_after_a_stop_is_still_the_pause)
{
    prog = startvorbel(server.name);
    Window drawing = drawingarea(d, findvorbel(d, hangms, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    click(d, drawing);
    std::string line;
    int seen = 0, tried = 0;
    for (progresswatch run = watchprogress(prog.pid, 2000); seen == 0 && !astray(run);
         tried++) {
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
    pid_t child = -1;
    pid_t harness = parentofsleep(child, false);
    ASSERT_GT(child, 0) << "no child was started";
    ASSERT_TRUE(alive(child));
    kill(harness, SIGKILL);
    running h{harness, -1, -1, {}};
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
        readall(spun[0], hangms);  // its end of file: it has spun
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
    readall(spinning[0], hangms);  // its end of file: it spins
    close(spinning[0]);
    EXPECT_TRUE(runnable(spinner)) << "a spinning process read as not runnable";
    ASSERT_TRUE(stopandwait(spinner));
    EXPECT_FALSE(runnable(spinner)) << "a stopped process read as runnable";
    endchild(spinner, SIGKILL, 1000);
}

// A wait bounded by a program's own work gives up on one that has ended,
// sleeps for good or spins for good, however long each takes to show it,
// and outlasts its bound, in time, for one that works now and then, by
// itself or, watched with all below it as a guard is, in a child.
// What a watched child does, and so what gives it away.
enum conductkind { ends, sleeps, spins, worksnowandthen, worksthensleeps, worksbelow };
const char *const conductnames[] = {
    "ends", "sleeps", "spins", "works_now_and_then", "works_then_sleeps", "works_below"};
struct conduct {
    conductkind kind;
    void (*child)();  // in the child: never returns
};

static void PrintTo(const conduct &c, std::ostream *os)
{
    *os << conductnames[c.kind];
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
    readall(ready[0], hangms);
    close(ready[0]);
    long long start = nowms();
    double cpu0 = oncpums(child);
    // An end is seen at once, a stall only after its bound: so long a
    // bound for the one that ends, however busy the machine.
    progresswatch watch =
        watchprogress(child, c.kind == ends ? hangms : bound, c.kind == worksbelow);
    // One that works is watched for three bounds of time.
    bool working = c.kind == worksnowandthen || c.kind == worksbelow, gone = false;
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
                                                   }}),
                         [](const auto &row) { return conductnames[row.param.kind]; });

// The next event on d before the time END (nowms), if any.
static bool nextevent(Display *d, XEvent &e, long long end)
{
    while (!XPending(d)) {
        long long left = end - nowms();
        if (left <= 0)
            return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    XNextEvent(d, &e);
    return true;
}

// A manager has taken a window once it has given it a WM_STATE, shown or
// hidden, whichever it is when the wait looks; one that ends first has
// taken nothing. The manager here is a child of the test's, which does
// one of these to the first window mapped.
enum managerkind { shows, hides, showsthenhides, quits };
const char *const managernames[] = {"shows", "hides", "shows_then_hides", "quits"};
struct manages {
    managerkind kind;
    bool taken;
};
static void PrintTo(const manages &c, std::ostream *os)
{
    *os << managernames[c.kind] << (c.taken ? ", taken" : ", not taken");
}

class takes_a_window_test : public xprogram,
                            public ::testing::WithParamInterface<manages> {};

static void setwmstate(Display *d, Window w, long state)
{
    Atom property = XInternAtom(d, "WM_STATE", False);
    long values[2] = {state, None};
    XChangeProperty(d, w, property, property, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(values), 2);
    XSync(d, False);
}

static void fakemanager(const std::string &name, managerkind kind, int ready)
{
    Display *m = XOpenDisplay(name.c_str());
    if (!m)
        _exit(1);
    XSelectInput(m, DefaultRootWindow(m), SubstructureRedirectMask);
    XSync(m, False);
    close(ready);
    for (XEvent e;;) {
        XNextEvent(m, &e);
        if (e.type != MapRequest)
            continue;
        Window w = e.xmaprequest.window;
        if (kind == quits)
            _exit(0);
        if (kind != hides) {
            XMapWindow(m, w);
            setwmstate(m, w, NormalState);
        }
        if (kind != shows) {
            XUnmapWindow(m, w);
            setwmstate(m, w, IconicState);
        }
    }
}

TEST_P(takes_a_window_test, is_known_by_the_window_state_it_gives)
{
    const manages c = GetParam();
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t manager = forkchild();
    if (manager == 0) {
        close(ready[0]);
        fakemanager(server.name, c.kind, ready[1]);
    }
    close(ready[1]);
    readall(ready[0], hangms);  // its end of file: it has the root's redirect
    close(ready[0]);
    bool taken = takesawindow(d, manager);
    endchild(manager, SIGKILL, 1000);
    EXPECT_EQ(taken, c.taken) << "a manager that " << managernames[c.kind]
                              << " the window";
}

INSTANTIATE_TEST_SUITE_P(managers, takes_a_window_test,
                         ::testing::Values(manages{shows, true}, manages{hides, true},
                                           manages{showsthenhides, true},
                                           manages{quits, false}),
                         [](const auto &row) { return managernames[row.param.kind]; });

// A click waits until its window is the one under the pointer: a window
// over it for a while, as mutter's guard window over a new one, takes no
// press meant for the window below.
TEST_F(harness_test, a_click_waits_until_its_window_is_under_the_pointer)
{
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask;
    Window target =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    a.event_mask = ButtonPressMask | PointerMotionMask;
    Window cover =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    // The pointer away from both, so that only the click brings it over.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 500, 500);
    XMapWindow(d, target);
    XMapRaised(d, cover);
    XSync(d, False);
    // The click on a connection of its own, as Xlib's are one thread's.
    std::string name = server.name;
    std::thread clicker([name, target] {
        if (Display *c = XOpenDisplay(name.c_str())) {
            clickat(c, target, 50, 50);
            XCloseDisplay(c);
        }
    });
    // The cover is taken away once the click has moved the pointer over
    // it twice: a click that did not wait would have pressed by then.
    int moves = 0;
    bool covered = false, pressed = false;
    XEvent e{};
    for (long long end = nowms() + hangms; !pressed && nextevent(d, e, end);) {
        if (e.type == MotionNotify && e.xmotion.window == cover && ++moves == 2) {
            XUnmapWindow(d, cover);
            XFlush(d);
        } else if (e.type == ButtonPress) {
            covered = e.xbutton.window == cover;
            pressed = true;
        }
    }
    clicker.join();
    EXPECT_GE(moves, 2) << "the pointer came over the cover " << moves << " times";
    EXPECT_TRUE(pressed) << "no press came";
    EXPECT_FALSE(covered) << "the press went to the window over the one clicked";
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

// Whether a window exists is asked without an error for the caller, and
// the error handler found is put back.
static int errorsseen = 0;
static int counterror(Display *, XErrorEvent *)
{
    errorsseen++;
    return 0;
}

TEST_F(harness_test, asking_for_a_window_leaves_the_error_handler)
{
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d, w);
    auto before = XSetErrorHandler(counterror);
    XMapWindow(d, w);  // its error still on the way
    EXPECT_TRUE(windowexists(d, DefaultRootWindow(d)));
    EXPECT_EQ(errorsseen, 1)
        << "an error before the question did not reach the caller's handler";
    EXPECT_FALSE(windowexists(d, w));
    EXPECT_EQ(errorsseen, 1) << "the question's own error reached the caller's handler";
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    XSync(d, False);
    XSetErrorHandler(before);
    EXPECT_EQ(errorsseen, 2)
        << "an error after the question did not reach the caller's handler";
}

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
    EXPECT_TRUE(readline(prog, line, hangms));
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
        EXPECT_NE(waitexit(g, hangms), -1) << "the group did not end";
        std::ifstream f(log);
        std::string first, last;
        std::getline(f, first);
        std::getline(f, last);
        EXPECT_EQ(first, "said");
        EXPECT_EQ(last, c.last);
    }
    std::filesystem::remove_all(dir);
}
