// vorbel started as a desktop starts it: the installed desktop entry,
// launched by GLib's launcher under an EWMH window manager (openbox). The
// entry asks for a terminal, which becomes vorbel's standard output, and
// closing that terminal's window ends the run.
#include "tests/xfixture.h"

#include <X11/Xatom.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "harness/clock.h"
#include "harness/pidref.h"
#include "harness/progress.h"
#include "harness/windowmanager.h"

using namespace std::chrono_literals;

static std::string readlinkof(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

static std::string command(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    f >> name;
    return name;
}

// Whether ancestor is pid or one of its ancestors.
class desktop_test : public xprogram {
  protected:
    std::string prefix;  // the scratch install
    windowmanager wm;
    pid_t bus = -1;  // the session bus of the desktop, the test's own
    std::string busaddress;

    // A desktop has a session bus. Without one, GLib's launcher would
    // start one through the display (dbus-launch, where dbus-x11 is
    // installed), and that bus would outlive the test.
    void startbus()
    {
        std::string socket = prefix + "/bus";
        busaddress = "unix:path=" + socket;
        bus = startgroup({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                          "--address=" + busaddress});
        for (progresswatch w = watchprogress(bus, hangms, true);
             !std::filesystem::exists(socket);) {
            ASSERT_FALSE(astray(w)) << "the session bus did not start";
            pid_t ended = waitpid(bus, nullptr, WNOHANG);
            if (ended != 0)
                bus = -1;  // reaped: nothing is left to end
            ASSERT_EQ(ended, 0) << "the session bus ended";
            std::this_thread::sleep_for(5ms);
        }
    }

    void SetUp() override
    {
        // Orphans of the launch become this process's children, to be seen
        // and ended here; and they all lose their display with the server.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        xprogram::SetUp();
        char tmpl[] = "/tmp/vorbel-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        prefix = tmpl;
        ASSERT_EQ(run({CMAKE_COMMAND, "--install", VORBEL_BUILD_DIR, "--prefix", prefix}),
                  0)
            << "the scratch install failed";
        wm = startwm(d, {"openbox"});
        ASSERT_GT(wm.pid, 0) << "openbox did not start or managed no window";
        startbus();
    }
    // What the launch left running: all but the server and the manager.
    std::vector<pid_t> launched()
    {
        std::vector<pid_t> left;
        for (pid_t pid : descendants())
            if (pid != server.pid && pid != server.host && !under(pid, wm.pid) &&
                !under(pid, bus))
                left.push_back(pid);
        return left;
    }
    // Whether all that the launch started has gone astray, each process
    // watched from when it is first seen: none is left that runs or waits
    // for a CPU. Each is judged every time, so that each watch keeps up.
    bool launchastray(std::map<pid_t, progresswatch> &watches)
    {
        bool all = true;
        for (pid_t pid : launched()) {
            auto it = watches.find(pid);
            if (it == watches.end())
                it = watches.emplace(pid, watchprogress(pid)).first;
            all = astray(it->second) && all;
        }
        return all;
    }
    // The process whose executable is the installed vorbel, or 0: looked
    // for as long as what the launch started is on its way to it.
    pid_t findlaunched(const std::string &binary)
    {
        std::map<pid_t, progresswatch> watches;
        for (;;) {
            bool last = launchastray(watches);
            for (pid_t pid : allprocesses())
                if (readlinkof("/proc/" + std::to_string(pid) + "/exe") == binary &&
                    alive(pid))
                    return pid;
            if (last)
                return 0;
            std::this_thread::sleep_for(20ms);
        }
    }
    void TearDown() override
    {
        // Only what the launch left is reaped here: the manager and the
        // bus are ended, and reaped, by their own pids.
        std::vector<pidref> left = hold(launched());
        for (const pidref &p : left) {
            signalheld(p, SIGKILL);
            waitpid(p.pid, nullptr, 0);  // a child's number is its own until then
        }
        release(left);
        stopwm(wm);
        endgroup(bus);
        xprogram::TearDown();
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        if (!prefix.empty())
            std::filesystem::remove_all(prefix);
    }
    // A command in the desktop's environment, its output discarded.
    pid_t startwith(const std::vector<std::string> &args)
    {
        pid_t pid = forkchild();
        if (pid == 0) {
            quietchild();
            setenv("DISPLAY", server.name.c_str(), 1);
            setenv("HOME", prefix.c_str(), 1);
            setenv("PATH", (prefix + "/bin:/usr/bin:/bin").c_str(), 1);
            setenv("XDG_DATA_DIRS", (prefix + "/share:/usr/share").c_str(), 1);
            if (busaddress.empty())
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
            else
                setenv("DBUS_SESSION_BUS_ADDRESS", busaddress.c_str(), 1);
            execargv(args);
        }
        return pid;
    }
    int run(const std::vector<std::string> &args)
    {
        int status = -1;
        waitpid(startwith(args), &status, 0);
        return status;
    }
    // The managed window whose _NET_WM_PID is pid, or 0.
    Window clientof(pid_t pid)
    {
        Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
        Atom wmpid = XInternAtom(d, "_NET_WM_PID", False);
        for (unsigned long client : readproperty(d, DefaultRootWindow(d), list).values) {
            property32 p = readproperty(d, client, wmpid);
            if (p.type == XA_CARDINAL && p.values.size() == 1 &&
                static_cast<pid_t>(p.values[0]) == pid)
                return client;
        }
        return 0;
    }
};

// The process holding the master side of pseudo-terminal number index.
static pid_t terminalof(int index)
{
    for (pid_t pid : allprocesses()) {
        std::string proc = "/proc/" + std::to_string(pid);
        std::filesystem::path fds = proc + "/fd";
        std::error_code ec;
        for (auto &fd : std::filesystem::directory_iterator(fds, ec)) {
            if (readlinkof(fd.path()) != "/dev/ptmx")
                continue;
            std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
            for (std::string line; std::getline(info, line);)
                if (line.rfind("tty-index:", 0) == 0 &&
                    std::atoi(line.c_str() + 10) == index)
                    return pid;
        }
    }
    return 0;
}

TEST_F(desktop_test, entry_runs_in_a_terminal_that_ends_it)
{
    std::string entry = prefix + "/share/applications/vorbel.desktop";
    ASSERT_EQ(run({"gio", "launch", entry}), 0) << "gio launch failed";

    pid_t vorbel = findlaunched(prefix + "/bin/vorbel");
    ASSERT_GT(vorbel, 0) << "the installed vorbel is not running";
    std::string out = readlinkof("/proc/" + std::to_string(vorbel) + "/fd/1");
    ASSERT_EQ(out.rfind("/dev/pts/", 0), 0u)
        << "standard output is " << out << ", not a terminal";
    pid_t terminal = terminalof(std::atoi(out.c_str() + 9));
    ASSERT_GT(terminal, 0) << "nothing holds the other side of " << out;
    std::printf("vorbel (pid %d) writes to %s of %s (pid %d)\n", vorbel, out.c_str(),
                command(terminal).c_str(), terminal);

    Window shell = findvorbel(d, onitsway, vorbel);
    ASSERT_NE(shell, 0u) << "no vorbel window appeared";
    Window terminalwindow = 0;
    for (progresswatch w = watchprogress(terminal); !terminalwindow && !astray(w);)
        if (!(terminalwindow = clientof(terminal)))
            std::this_thread::sleep_for(20ms);
    ASSERT_NE(terminalwindow, 0u) << "the terminal has no window that the manager knows";

    // A click starts the run: the window leaves its powder blue.
    Window drawing = area(shell);
    click(d, drawing);
    picture blue(static_cast<std::size_t>(picwidth * picheight),
                 namedpixel(d, "powderblue"));
    bool drawn = false;
    for (progresswatch w = watchprogress(vorbel); !drawn && !astray(w);) {
        std::this_thread::sleep_for(50ms);
        drawn = grab(d, drawing, picwidth, picheight) != blue;
    }
    ASSERT_TRUE(drawn) << "the click started no run";

    closewindow(d, terminalwindow);
    long long closed = nowms();
    for (progresswatch w = watchprogress(vorbel); !astray(w);)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(alive(vorbel)) << "vorbel still runs long after its terminal was closed";
    std::printf("vorbel ended %lld ms after the close request\n", nowms() - closed);

    // The terminal goes with it; what else the launch started must go too.
    // Waited for as long as any of it is on its way, as to its end.
    std::vector<pid_t> left;
    std::map<pid_t, progresswatch> watches;
    for (bool last = false; !last; std::this_thread::sleep_for(10ms)) {
        last = launchastray(watches);
        if ((left = launched()).empty())
            break;
    }
    for (pid_t pid : left)
        ADD_FAILURE() << "left running: " << command(pid) << " (pid " << pid << ")";
}
