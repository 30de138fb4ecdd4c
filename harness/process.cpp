#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/clock.h"
#include "harness/pidref.h"
#include "harness/procfs.h"
#include "harness/progress.h"
#include "harness/watchdog.h"

using namespace std::chrono_literals;

pid_t forkchild(int ondeath)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, ondeath);
        if (getppid() != parent)  // the parent died before the line above
            _exit(1);
        // A shell that starts the tests in the background ignores these
        // for them; the program under test must see every signal as it
        // would from a terminal.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    return pid;
}

// The guard leads the group and waits; its command may start what it
// likes (a session bus, a dialog, a helper in the background). Most of it
// stays in the group; what makes a session of its own, as a bus's helpers
// may, still stays below the guard, its subreaper, and is ended with it.
// How a command that ended by itself ended, at the end of its log: a
// crash says nothing of itself.
static void logend(const std::string &log, int status)
{
    int fd = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[64];
    int n = WIFSIGNALED(status)
                ? std::snprintf(line, sizeof line, "[killed by signal %d]\n",
                                WTERMSIG(status))
                : std::snprintf(line, sizeof line, "[exited with status %d]\n",
                                WEXITSTATUS(status));
    [[maybe_unused]] auto written = write(fd, line, static_cast<std::size_t>(n));
    close(fd);
}

// What a guard gives its command to end, once told, before its group is
// killed.
static constexpr int commandendms = 1000;

[[noreturn]] static void guard(pid_t command, const std::string &log,
                               const std::string &scratch)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    int sig = 0, status = 0;
    while (sig != SIGTERM && waitpid(command, &status, WNOHANG) != command)
        sigwait(&wanted, &sig);
    if (sig != SIGTERM)
        logend(log, status);
    if (sig == SIGTERM) {  // told to end, or the caller died
        // Continued too: a stopped process acts on no signal but SIGKILL
        // and SIGCONT, and would keep the TERM pending for good.
        kill(-getpid(), SIGTERM);
        kill(-getpid(), SIGCONT);
        long long end = nowms() + commandendms;
        while (waitpid(command, nullptr, WNOHANG) != command && nowms() < end)
            std::this_thread::sleep_for(5ms);
    }
    // Until nothing is left below: a helper may be starting another. A
    // scan can miss a process whose parent ended between two of its reads
    // (it is reparented to the guard meanwhile), so only two empty scans
    // in a row end it. A scan takes seconds on a busy CPU, so what it
    // finds is held by pidfd before it is killed.
    for (long long end = nowms() + hangms, empty = 0; nowms() < end;) {
        std::vector<pidref> below = holddescendants();
        empty = below.empty() ? empty + 1 : 0;
        if (empty == 2)
            break;
        for (const pidref &p : below)
            signalheld(p, SIGKILL);
        release(below);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(1ms);
    }
    // Told to end, by its caller or by its caller's death: the scratch is
    // no one's once nothing below is left to write in it. A command that
    // ended by itself leaves it for the caller to read its log there.
    if (sig == SIGTERM && !scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    kill(-getpid(), SIGKILL);  // the rest of the group, and the guard
    _exit(1);
}

// The longest a guard takes to end its group once told: the command's
// time, then its scans of the processes below, bounded by hangms. A scan
// reads every process's ancestry and takes seconds on a busy CPU; a guard
// killed before it is through leaves the group's helpers behind. A second
// more for the guard's own end.
void endgroup(pid_t &guard)
{
    endchild(guard, SIGTERM, commandendms + hangms + 1000);
}

pid_t startgroup(const std::vector<std::string> &command,
                 const std::vector<std::string> &env, const std::string &log,
                 const std::string &scratch)
{
    pid_t pid = forkchild();
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = fork();
    if (child == 0) {
        quietchild();
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (auto &e : env) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        execargv(command);
    }
    guard(child, log, scratch);
}

bool helplists(const std::vector<std::string> &help, const std::string &option)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = forkchild();
    if (pid == 0) {
        quietchild();
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execargv(help);
    }
    close(fds[1]);
    namedwait named("what %s says it takes", help[0].c_str());
    std::string text = readall(fds[0], onitsway, pid);
    close(fds[0]);
    // A help that never ends is cut off with the rest.
    running help_{pid, -1, -1, {}};
    if (waitexit(help_, onitsway) == -1)
        endchild(pid, SIGKILL, 0);
    std::istringstream words(text);
    for (std::string w; words >> w;)
        if (w == option)
            return true;
    return false;
}

bool installed(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

void quietchild()
{
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; fd++) {
        // Opened on one of the three when the caller had it closed:
        // dup2 onto itself would leave it close-on-exec.
        if (fd == devnull)
            fcntl(fd, F_SETFD, 0);
        else
            dup2(devnull, fd);
    }
}

void execargv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

static running startprogram(const std::string &display,
                            const std::vector<std::string> &args, stdoutkind outkind,
                            const std::vector<std::string> &prefix,
                            const std::string &holdafter)
{
    running p;
    // Close-on-exec, so that no other child holds them open: the copies
    // on the program's 1 and 2 are made by dup2, which clears the flag.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return p;
    // Killed outright when the harness dies: held stopped in a catch, the
    // program would keep a SIGTERM pending, and stay, for good.
    p.pid = forkchild(SIGKILL);
    if (p.pid == 0) {
        if (outkind == stdoutkind::closed)
            close(1);
        else if (outkind == stdoutkind::full)
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), 1);
        else
            dup2(out[1], 1);
        dup2(err[1], 2);
        // A library preloaded into every process, as libfaketime is under a
        // rebuilder's clock, may open files before main and so take the
        // standard descriptors that this test closes, itself or through
        // its prefix.
        if (outkind == stdoutkind::closed || !prefix.empty())
            unsetenv("LD_PRELOAD");
        // A program to hold itself has its library first, before any other
        // preloaded, whose sleep it then calls. A sanitized program's
        // sanitizer need not come first.
        if (!holdafter.empty()) {
            const char *other = std::getenv("LD_PRELOAD");
            std::string preload = HOLDPAUSE_LIBRARY;
            if (other && *other)
                preload += std::string(":") + other;
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("VORBEL_HOLD_AFTER", holdafter.c_str(), 1);
#ifdef __SANITIZE_ADDRESS__
            const char *asan = std::getenv("ASAN_OPTIONS");
            std::string options = asan && *asan ? std::string(asan) + ":" : "";
            setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
#endif
        }
        // A home that is not there, as Debian gives the users that have
        // none: no ~/.Xdefaults is read, and nothing is made that a harness
        // killed would leave behind.
        setenv("HOME", "/nonexistent", 1);
        unsetenv("XENVIRONMENT");
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        // An installed copy may be tested in place of the one just built.
        const char *binary = std::getenv("VORBEL_BINARY");
        if (!binary || !*binary)
            binary = VORBEL_BINARY;
        std::vector<std::string> argv = prefix;
        // A build for another machine runs under its emulator, which is
        // then the process the harness stops and reads.
        const char *emulator = std::getenv("VORBEL_EMULATOR");
        std::istringstream words(emulator ? emulator : "");
        for (std::string w; words >> w;)
            argv.push_back(w);
        argv.push_back(binary);
        argv.insert(argv.end(), args.begin(), args.end());
        execargv(argv);
    }
    close(out[1]);
    close(err[1]);
    p.out = out[0];
    p.err = err[0];
    return p;
}

running startvorbel(const std::string &display, const std::vector<std::string> &args,
                    stdoutkind outkind, const std::vector<std::string> &prefix)
{
    return startprogram(display, args, outkind, prefix, "");
}

running startheld(const std::string &display, const std::set<int> &generations,
                  const std::vector<std::string> &args)
{
    std::string list;
    for (int g : generations)
        list += (list.empty() ? "" : ",") + std::to_string(g);
    return startprogram(display, args, stdoutkind::pipe, {}, list);
}

static bool takeline(running &p, std::string &line)
{
    auto nl = p.outbuf.find('\n');
    if (nl == std::string::npos)
        return false;
    line = p.outbuf.substr(0, nl);
    p.outbuf.erase(0, nl + 1);
    return true;
}

// 1: more was read; 0: none came in the time; -1: the end of the output.
static int readsome(int fd, std::string &into, int timeoutms)
{
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, timeoutms);
    if (ready == 0)
        return 0;
    char buf[4096];
    ssize_t n = ready > 0 ? read(fd, buf, sizeof buf) : -1;
    if (n <= 0)
        return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
}

static int readmore(running &p, int timeoutms)
{
    return readsome(p.out, p.outbuf, timeoutms);
}

bool readline(running &p, std::string &line, int timeoutms)
{
    if (timeoutms == onitsway) {
        namedwait named("a console line, while the program is on its way");
        // Judged before the read, as waitexit judges: a line written just
        // before an end that astray sees is read by the last look.
        for (progresswatch w = watchprogress(p.pid); !takeline(p, line);) {
            bool last = astray(w);
            if (int got = readmore(p, last ? 0 : 100); got < 0 || (got == 0 && last))
                return false;
        }
        return true;
    }
    namedwait named("a console line, for %d ms", timeoutms);
    long long end = nowms() + timeoutms;
    while (!takeline(p, line)) {
        long long left = end - nowms();
        if (left <= 0 || readmore(p, static_cast<int>(left)) <= 0)
            return false;
    }
    return true;
}

static const std::string consoleprefix = "generation #: ";

std::string consoleline(int n)
{
    return consoleprefix + std::to_string(n);
}

int generationof(const std::string &line)
{
    if (line.rfind(consoleprefix, 0) != 0 || line.size() == consoleprefix.size() ||
        line[consoleprefix.size()] < '0' || line[consoleprefix.size()] > '9')
        return -1;
    std::size_t digits = 0;
    int n = std::stoi(line.substr(consoleprefix.size()), &digits);
    return consoleprefix.size() + digits == line.size() ? n : -1;
}

bool linewaiting(running &p)
{
    while (readmore(p, 0) > 0) {
    }
    return p.outbuf.find('\n') != std::string::npos;
}

std::string readall(int fd, int timeoutms, pid_t writer)
{
    std::string all;
    if (timeoutms == onitsway) {
        namedwait named("the rest of process %d's output, while it is on its way",
                        writer);
        for (progresswatch w = watchprogress(writer);;) {
            bool last = astray(w);  // before the read, as readline judges
            if (int got = readsome(fd, all, last ? 0 : 100);
                got < 0 || (got == 0 && last))
                return all;
        }
    }
    namedwait named("the rest of a program's output, for %d ms", timeoutms);
    // What is there already is read, however short the time.
    long long end = nowms() + timeoutms;
    while (readsome(fd, all, static_cast<int>(std::max(0LL, end - nowms()))) > 0) {
    }
    return all;
}

int waitexit(running &p, int timeoutms)
{
    if (p.pid <= 0)  // no process: a wait on -1 would take any child's end
        return -1;
    namedwait named("the end of process %d, %s", p.pid,
                    timeoutms == onitsway ? "on its way" : "in its time");
    long long end = nowms() + timeoutms;
    for (progresswatch w = watchprogress(p.pid);; std::this_thread::sleep_for(5ms)) {
        // Judged before the look, not after: an end that comes between the
        // two is what astray sees as gone, and the look then finds it.
        bool last = timeoutms == onitsway ? astray(w) : nowms() >= end;
        int status;
        if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
            p.pid = -1;
            return status;
        }
        if (last)
            return -1;
    }
}

bool hasexited(const running &p)
{
    siginfo_t info{};
    return p.pid > 0 &&
           waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == p.pid;
}

// Where a process that did not end stands, for the failure that follows.
static void sayunended(pid_t pid, int sig, int gracems)
{
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    std::fprintf(stderr,
                 "process %d (%s) made no progress to its end for %d ms after signal %d "
                 "(state %c, waiting in %s): killed\n",
                 pid, commandof(pid).c_str(), gracems, sig, stateof(pid),
                 where.empty() ? "nothing" : where.c_str());
}

static bool endedwithin(int pidfd, int ms)
{
    pollfd pfd{pidfd, POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

void endchild(pid_t &pid, int sig, int gracems)
{
    if (pid <= 0)
        return;
    // Gone already, or not a child (reaped elsewhere): its number may be
    // another process's by now, and gets no signal. A child not yet
    // reaped keeps its number, so the pidfd opened now is its own.
    int fd = waitpid(pid, nullptr, WNOHANG) == 0 ? openpidfd(pid) : -1;
    if (fd >= 0) {
        namedwait named("process %d to end, on its way, after signal %d", pid, sig);
        signalpidfd(fd, sig);
        // The grace is the process's own progress to its end: on a busy
        // machine it may wait long for a CPU, and is not cut off for it.
        progresswatch w = watchprogress(pid, gracems);
        while (sig != SIGKILL && !endedwithin(fd, 5))
            if (astray(w) && !endedwithin(fd, 0)) {
                sayunended(pid, sig, gracems);
                signalpidfd(fd, SIGKILL);
                break;
            }
        siginfo_t info{};
        waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
        close(fd);
    }
    pid = -1;
}

// Closes every descriptor above the standard three but those kept.
static void closeallbut(std::array<int, 3> kept)
{
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from)
            close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0u, 0);
}

// Beside a process stopped by the harness, until it runs again or ends:
// should the harness die first, it continues the process, which then acts
// on the signal its parent's death sent it. A stopped process acts on
// none but SIGKILL and SIGCONT, and would keep that signal pending for
// good. It is no child of the harness's, which need not reap it; it keeps
// none of its descriptors but the two pidfds, and says it has let go of
// the rest by closing `settled` last.
[[noreturn]] static void keepcontinued(int harness, int target, pid_t pid, int settled)
{
    quietchild();
    closeallbut({harness, target, settled});
    close(settled);
    for (bool seen = false;;) {
        pollfd ends[2] = {{harness, POLLIN, 0}, {target, POLLIN, 0}};
        poll(ends, 2, 20);
        if (ends[0].revents != 0)
            signalpidfd(target, SIGCONT);
        if (ends[0].revents != 0 || ends[1].revents != 0)
            _exit(0);
        bool now = stopped(pid);
        if (seen && !now)
            _exit(0);
        seen = seen || now;
    }
}

// Started by a child that ends at once, so that it is the init's. The
// pipe's end this returns ends once the keeper holds nothing of the
// harness's but the pidfds (-1 where no keeper could start).
static int startkeeper(int target, pid_t pid)
{
    int harness = openpidfd(getpid());
    int settled[2];
    if (harness < 0 || pipe2(settled, O_CLOEXEC) != 0) {
        if (harness >= 0)
            close(harness);
        return -1;
    }
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0)
            keepcontinued(harness, target, pid, settled[1]);
        _exit(0);
    }
    close(settled[1]);
    close(harness);
    // Before the stop: what the child does to end may wait on the process
    // about to be stopped (a coverage build's lock on its counts).
    if (middle > 0)
        waitpid(middle, nullptr, 0);
    return settled[0];
}

// Until the keeper has let go: a pipe's reader the harness then waits on
// sees its end of file.
static void awaitletgo(int settled)
{
    if (settled < 0)
        return;
    char none;
    while (read(settled, &none, 1) == -1 && errno == EINTR) {
    }
    close(settled);
}

bool stopandwait(pid_t pid)
{
    namedwait named("process %d to stop, on its way", pid);
    int fd = openpidfd(pid);
    // Held, and then seen to be the caller's own.
    bool mine = fd >= 0 && isdescendant(pid);
    // The keeper is there before the stop, and the stop is sent before
    // it has settled: a pause is short, and a busy machine may be slow to
    // give the keeper a CPU.
    int settled = mine ? startkeeper(fd, pid) : -1;
    mine = mine && signalpidfd(fd, SIGSTOP);
    awaitletgo(settled);
    if (fd >= 0)
        close(fd);
    if (!mine)
        return false;
    // It stops once it has a CPU to take the signal on, which a busy
    // machine may give it late.
    for (progresswatch w = watchprogress(pid); !astray(w);) {
        if (stopped(pid))
            return true;
        std::this_thread::sleep_for(100us);
    }
    return stopped(pid);
}

void stopvorbel(running &p)
{
    endchild(p.pid, SIGKILL, 0);
    for (int *fd : {&p.out, &p.err})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}
