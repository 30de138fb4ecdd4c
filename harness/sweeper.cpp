#include "harness/sweeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "harness/clock.h"
#include "harness/pidref.h"
#include "harness/process.h"

// One message on the line: a pidfd, or none (the harness lets go).
// -1 at the line's end, when the harness and every copy of its end are
// gone.
static int receive(int line, int &fd)
{
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(line, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    fd = -1;
    if (n <= 0)
        return -1;
    if (cmsghdr *c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return 1;
}

static void send(int line, int fd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (sendmsg(line, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The file an O_PATH descriptor holds, unlinked where its path still
// names that file: not one another server has made there since, nor one
// removed already. A pidfd has no path. Only a lock or a socket is
// removed, never a device (its own /dev/null, were it ever to hold it).
static void removeifstill(int fd)
{
    char path[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return;
    path[n] = '\0';
    struct stat held = {}, now = {};
    if (fstat(fd, &held) == 0 && (S_ISREG(held.st_mode) || S_ISSOCK(held.st_mode)) &&
        lstat(path, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
        unlink(path);
}

// In a group of its own, so that a signal to the harness's group (a
// timeout's kill) leaves it to do its work, and deaf to the signals that
// end a session (a leg's end), which end its servers: it ends once they
// have. It holds nothing of the harness's but its line: a pipe's reader
// waits on no copy here.
[[noreturn]] static void sweep(int line, const std::string &dir)
{
    setpgid(0, 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        std::signal(sig, SIG_IGN);
    int none = open("/dev/null", O_RDWR);
    for (int standard = 0; standard < 3; standard++)
        dup2(none, standard);
    if (line > 3)
        close_range(3, static_cast<unsigned>(line) - 1, 0);
    close_range(static_cast<unsigned>(line) + 1, ~0u, 0);
    std::vector<int> held;
    for (int fd; receive(line, fd) > 0 && fd >= 0;)
        held.push_back(fd);
    // A file held by an O_PATH descriptor is no process to wait for: its
    // poll ends at once.
    for (int fd : held) {
        pollfd end{fd, POLLIN, 0};
        while (poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
    }
    for (int fd : held)
        removeifstill(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    _exit(0);
}

sweeper startsweeper(const std::string &dir)
{
    sweeper s;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return s;
    s.pid = forkchild(0);  // no death signal: it outlives the harness
    if (s.pid == 0)
        sweep(ends[1], dir);
    close(ends[1]);
    if (s.pid < 0)
        close(ends[0]);
    else
        s.line = ends[0];
    return s;
}

void sweepafter(const sweeper &s, pid_t pid)
{
    int fd = s.line >= 0 ? openpidfd(pid) : -1;
    if (fd < 0)
        return;
    send(s.line, fd);
    close(fd);
}

void sweepfile(const sweeper &s, const std::string &path)
{
    int fd = s.line >= 0 ? open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    send(s.line, fd);
    close(fd);
}

void endsweeper(sweeper &s)
{
    if (s.line >= 0) {
        send(s.line, -1);
        close(s.line);
        s.line = -1;
    }
    if (s.pid < 0)
        return;
    running r{s.pid, -1, -1, {}};
    if (waitexit(r, onitsway) == -1)
        endchild(s.pid, SIGKILL, 0);
    s.pid = -1;
}
