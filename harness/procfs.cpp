#include "harness/procfs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

std::vector<pid_t> allprocesses()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc", ec))
        if (pid_t pid = std::atoi(e.path().filename().c_str()); pid > 0)
            pids.push_back(pid);
    return pids;
}

char stateof(pid_t pid, pid_t *parent)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(f, all);
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 4 > all.size())
        return 0;
    if (parent)
        *parent = std::atoi(all.c_str() + close + 4);
    return all[close + 2];
}

bool alive(pid_t pid, pid_t *parent)
{
    char state = stateof(pid, parent);
    return state != 0 && state != 'Z' && state != 'X';
}

bool under(pid_t pid, pid_t ancestor)
{
    for (pid_t up = pid, parent = 0; up > 1 && alive(up, &parent); up = parent)
        if (up == ancestor)
            return true;
    return false;
}

// When a process started, in clock ticks since boot (field 22 of
// /proc/PID/stat), or -1 when it is gone.
static long long startedat(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(f, all);
    auto close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; i++)
        if (i == 22)
            return std::stoll(field);
    return -1;
}

// Two checks that must agree, so that no one wrong comparison can reach
// the rest of the machine: below the caller by the parents /proc gives,
// and started no earlier than it.
bool isdescendant(pid_t pid)
{
    return pid != getpid() && under(pid, getpid()) &&
           startedat(pid) >= startedat(getpid());
}

std::vector<pid_t> descendants()
{
    std::vector<pid_t> found;
    for (pid_t pid : allprocesses())
        if (isdescendant(pid))
            found.push_back(pid);
    return found;
}

bool stopped(pid_t pid)
{
    char state = stateof(pid);
    return state == 'T' || state == 't';
}

bool runnable(pid_t pid)
{
    return stateof(pid) == 'R';
}

std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    for (pid_t pid : allprocesses())
        if (pid_t parent = 0; alive(pid, &parent) && parent == getpid())
            found.push_back(pid);
    return found;
}

std::vector<pid_t> childrenof(pid_t pid)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto &task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;)
            found.push_back(child);
    }
    return found;
}

// By the kernel function it waits in, not by system call number: the
// numbers differ between machines (i386's clock_nanosleep is 267) and
// under qemu-user the host's show. A sleep that was stopped and continued
// is resumed by restart_syscall, in a kernel function that names no sleep
// (do_syscall_64 on x86-64); it is known by the arguments, stack and
// instruction pointers of the sleep it resumes, which /proc/PID/syscall
// gives after the call's number.
bool insleep(pid_t pid)
{
    static std::map<pid_t, std::string> pauses;  // each process's last pause seen
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream wchan(dir + "/wchan");
    std::string where;
    wchan >> where;
    std::ifstream syscall(dir + "/syscall");
    std::string number, call;
    syscall >> number;
    std::getline(syscall, call);
    if (where.find("nanosleep") != std::string::npos) {
        pauses[pid] = call;
        return true;
    }
    auto seen = pauses.find(pid);
    return seen != pauses.end() && !call.empty() && call == seen->second &&
           stateof(pid) == 'S';
}

bool idleinepoll(pid_t pid)
{
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    return where.find("epoll") != std::string::npos && stateof(pid) == 'S';
}

std::string commandof(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

long residentkb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// From /proc, as the kernel counts it for the whole process, in clock
// ticks: a preloaded library that fakes the clocks (the faketime of a
// reproducibility build) changes what clock_gettime says of CPU time too.
double cpums(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(f, all);
    auto close = all.rfind(')');
    if (close == std::string::npos)
        return 0;  // gone
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double oncpums(pid_t pid)
{
    double ns = 0;
    if (std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat"); f >> ns)
        return ns / 1e6;
    return cpums(pid);
}

std::string fdtarget(pid_t pid, int fd)
{
    std::error_code ec;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}
