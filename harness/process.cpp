#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/clock.h"

using namespace std::chrono_literals;

pid_t forkchild()
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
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

void quietchild()
{
    int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(devnull, fd);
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

running startvorbel(const std::string &display, const std::vector<std::string> &args,
                    stdoutkind outkind, const std::vector<std::string> &prefix)
{
    running p;
    char tmpl[] = "/tmp/vorbel-home-XXXXXX";
    p.home = mkdtemp(tmpl);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return p;
    p.pid = forkchild();
    if (p.pid == 0) {
        if (outkind == stdoutkind::closed)
            close(1);
        else if (outkind == stdoutkind::full)
            dup2(open("/dev/full", O_WRONLY), 1);
        else
            dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        setenv("HOME", p.home.c_str(), 1);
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

static bool takeline(running &p, std::string &line)
{
    auto nl = p.outbuf.find('\n');
    if (nl == std::string::npos)
        return false;
    line = p.outbuf.substr(0, nl);
    p.outbuf.erase(0, nl + 1);
    return true;
}

static bool readmore(running &p, int timeoutms)
{
    pollfd pfd{p.out, POLLIN, 0};
    if (poll(&pfd, 1, timeoutms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0)
        return false;
    p.outbuf.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool readline(running &p, std::string &line, int timeoutms)
{
    long long end = nowms() + timeoutms;
    while (!takeline(p, line)) {
        long long left = end - nowms();
        if (left <= 0 || !readmore(p, static_cast<int>(left)))
            return false;
    }
    return true;
}

bool linewaiting(running &p)
{
    while (readmore(p, 0)) {
    }
    return p.outbuf.find('\n') != std::string::npos;
}

std::string readall(int fd, int timeoutms)
{
    std::string all;
    long long end = nowms() + timeoutms;
    for (;;) {
        long long left = end - nowms();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

int waitexit(running &p, int timeoutms)
{
    long long end = nowms() + timeoutms;
    for (;;) {  // looks at least once, even with no time to wait
        int status;
        if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
            p.pid = -1;
            return status;
        }
        if (nowms() >= end)
            return -1;
        std::this_thread::sleep_for(5ms);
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

void stopvorbel(running &p)
{
    if (p.pid > 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
    for (int *fd : {&p.out, &p.err})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!p.home.empty())
        rmdir(p.home.c_str());
}

std::vector<pid_t> allprocesses()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc", ec))
        if (pid_t pid = std::atoi(e.path().filename().c_str()); pid > 0)
            pids.push_back(pid);
    return pids;
}

bool alive(pid_t pid, pid_t *parent)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(f, all);
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 4 > all.size())
        return false;
    char state = all[close + 2];
    if (parent)
        *parent = std::atoi(all.c_str() + close + 4);
    return state != 'Z' && state != 'X';
}

std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    for (pid_t pid : allprocesses())
        if (pid_t parent = 0; alive(pid, &parent) && parent == getpid())
            found.push_back(pid);
    return found;
}

// By the kernel function it waits in, not by system call number: the
// numbers differ between machines (i386's clock_nanosleep is 267), a sleep
// resumed after a stop shows as restart_syscall, and under qemu-user the
// host's numbers show.
bool insleep(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    f >> where;
    return where.find("nanosleep") != std::string::npos;
}

long residentkb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double cpums(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)),
                    std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}
