#include "harness/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness/clock.h"
#include "harness/process.h"
#include "harness/watchdog.h"
#include "harness/xserver.h"

static bool writeall(int fd, const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The X protocol in either direction is a run of messages whose lengths
// are in their headers; a parser is fed bytes as they come and counts
// whole messages.
struct parser {
    bool bigendian = false;
    bool setupdone = false;
    unsigned char head[32];
    std::size_t have = 0;  // bytes of head collected
    std::size_t skip = 0;  // bytes of the current message still to pass
};

static std::uint32_t field(const parser &p, std::size_t at, int size)
{
    std::uint32_t v = 0;
    for (int i = 0; i < size; i++) {
        int shift = p.bigendian ? 8 * (size - 1 - i) : 8 * i;
        v |= static_cast<std::uint32_t>(p.head[at + static_cast<std::size_t>(i)])
             << shift;
    }
    return v;
}

static std::size_t pad4(std::size_t n)
{
    return (n + 3) & ~static_cast<std::size_t>(3);
}

static constexpr int mapwindow = 8;
static constexpr int changeproperty = 18;

// Client to server: a set-up block, then requests of 4 * length bytes
// (length 0: BIG-REQUESTS, the length follows in 32 bits).
static std::size_t requestsize(parser &p, bool &isrequest, int &opcode)
{
    isrequest = false;
    if (!p.setupdone) {
        if (p.have < 12)
            return 0;
        p.bigendian = p.head[0] == 'B';
        p.setupdone = true;
        return 12 + pad4(field(p, 6, 2)) + pad4(field(p, 8, 2));
    }
    if (p.have < 4)
        return 0;
    std::uint32_t length = field(p, 2, 2);
    std::size_t big = 0;  // where BIG-REQUESTS puts its length, the rest moves on
    if (length == 0) {
        if (p.have < 8)
            return 0;
        length = field(p, 4, 4);
        big = 4;
    }
    // A map or property change is logged with its window and atom.
    std::size_t need = p.head[0] == mapwindow ? 8 : p.head[0] == changeproperty ? 12 : 4;
    if (p.have < need + big)
        return 0;
    isrequest = true;
    opcode = p.head[0];
    return 4u * length;
}

static void logrequest(const parser &p, int opcode, relaycounts &c)
{
    if ((opcode != mapwindow && opcode != changeproperty) ||
        c.nwindowrequests >= maxwindowrequests)
        return;
    std::size_t big = field(p, 2, 2) == 0 ? 4 : 0;
    windowrequest &r = c.windowrequests[c.nwindowrequests++];
    r.opcode = opcode;
    r.window = field(p, 4 + big, 4);
    r.atom = opcode == changeproperty ? field(p, 8 + big, 4) : 0;
}

// Server to client: the set-up reply, then replies (type 1) and generic
// events (35) of 32 + 4 * length bytes, errors and other events of 32.
static std::size_t messagesize(parser &p, bool &isreply)
{
    isreply = false;
    if (!p.setupdone) {
        if (p.have < 8)
            return 0;
        p.setupdone = true;
        return 8 + 4u * field(p, 6, 2);
    }
    if (p.have < 8)
        return 0;
    int type = p.head[0] & 0x7f;
    isreply = type == 1;
    if (type == 1 || type == 35)
        return 32 + 4u * field(p, 4, 4);
    return 32;
}

// Feeds n bytes to a parser; fromclient picks the direction.
static void feed(parser &p, const unsigned char *data, std::size_t n, bool fromclient,
                 relaycounts &c, bool &mapped)
{
    while (n > 0) {
        if (p.skip > 0) {
            std::size_t k = std::min(p.skip, n);
            p.skip -= k;
            data += k;
            n -= k;
            continue;
        }
        p.head[p.have++] = *data++;
        n--;
        std::size_t size = 0;
        bool counted = false;
        int opcode = -1;
        if (fromclient)
            size = requestsize(p, counted, opcode);
        else
            size = messagesize(p, counted);
        if (size == 0 && p.have < sizeof p.head)
            continue;
        if (counted && fromclient) {
            c.requests++;
            logrequest(p, opcode, c);
            if (opcode == mapwindow)
                mapped = true;
        }
        if (counted && !fromclient) {
            c.replies++;
            if (!mapped)
                c.repliesbeforemap++;
        }
        p.skip = size > p.have ? size - p.have : 0;
        p.have = 0;
    }
}

static int connectto(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The relay's own process: one program connection, forwarded to the
// server; commands on control: 'q' asks for the counts, 'c' cuts.
[[noreturn]] static void relayloop(int listener, const std::string &server, int control,
                                   int report)
{
    int client = -1, upstream = -1;
    bool cut = false, mapped = false;
    bool sent = false;  // the program has sent since the last replies came
    parser up, down;
    relaycounts c;
    unsigned char buf[65536];
    for (;;) {
        pollfd fds[4] = {{control, POLLIN, 0},
                         {listener, static_cast<short>(client < 0 ? POLLIN : 0), 0},
                         {client, static_cast<short>(cut ? 0 : POLLIN), 0},
                         {upstream, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0)
            continue;
        if (fds[0].revents) {
            char cmd;
            if (read(control, &cmd, 1) != 1)
                _exit(0);
            if (cmd == 'c' && client >= 0) {
                shutdown(client, SHUT_RD);
                cut = true;
            }
            if (cmd == 'q' &&
                !writeall(report, reinterpret_cast<unsigned char *>(&c), sizeof c))
                _exit(0);
        }
        if (fds[1].revents & POLLIN) {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            upstream = connectto(server);
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) {
                shutdown(upstream, SHUT_WR);
                cut = true;
            } else {
                c.bytes += n;
                c.writes++;
                sent = true;
                feed(up, buf, static_cast<std::size_t>(n), true, c, mapped);
                writeall(upstream, buf, static_cast<std::size_t>(n));
            }
        }
        if (upstream >= 0 && (fds[3].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(upstream, buf, sizeof buf);
            if (n <= 0) {
                close(client);
                close(upstream);
                client = upstream = -1;
                cut = false;
            } else {
                long replies = c.replies;
                feed(down, buf, static_cast<std::size_t>(n), false, c, mapped);
                if (c.replies > replies && sent) {
                    c.roundtrips++;
                    if (!mapped)
                        c.roundtripsbeforemap++;
                    sent = false;
                }
                writeall(client, buf, static_cast<std::size_t>(n));
            }
        }
    }
}

// Claims a display number the way an X server does, with its lock file.
xrelay startrelay(const std::string &server)
{
    std::string serverpath = socketpath(std::stoi(server.substr(1)));
    for (int attempt = 0; attempt < 100; attempt++) {
        int number = 100 + (getpid() * 11 + attempt * 17 + 5) % 900;
        // As an X server makes it: whole in a file of its own first, then
        // linked into place, since a server takes an empty lock, or one
        // whose process is gone, for stale and would take the number. The
        // relay lives exactly as long as this process (forkchild).
        char made[] = "/tmp/.vorbel-relay-lock-XXXXXX";
        int lock = mkostemp(made, O_CLOEXEC);
        if (lock < 0)
            return {};
        if (fchmod(lock, 0644) != 0) {
            close(lock);
            unlink(made);
            return {};
        }
        char pid[16];
        int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
        bool written = write(lock, pid, static_cast<std::size_t>(n)) == n;
        close(lock);
        bool placed = written && link(made, lockpath(number).c_str()) == 0;
        unlink(made);
        if (!written)
            return {};
        if (!placed)
            continue;
        std::string path = socketpath(number);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0) {
            close(listener);
            unlink(lockpath(number).c_str());
            continue;
        }
        int control[2], report[2];
        bool piped = pipe2(control, O_CLOEXEC) == 0;
        if (!piped || pipe2(report, O_CLOEXEC) != 0) {
            if (piped) {
                close(control[0]);
                close(control[1]);
            }
            close(listener);
            unlink(path.c_str());
            unlink(lockpath(number).c_str());
            return {};
        }
        xrelay r;
        r.pid = forkchild();
        if (r.pid < 0) {
            for (int fd : {control[0], control[1], report[0], report[1], listener})
                close(fd);
            unlink(path.c_str());
            unlink(lockpath(number).c_str());
            return {};
        }
        if (r.pid == 0) {
            close(control[1]);
            close(report[0]);
            signal(SIGPIPE, SIG_IGN);  // a peer gone is seen as a failed write
            relayloop(listener, serverpath, control[0], report[1]);
        }
        close(listener);
        close(control[0]);
        close(report[1]);
        r.name = ":" + std::to_string(number);
        r.control = control[1];
        r.report = report[0];
        return r;
    }
    return {};
}

relaycounts relaycount(xrelay &r)
{
    relaycounts c;
    char cmd = 'q';
    if (write(r.control, &cmd, 1) != 1)
        return c;
    auto *p = reinterpret_cast<unsigned char *>(&c);
    std::size_t got = 0;
    waitingfor("the relay's counts");
    for (long long end = nowms() + hangms; got < sizeof c;) {
        pollfd pfd{r.report, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::max(end - nowms(), 0ll))) <= 0)
            return relaycounts{};
        ssize_t n = read(r.report, p + got, sizeof c - got);
        if (n <= 0)
            return relaycounts{};
        got += static_cast<std::size_t>(n);
    }
    return c;
}

void relaycut(xrelay &r)
{
    char cmd = 'c';
    if (write(r.control, &cmd, 1) != 1)
        std::perror("relaycut");
}

void stoprelay(xrelay &r)
{
    if (r.pid > 0) {
        endchild(r.pid, SIGTERM, 5000);
        int number = std::stoi(r.name.substr(1));
        unlink(socketpath(number).c_str());
        unlink(lockpath(number).c_str());
    }
    for (int *fd : {&r.control, &r.report})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    r.pid = -1;
}
