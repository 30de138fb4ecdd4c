#include "harness/xserver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "harness/clock.h"
#include "harness/process.h"
#include "harness/procfs.h"
#include "harness/progress.h"
#include "harness/watchdog.h"
#include "harness/windowmanager.h"

using namespace std::chrono_literals;

std::string socketpath(int number)
{
    return "/tmp/.X11-unix/X" + std::to_string(number);
}

std::string lockline(pid_t pid)
{
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
    return line;
}

int placelock(int number)
{
    char made[] = "/tmp/.vorbel-lock-XXXXXX";
    int lock = mkostemp(made, O_CLOEXEC);
    if (lock < 0)
        return -1;
    std::string pid = lockline(getpid());
    bool written = fchmod(lock, 0644) == 0 && write(lock, pid.data(), pid.size()) ==
                                                  static_cast<ssize_t>(pid.size());
    close(lock);
    bool placed = written && link(made, lockpath(number).c_str()) == 0;
    unlink(made);
    return !written ? -1 : placed ? 1 : 0;
}

int holdabstract(int number)
{
    std::string name = socketpath(number);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), size) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

std::string lockpath(int number)
{
    return "/tmp/.X" + std::to_string(number) + "-lock";
}

fileidentity identityof(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool sameidentity(const fileidentity &a, const fileidentity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.mtimens == b.mtimens;
}

bool removeifsame(const std::string &path, const fileidentity &identity)
{
    if (identity.ino == 0)
        return false;
    auto same = [&](const fileidentity &now) { return sameidentity(now, identity); };
    if (!same(identityof(path)))
        return false;  // another's already: never moved, never absent
    std::string aside = path + ".vorbel-" + std::to_string(getpid());
    if (rename(path.c_str(), aside.c_str()) != 0)
        return false;
    if (same(identityof(aside))) {
        unlink(aside.c_str());
        return true;
    }
    // Another's: back in place, unless yet another has been made there.
    if (link(aside.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "harness: %s was replaced while aside; %s kept\n",
                     path.c_str(), aside.c_str());
    else
        unlink(aside.c_str());
    return false;
}

const char *kindname(serverkind kind)
{
    switch (kind) {
    case serverkind::xvfb:
        return "Xvfb";
    case serverkind::xorg:
        return "Xorg";
    case serverkind::xephyr:
        return "Xephyr";
    case serverkind::xvnc:
        return "Xvnc";
    case serverkind::xwayland:
        return "Xwayland";
    case serverkind::xnest:
        return "Xnest";
    case serverkind::mutter:
        return "mutter_Wayland";
    }
    return "?";
}

// A screen of the dummy driver: one mode, at the depth asked for.
static void writexorgconf(const std::string &path, const std::string &size,
                          const std::string &depth)
{
    std::ofstream f(path);
    f << "Section \"ServerFlags\"\n"
         "    Option \"AutoAddDevices\" \"false\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "    Identifier \"dummy\"\n"
         "    Driver \"dummy\"\n"
         "    VideoRam 16384\n"
         "EndSection\n"
         "Section \"Monitor\"\n"
         "    Identifier \"monitor\"\n"
         "    HorizSync 5.0-1000.0\n"
         "    VertRefresh 5.0-200.0\n"
         "    Modeline \"1024x768\" 65.0 1024 1048 1184 1344 768 771 777 806\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "    Identifier \"screen\"\n"
         "    Device \"dummy\"\n"
         "    Monitor \"monitor\"\n"
         "    DefaultDepth "
      << depth
      << "\n"
         "    SubSection \"Display\"\n"
         "        Depth "
      << depth << "\n        Modes \"" << size << "\"\n    EndSubSection\n"
      << "EndSection\n";
}

struct serverplan {
    serverkind kind;
    std::string screen;
    std::vector<std::string> extra;
};

static std::vector<std::string> servercommand(const serverplan &plan,
                                              const std::string &display,
                                              const std::string &fd,
                                              const std::string &scratch)
{
    serverkind kind = plan.kind;
    const std::string &screen = plan.screen;
    std::string size = screen.substr(0, screen.rfind('x'));
    std::string depth = screen.substr(screen.rfind('x') + 1);
    std::vector<std::string> common = {display,     "-displayfd", fd,
                                       "-nolisten", "tcp",        "-noreset"};
    std::vector<std::string> argv;
    switch (kind) {
    case serverkind::xvfb: {
        // Another machine's Xvfb may stand in, through a command that runs it.
        const char *xvfb = std::getenv("VORBEL_XVFB");
        argv = {xvfb && *xvfb ? xvfb : "Xvfb", "-screen", "0", screen};
        break;
    }
    case serverkind::xorg:
        argv = {"Xorg",       "-config",  scratch + "/xorg.conf", "-configdir",
                scratch,      "-logfile", scratch + "/xorg.log",  "-sharevts",
                "-novtswitch"};
        break;
    case serverkind::xephyr:
        argv = {"Xephyr", "-screen", screen};
        break;
    case serverkind::xvnc:
        // TigerVNC from 1.13 on will not start without a listener: a
        // socket in the scratch directory, and still no TCP port.
        argv = {"Xvnc",         "-SecurityTypes", "None",      "-rfbport", "-1",
                "-rfbunixpath", scratch + "/vnc", "-geometry", size,       "-depth",
                depth};
        break;
    case serverkind::xwayland:
        // A rootful Xwayland from 23 on opens 640x480 unless told; 22
        // takes its size from the compositor and refuses -geometry.
        argv = {"Xwayland"};
        if (helplists({"Xwayland", "-help"}, "-geometry"))
            argv.insert(argv.end(), {"-geometry", size});
        break;
    case serverkind::xnest:
        argv = {"Xnest", "-geometry", size};
        break;
    case serverkind::mutter:
        break;  // started by startmutter
    }
    argv.insert(argv.begin() + 1, common.begin(), common.end());
    argv.insert(argv.end(), plan.extra.begin(), plan.extra.end());
    return argv;
}

// Starts the server on display :number; it writes the number back once it
// is ready, or exits when the number is taken.
using environment = std::vector<std::pair<std::string, std::string>>;

static bool tryserver(xserver &s, int number, const serverplan &plan,
                      const environment &env)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    s.pid = forkchild();
    if (s.pid > 0)
        sweepafter(s.sweep, s.pid);
    if (s.pid == 0) {
        fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server keeps
        quietchild();
        for (auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execargv(servercommand(plan, ":" + std::to_string(number), std::to_string(fds[1]),
                               s.scratch));
    }
    close(fds[1]);
    namedwait named("%s to say its display, tried as :%d, on its way",
                    kindname(plan.kind), number);
    // For as long as it starts: on a busy machine it waits long for a CPU.
    std::string got;
    for (progresswatch w = watchprogress(s.pid); !astray(w);) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) == 0)
            continue;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        got += c;
    }
    close(fds[0]);
    if (got.empty()) {
        endchild(s.pid, SIGTERM, 5000);
        return false;
    }
    s.name = ":" + got;
    // Its socket and lock as it made them, for its stop to remove should
    // it have to be killed, and its sweeper should the harness die.
    int n = std::stoi(got);
    s.displays.push_back({n, identityof(lockpath(n)), identityof(socketpath(n))});
    sweepfile(s.sweep, lockpath(n));
    sweepfile(s.sweep, socketpath(n));
    return true;
}

// A headless weston on a socket in the scratch directory, for Xwayland to
// be a client of; Xwayland is then started on a display of our choosing.
static pid_t startweston(const std::string &runtime, const sweeper &sweep)
{
    pid_t pid = forkchild();
    if (pid > 0)
        sweepafter(sweep, pid);
    if (pid == 0) {
        quietchild();
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        execargv({"weston", "--backend=headless-backend.so", "--socket=wayland-vorbel",
                  "--width=1024", "--height=768", "--idle-time=0"});
    }
    namedwait named("weston's socket, in %s, on its way", runtime.c_str());
    for (progresswatch w = watchprogress(pid);
         !std::filesystem::exists(runtime + "/wayland-vorbel") && !astray(w);)
        std::this_thread::sleep_for(10ms);
    return pid;
}

// The display mutter's Xwayland says it took, in its log, with the
// authorization file it made: s.name and s.displays are set; the file's
// path is returned, or "" if mutter said nothing of it in time.
static std::string mutterdisplay(xserver &s, const std::string &log)
{
    namedwait named("mutter's Xwayland, in %s, on its way", log.c_str());
    const std::string said = "Using public X11 display :";
    // The session's work, below its guard: the bus, mutter and Xwayland.
    for (progresswatch w = watchprogress(s.pid, hangms, true); !astray(w);) {
        std::ifstream f(log);
        std::stringstream text;
        text << f.rdbuf();
        std::string all = text.str();
        auto at = all.find(said);
        std::string auth;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(s.scratch, ec))
            if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                auth = e.path().string();
        if (at != std::string::npos && !auth.empty()) {
            // ":0, (using :1 for managed services)"
            int number = std::atoi(all.c_str() + at + said.size());
            s.name = ":" + std::to_string(number);
            std::vector<int> numbers = {number};
            auto other = all.find("(using :", at);
            if (other != std::string::npos)
                numbers.push_back(std::atoi(all.c_str() + other + 8));
            // Its Xwayland's lock and socket as made now, while it lives.
            for (int n : numbers)
                s.displays.push_back(
                    {n, identityof(lockpath(n)), identityof(socketpath(n))});
            return auth;
        }
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// A connection to mutter's Xwayland once it takes one, or null.
static Display *mutterconnection(const xserver &s)
{
    namedwait named("mutter's Xwayland on %s to take a connection, on its way",
                    s.name.c_str());
    Display *d = nullptr;
    for (progresswatch w = watchprogress(s.pid, hangms, true); !d && !astray(w);) {
        d = XOpenDisplay(s.name.c_str());
        if (!d)
            std::this_thread::sleep_for(10ms);
    }
    return d;
}

// A server that did not start is known by what it said: the last lines
// of its log, on standard error, before its scratch goes.
static void saylogend(const char *what, const std::string &path)
{
    std::ifstream log(path);
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        if (last.size() > 20)
            last.pop_front();
    }
    std::fprintf(stderr, "%s; the end of its log, %s:\n", what, path.c_str());
    for (const std::string &line : last)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

// GNOME's session on Wayland: mutter as a headless compositor with one
// virtual monitor, its own session bus, and the Xwayland it starts for X
// clients. It takes the lowest free display and says which; its
// Xwayland's authorization file is in its runtime directory.
static bool startmutter(xserver &s, const std::string &size)
{
    // mutter 48 will not start Xwayland where this directory is missing.
    // Only root can make it as X servers want it, root's, sticky and open
    // to all, as the system's own start-up does.
    if (geteuid() == 0 && mkdir("/tmp/.X11-unix", 01777) == 0)
        chmod("/tmp/.X11-unix", 01777);  // past the umask
    std::string log = s.scratch + "/mutter.log";
    s.pid = startgroup({"dbus-run-session", "--", "mutter", "--wayland", "--headless",
                        "--virtual-monitor", size},
                       {"XDG_RUNTIME_DIR=" + s.scratch, "HOME=" + s.scratch,
                        "XDG_CONFIG_HOME=" + s.scratch + "/config",
                        "XDG_CACHE_HOME=" + s.scratch + "/cache", "DISPLAY",
                        "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"},
                       log, s.scratch);
    s.guarded = true;
    // Its guard removes the scratch once the session has ended; the
    // sweeper, waiting on the guard, its Xwayland's locks and sockets,
    // which a killed Xwayland leaves behind.
    sweepafter(s.sweep, s.pid);
    std::string auth = mutterdisplay(s, log);
    for (const displayfiles &f : s.displays) {
        sweepfile(s.sweep, lockpath(f.number));
        sweepfile(s.sweep, socketpath(f.number));
    }
    if (auth.empty())
        return false;
    if (const char *old = getenv("XAUTHORITY")) {
        s.hadxauthority = true;
        s.oldxauthority = old;
    }
    setenv("XAUTHORITY", auth.c_str(), 1);
    s.xauthority = true;
    // Ready once its Xwayland takes connections and mutter manages windows.
    Display *d = mutterconnection(s);
    if (!d)
        return false;
    bool ready = takesawindow(d, s.pid);
    XCloseDisplay(d);
    return ready;
}

// Display numbers from 100 up, away from any desktop's :0 and from each
// other when several tests start servers at once.
xserver startxserver(const std::string &screen, serverkind kind,
                     const std::vector<std::string> &extra)
{
    xserver s;
    if (kind == serverkind::xorg || kind == serverkind::xwayland ||
        kind == serverkind::xvnc || kind == serverkind::mutter) {
        char tmpl[] = "/tmp/vorbel-server-XXXXXX";
        if (!mkdtemp(tmpl))
            return s;
        s.scratch = tmpl;
        s.sweep = startsweeper(s.scratch);
    }
    if (kind == serverkind::mutter) {
        if (!startmutter(s, screen.substr(0, screen.rfind('x')))) {
            saylogend("mutter did not start", s.scratch + "/mutter.log");
            stopxserver(s);
            s.name.clear();
        }
        return s;
    }
    environment env;
    if (kind == serverkind::xorg)
        writexorgconf(s.scratch + "/xorg.conf", screen.substr(0, screen.rfind('x')),
                      screen.substr(screen.rfind('x') + 1));
    if (kind == serverkind::xephyr || kind == serverkind::xnest) {
        // Xnest takes the depth of its host's default visual.
        std::string depth =
            kind == serverkind::xnest ? screen.substr(screen.rfind('x')) : "x24";
        xserver host = startxserver("1280x1024" + depth);
        s.host = host.pid;
        s.displays = host.displays;
        env = {{"DISPLAY", host.name}};
    }
    if (kind == serverkind::xwayland) {
        s.host = startweston(s.scratch, s.sweep);
        env = {{"XDG_RUNTIME_DIR", s.scratch}, {"WAYLAND_DISPLAY", "wayland-vorbel"}};
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        int number = 100 + (getpid() * 7 + attempt * 13) % 900;
        if (tryserver(s, number, {kind, screen, extra}, env))
            return s;
    }
    stopxserver(s);
    return s;
}

// A server gets five seconds of no progress to shut down; one that hangs
// or ignores SIGTERM must not hold the test that started it. mutter's
// guard ends its session within a bound of its own.
void stopxserver(xserver &s)
{
    if (s.guarded)
        endgroup(s.pid);
    else
        endchild(s.pid, SIGTERM, 5000);
    endchild(s.host, SIGTERM, 5000);
    if (s.xauthority) {
        if (s.hadxauthority)
            setenv("XAUTHORITY", s.oldxauthority.c_str(), 1);
        else
            unsetenv("XAUTHORITY");
    }
    s.xauthority = false;
    // A server killed, or mutter killed in the end with its group, may
    // leave the lock and socket of each display: removed where they are
    // still the files the server made, not another server's that has
    // taken the number since.
    for (const displayfiles &f : s.displays) {
        removeifsame(lockpath(f.number), f.lock);
        removeifsame(socketpath(f.number), f.socket);
    }
    s.displays.clear();
    endsweeper(s.sweep);
    if (!s.scratch.empty())
        std::filesystem::remove_all(s.scratch);
    s.scratch.clear();
}
