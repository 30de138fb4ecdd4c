// The same run on the X servers people use: Xvfb at depths 24, 16 and 8,
// the real Xorg server, Xephyr, Xvnc, Xwayland, Xnest, and the Xwayland of
// GNOME's session on Wayland, under mutter. Each must start the run
// on a click or a key, draw the same 7x7 dot and give, pixel for pixel,
// the pictures the evolution core predicts, in the pixel values its
// colormap gives the four named colours. mutter's server is reached by
// the display mutter says it took.
#include "tests/xfixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "harness/pidref.h"
#include "harness/scratch.h"
#include "harness/windowmanager.h"
#include "tests/descriptors.h"
#include "tests/forkedharness.h"

struct serverscreen {
    serverkind kind;
    const char *screen;
};

void PrintTo(const serverscreen &s, std::ostream *os)
{
    *os << kindname(s.kind) << " " << s.screen;
}

class server_test : public xprogram, public ::testing::WithParamInterface<serverscreen> {
  protected:
    std::string screen() override
    {
        return GetParam().screen;
    }
    serverkind kind() override
    {
        return GetParam().kind;
    }
    void SetUp() override
    {
        if (kind() == serverkind::xorg && geteuid() != 0)
            GTEST_SKIP() << "Xorg with a configuration of the test's own needs root";
        xprogram::SetUp();
    }
    void expectline(int n)
    {
        std::string line;
        ASSERT_TRUE(readline(prog, line, onitsway)) << "no line for generation " << n;
        ASSERT_EQ(line, consoleline(n));
    }
};

// The dot as Xvfb rasterises the filled arc in a 7x7 box: the pixels
// whose centres lie inside the circle, a 6x6 disc below and right of the
// box's corner.
static const char *const xvfbdot[7] = {
    ".......", "..####.", ".######", ".######", ".######", ".######", "..####.",
};

TEST_P(server_test, draws_the_dot_as_xvfb_does)
{
    dotshape dot = serverdot(d);
    for (int y = 0; y < dotshape::size; y++)
        for (int x = 0; x < dotshape::size; x++) {
            bool inbox = x >= 7 && x < 14 && y >= 7 && y < 14;
            bool want = inbox && xvfbdot[y - 7][x - 7] == '#';
            EXPECT_EQ(dot.set[y][x], want) << "x=" << x - 7 << " y=" << y - 7;
        }
}

TEST_P(server_test, click_or_key_starts_the_run)
{
    for (bool key : {false, true}) {
        Window drawing = area(start());
        if (key)
            presskey(d, drawing);
        else
            click(d, drawing);
        expectline(0);
        auto first = std::chrono::steady_clock::now();
        for (int n = 1; n <= 5; n++)
            expectline(n);
        // The pause and the drawing set the pace, not the server: each gives
        // some 115 ms on an idle machine. A loaded one is slower, so only the
        // pause bounds it; pause_test sees the pause itself, exactly.
        auto period = (std::chrono::steady_clock::now() - first) / 5;
        std::printf(
            "%s %s: %s, period %lld ms\n", kindname(kind()), screen().c_str(),
            key ? "key" : "click",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(period).count()));
        EXPECT_GE(period, std::chrono::milliseconds(100));
        stopvorbel(prog);
    }
}

TEST_P(server_test, pictures_match_the_evolution)
{
    Window drawing = area(start());
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, drawing, &a));
    std::printf("%s %s: depth %d, visual class %d, images %s first\n", kindname(kind()),
                screen().c_str(), a.depth, a.visual->c_class,
                ImageByteOrder(d) == MSBFirst ? "most significant byte"
                                              : "least significant byte");
    // The depth the row names ("1024x768x16"), which the server was started at.
    EXPECT_EQ(a.depth, std::stoi(screen().substr(screen().rfind('x') + 1)))
        << "the server was started at another depth";
    palette pal = programpalette(d);
    std::set<unsigned long> distinct{pal.bground, pal.zerox, pal.sinetarg, pal.line};
    ASSERT_EQ(distinct.size(), 4u) << "the four colours need four pixel values";
    click(d, drawing);
    int next = 0;
    for (int want : {0, 12}) {
        while (next < want)
            expectline(next++);
        picture pic;
        int n = catchgeneration(d, prog, next, drawing, pic);
        ASSERT_GE(n, 0) << "from generation " << next << " on: " << whynotcaught(n);
        ASSERT_LE(n - want, 2) << "could not catch the program in its pause";
        next = n + 1;
        EXPECT_EQ(firstdifference(pic, expectedafter(n, pal, serverdot(d))), "")
            << "generation " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    servers, server_test,
    ::testing::Values(serverscreen{serverkind::xvfb, "1024x768x24"},
                      serverscreen{serverkind::xvfb, "1024x768x16"},
                      serverscreen{serverkind::xvfb, "1024x768x8"},
                      serverscreen{serverkind::xorg, "1024x768x24"},
                      serverscreen{serverkind::xorg, "1024x768x16"},
                      serverscreen{serverkind::xephyr, "1024x768x24"},
                      serverscreen{serverkind::xvnc, "1024x768x24"},
                      serverscreen{serverkind::xwayland, "1024x768x24"},
                      serverscreen{serverkind::xnest, "1024x768x24"},
                      serverscreen{serverkind::xnest, "1024x768x16"},
                      serverscreen{serverkind::mutter, "1024x768x24"}),
    [](const auto &p) {
        std::string s = p.param.screen;
        return std::string(kindname(p.param.kind)) + "_depth" +
               s.substr(s.rfind('x') + 1);
    });

// mutter takes the lowest free display and says which in its log: the
// display the harness then talks to is the one it said, served by this
// mutter. The lowest display free is held here, as a desktop holds its
// :0, so that mutter's is another.
TEST(mutter_test, its_display_is_the_one_it_said)
{
    int held = -1;
    fileidentity heldlock{};
    // Placed whole: another test's mutter, starting meanwhile, takes an
    // empty lock for stale.
    for (int n = 0; n < 100 && held < 0; n++) {
        int placed = placelock(n);
        ASSERT_GE(placed, 0) << "could not place the lock of :" << n;
        if (placed == 1) {
            heldlock = identityof(lockpath(n));
            held = n;
        }
    }
    xserver m = startxserver("1024x768x24", serverkind::mutter);
    if (held >= 0)
        removeifsame(lockpath(held), heldlock);
    EXPECT_FALSE(m.name.empty()) << "mutter did not start";
    EXPECT_NE(m.name, ":" + std::to_string(held))
        << "mutter cannot have the display held";
    pid_t peerpid = -1;
    if (Display *c = m.name.empty() ? nullptr : XOpenDisplay(m.name.c_str())) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(ConnectionNumber(c), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            peerpid = peer.pid;
        XCloseDisplay(c);
    }
    EXPECT_TRUE(peerpid > 0 && under(peerpid, m.pid))
        << m.name << " is served by " << peerpid << ", not by this mutter, " << m.pid;
    pid_t session = m.pid;
    stopxserver(m);
    EXPECT_FALSE(alive(session)) << "mutter's session outlived its stop";
    EXPECT_FALSE(peerpid > 0 && alive(peerpid)) << "its Xwayland outlived its stop";
}

// mutter's Xwayland takes an authorization of its own, which the harness
// hands its clients by XAUTHORITY while it runs. A user's own, set at a
// desktop say, is theirs again once it stops, and one not set is not.
TEST(mutter_test, the_users_xauthority_is_theirs_again_once_it_stops)
{
    const char *was = getenv("XAUTHORITY");
    std::string before = was ? was : "";
    for (const char *users :
         {"/home/someone/.Xauthority", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(users ? users : "not set");
        if (users)
            setenv("XAUTHORITY", users, 1);
        else
            unsetenv("XAUTHORITY");
        xserver m = startxserver("1024x768x24", serverkind::mutter);
        const char *running = getenv("XAUTHORITY");
        std::string during = running ? running : "(not set)";
        stopxserver(m);
        const char *after = getenv("XAUTHORITY");
        EXPECT_FALSE(m.name.empty()) << "mutter did not start";
        EXPECT_NE(during, users ? users : "(not set)")
            << "mutter's own was not handed on";
        if (users)
            EXPECT_STREQ(after, users) << "the user's XAUTHORITY was not given back";
        else
            EXPECT_EQ(after, nullptr) << "XAUTHORITY left set to " << after;
    }
    if (was)
        setenv("XAUTHORITY", before.c_str(), 1);
    else
        unsetenv("XAUTHORITY");
}

// Where no X server has run yet, mutter's harness makes the directory of
// the sockets itself, as the system's start-up does: root's, sticky and
// open to every user, whose servers must put their sockets there too.
// Made in a /tmp of the test's own, so that the machine's is not touched.
TEST(mutter_test, the_socket_directory_it_makes_is_open_to_all)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root makes /tmp/.X11-unix as X servers want it";
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    pid_t child = forkchild(SIGKILL);
    if (child == 0) {
        struct stat st = {};
        st.st_mode = 0;
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("vorbel-tmp", "/tmp", "tmpfs", 0, nullptr) == 0) {
            xserver m = startxserver("1024x768x24", serverkind::mutter);
            if (m.name.empty() || stat("/tmp/.X11-unix", &st) != 0)
                st.st_mode = 0;
            stopxserver(m);
        }
        [[maybe_unused]] auto n = write(result[1], &st, sizeof st);
        _exit(0);
    }
    close(result[1]);
    struct stat st = {};
    ssize_t got = read(result[0], &st, sizeof st);
    close(result[0]);
    endchild(child, SIGKILL, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof st));
    ASSERT_NE(st.st_mode, 0u) << "mutter did not start in a /tmp of its own";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u)
        << "made with mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, 0u);
}

// A harness that dies while a window manager or a server runs for it
// leaves nothing of their scratch: the HOME a manager is given, mutter's
// runtime directory with its log, Xvnc's socket directory, weston's and
// Xwayland's runtime, and mutter's Xwayland's lock and socket, which a
// killed Xwayland leaves. What removes them is the group's guard, told to
// end by the harness's death, or a server's sweeper, once the servers it
// holds have ended (mutter's guard, for mutter): a server held stopped
// past the harness's death keeps its scratch until it ends.
struct scratchleft {
    pid_t remover = -1;  // the guard or the sweeper, waited on
    pid_t held = -1;     // a server to hold stopped, or none
    char path[64] = {};
    displayfiles files[2];  // mutter's Xwayland's lock and socket, as made
};

static bool inpoll(pid_t pid)
{
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    return where.find("poll") != std::string::npos && stateof(pid) == 'S';
}

TEST(scratch_test, a_harness_killed_leaves_none_of_what_it_started)
{
    enum class what { manager, mutter, xvnc, xwayland };
    const struct {
        what kind;
        const char *name;
    } cases[] = {{what::manager, "a window manager"},
                 {what::mutter, "mutter"},
                 {what::xvnc, "Xvnc, held stopped"},
                 {what::xwayland, "Xwayland on weston, weston held stopped"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t harness = -1;
        scratchleft left;
        bool whole = forkharness(harness, left, [&] {
            scratchleft made;
            std::string path;
            if (c.kind == what::manager) {
                xserver x = startxserver();
                Display *own = x.name.empty() ? nullptr : XOpenDisplay(x.name.c_str());
                windowmanager wm = own ? startwm(own, {"openbox"}) : windowmanager{};
                made.remover = wm.pid;
                path = wm.home;
            } else {
                serverkind kind = c.kind == what::mutter ? serverkind::mutter
                                  : c.kind == what::xvnc ? serverkind::xvnc
                                                         : serverkind::xwayland;
                xserver x = startxserver("1024x768x24", kind);
                made.remover = x.name.empty() ? -1 : x.sweep.pid;
                for (std::size_t i = 0; i < x.displays.size() && i < 2; i++)
                    made.files[i] = x.displays[i];
                made.held = kind == serverkind::xvnc       ? x.pid
                            : kind == serverkind::xwayland ? x.host
                                                           : -1;
                path = x.scratch;
            }
            path.copy(made.path, sizeof made.path - 1);
            return made;
        });
        whole = whole && left.remover > 0;
        // The harness's children, not reaped while the harness lives.
        int fd = whole ? openpidfd(left.remover) : -1;
        int heldfd = whole && left.held > 0 ? openpidfd(left.held) : -1;
        bool stopped = heldfd >= 0 && stopandwait(left.held);
        endchild(harness, SIGKILL, 0);
        ASSERT_GE(fd, 0) << "it did not start";
        ASSERT_NE(left.path[0], '\0');
        if (heldfd >= 0) {
            EXPECT_TRUE(stopped);
            // Until the sweeper waits on what it holds, or has ended.
            for (progresswatch w = watchprogress(left.remover);
                 !inpoll(left.remover) && !astray(w);)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::exists(left.path, ec))
                << "removed while a server it holds still runs";
            signalpidfd(heldfd, SIGCONT);
            close(heldfd);
        }
        bool gone = endsonitsway(fd, left.remover);
        EXPECT_TRUE(gone) << "what removes its scratch outlived the harness";
        if (!gone)
            signalpidfd(fd, SIGKILL);
        close(fd);
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::exists(left.path, ec)) << left.path << " left";
        std::filesystem::remove_all(left.path, ec);
        // Each file a server made, where it made one (Xvnc makes no lock).
        for (const displayfiles &f : left.files) {
            if (f.lock.ino != 0) {
                EXPECT_FALSE(sameidentity(identityof(lockpath(f.number)), f.lock))
                    << lockpath(f.number) << " left";
            }
            if (f.socket.ino != 0) {
                EXPECT_FALSE(sameidentity(identityof(socketpath(f.number)), f.socket))
                    << socketpath(f.number) << " left";
            }
        }
    }
}

// A server's sweeper keeps nothing of the harness's, so that no reader
// of a pipe of the harness's waits on it: its standard files are
// /dev/null, and it holds its line, the pidfds of the servers and their
// locks and sockets alone, in a group of its own, which a signal to the
// harness's group misses, deaf to the signals that end a session. A
// server stopped leaves the harness's descriptors as they were, and its
// sweeper waited for.
TEST(scratch_test, a_sweeper_holds_only_its_line_and_pidfds)
{
    // The line's ends at 3 and 4, the lowest they take, as where the
    // harness runs alone: what is open there now (ctest's log) is moved
    // up meanwhile, as is the test's own file, and standard input too.
    auto up = [](int fd) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 100);
        close(fd);
        return high;
    };
    struct moved {
        int from, to, flags;
    };
    std::vector<moved> aside;
    for (int fd : {0, 3, 4})
        if (int flags = fcntl(fd, F_GETFD); flags != -1)
            aside.push_back({fd, up(fd), flags});
    // A standard input that is a pipe, not /dev/null as ctest's: the
    // sweeper holds no copy of it.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    in[0] = up(in[0]);
    in[1] = up(in[1]);
    dup2(in[0], 0);
    close(in[0]);
    for (serverkind kind : {serverkind::xvnc, serverkind::mutter}) {
        SCOPED_TRACE(kindname(kind));
        // A file of the harness's that another unlinks meanwhile, as ctest
        // does the log it leaves open in its tests: the same file held.
        char logpath[] = "/tmp/vorbel-log-XXXXXX";
        int log = up(mkstemp(logpath));
        ASSERT_GE(log, 0);
        std::map<int, heldfile> before = descriptorsof(getpid());
        // Two holes where the sweeper's line goes, and a descriptor of the
        // harness's right above them.
        int hole = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int above = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(hole, 3);
        close(hole);
        close(other);
        xserver x = startxserver("1024x768x24", kind);
        close(above);
        unlink(logpath);
        ASSERT_FALSE(x.name.empty()) << "it did not start";
        ASSERT_GT(x.sweep.pid, 0) << "no sweeper";
        // The locks and sockets the server made (Xvnc makes no lock).
        std::set<std::string> made;
        for (const displayfiles &f : x.displays) {
            if (f.lock.ino != 0)
                made.insert(lockpath(f.number));
            if (f.socket.ino != 0)
                made.insert(socketpath(f.number));
        }
        struct held {
            int quiet = 0, lines = 0, pidfds = 0;
            std::set<std::string> files;
            std::vector<std::string> others;
        };
        auto look = [&] {
            held h;
            for (auto &[fd, file] : descriptorsof(x.sweep.pid)) {
                const std::string &target = file.target;
                if (fd <= 2)
                    h.quiet += target == "/dev/null";
                else if (target.rfind("socket:", 0) == 0)
                    h.lines++;
                else if (target == "anon_inode:[pidfd]")
                    h.pidfds++;
                else if (made.count(target))
                    h.files.insert(target);
                else
                    h.others.push_back(std::to_string(fd) + " -> " + target);
            }
            return h;
        };
        // Until it has let go of the harness's and taken all that was
        // sent, for as long as it is on its way to that: one that keeps
        // what it should not, or lacks what it should hold, goes still
        // and fails below.
        held h = look();
        for (progresswatch w = watchprogress(x.sweep.pid);
             !(h.quiet == 3 && h.lines == 1 && h.pidfds >= 1 && h.files == made &&
               h.others.empty()) &&
             !astray(w);
             h = look())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_EQ(h.quiet, 3) << "its standard files are not all /dev/null";
        EXPECT_EQ(h.lines, 1);
        // One for each Xvnc tried (a number another server took makes
        // two), or mutter's guard.
        EXPECT_GE(h.pidfds, 1) << "it holds no pidfd of the server";
        EXPECT_EQ(h.files, made) << "it does not hold the server's locks and sockets";
        EXPECT_TRUE(h.others.empty()) << "it holds the harness's " << h.others.front();
        EXPECT_NE(getpgid(x.sweep.pid), getpgid(0))
            << "the sweeper is in the harness's group";
        // A session's end signals it with the rest; it ends once its
        // servers have.
        std::ifstream status("/proc/" + std::to_string(x.sweep.pid) + "/status");
        unsigned long long ignored = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigIgn:", 0) == 0)
                ignored = std::stoull(line.substr(7), nullptr, 16);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            EXPECT_TRUE(ignored >> (sig - 1) & 1) << "the sweeper takes signal " << sig;
        pid_t sweeper = x.sweep.pid;
        stopxserver(x);
        EXPECT_EQ(descriptorsof(getpid()), before) << "the stop left descriptors open";
        // Stopped again, it does nothing: the number its line had is the
        // harness's next descriptor's.
        int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        stopxserver(x);
        EXPECT_NE(fcntl(next, F_GETFD), -1)
            << "a second stop closed the harness's " << next;
        close(next);
        close(log);
        EXPECT_EQ(waitpid(sweeper, nullptr, WNOHANG), -1)
            << "the sweeper was not waited for";
    }
    for (const moved &m : aside) {
        dup2(m.to, m.from);
        fcntl(m.from, F_SETFD, m.flags);
        close(m.to);
    }
    close(in[1]);
}

// A server that does not start is known by what it said: mutter, whose
// session cannot even be started here, or a session that says much and
// fails, leaves its harness the end of its log on standard error, how its
// command ended last.
TEST(mutter_test, one_that_does_not_start_says_the_end_of_its_log)
{
    scratchdir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.file("dbus-run-session"))
        << "#!/bin/sh\ni=0\nwhile [ $i -lt 30 ]; do i=$((i + 1)); echo \"said $i\"; "
           "done\n"
           "exit 3\n";
    chmod(dir.file("dbus-run-session").c_str(), 0755);
    const struct {
        const char *path;
        std::vector<std::string> shown, unshown;
    } cases[] = {
        {"/nonexistent", {"  [exited with status 127]"}, {}},  // no dbus-run-session
        // The last 20 lines: its last 19 and how it ended.
        {dir.path.c_str(),
         {"  said 12\n", "  said 30\n  [exited with status 3]"},
         {"said 11\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t child = forkchild(SIGKILL);
        if (child == 0) {
            dup2(err[1], 2);
            setenv("PATH", c.path, 1);
            xserver m = startxserver("1024x768x24", serverkind::mutter);
            _exit(m.name.empty() ? 0 : 1);
        }
        close(err[1]);
        std::string said = readall(err[0], onitsway, child);
        close(err[0]);
        running r{child, -1, -1, {}};
        int status = waitexit(r, onitsway);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mutter started";
        EXPECT_NE(said.find("mutter did not start; the end of its log"),
                  std::string::npos)
            << said;
        for (const std::string &line : c.shown)
            EXPECT_NE(said.find(line), std::string::npos) << line << " not in: " << said;
        for (const std::string &line : c.unshown)
            EXPECT_EQ(said.find(line), std::string::npos) << line << " in: " << said;
    }
}
