#include "harness/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness/clock.h"
#include "harness/process.h"
#include "harness/procfs.h"
#include "harness/progress.h"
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

// Feeds n bytes to a parser, fromclient picking the direction, and
// returns how many it took: all of them, but that the client's stop once
// request number holdafter has passed whole (holdafter < 0: no hold).
static std::size_t feed(parser &p, const unsigned char *data, std::size_t n,
                        bool fromclient, relaycounts &c, bool &mapped, long holdafter)
{
    std::size_t taken = 0;
    while (taken < n) {
        if (fromclient && c.requests == holdafter && p.skip == 0 && p.have == 0)
            break;
        if (p.skip > 0) {
            std::size_t k = std::min(p.skip, n - taken);
            p.skip -= k;
            taken += k;
            continue;
        }
        p.head[p.have++] = data[taken++];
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
    return taken;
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

// The relay's own process: what it knows of its one program connection.
struct relaystate {
    int client = -1, upstream = -1;
    bool cut = false, mapped = false;
    bool sent = false;    // the program has sent since the last replies came
    long holdafter = -1;  // requests to pass before holding the rest; -1: none
    parser up, down;
    relaycounts c;
    unsigned char held[65536];  // the program's bytes past the hold
    std::size_t nheld = 0;
};

static bool holding(const relaystate &s)
{
    return s.holdafter >= 0 && s.c.requests == s.holdafter && s.up.skip == 0 &&
           s.up.have == 0;
}

// The program's bytes: counted, and passed on up to the hold; the rest is
// kept until the hold is released.
static void fromprogram(relaystate &s, const unsigned char *data, std::size_t n)
{
    std::size_t k = feed(s.up, data, n, true, s.c, s.mapped, s.holdafter);
    // The server answers in the program's byte order, learnt from its set-up.
    s.down.bigendian = s.up.bigendian;
    writeall(s.upstream, data, k);
    std::memcpy(s.held, data + k, n - k);
    s.nheld = n - k;
    s.c.holding = holding(s);
}

// One read of what the program has written, never waiting for more:
// false at its end, or when nothing is there (again).
static bool readprogram(relaystate &s, bool &again)
{
    unsigned char buf[sizeof s.held];
    ssize_t n = recv(s.client, buf, sizeof buf, MSG_DONTWAIT);
    again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (n <= 0)
        return false;
    s.c.bytes += n;
    s.c.writes++;
    s.sent = true;
    fromprogram(s, buf, static_cast<std::size_t>(n));
    return true;
}

static void fromserver(relaystate &s)
{
    unsigned char buf[65536];
    ssize_t n = read(s.upstream, buf, sizeof buf);
    if (n <= 0) {
        close(s.client);
        close(s.upstream);
        s.client = s.upstream = -1;
        s.cut = false;
        return;
    }
    long replies = s.c.replies;
    feed(s.down, buf, static_cast<std::size_t>(n), false, s.c, s.mapped, -1);
    if (s.c.replies > replies && s.sent) {
        s.c.roundtrips++;
        if (!s.mapped)
            s.c.roundtripsbeforemap++;
        s.sent = false;
    }
    writeall(s.client, buf, static_cast<std::size_t>(n));
}

// Everything the program has written so far, taken in before counting or
// holding, so that a stopped program's counts are whole.
static void drainprogram(relaystate &s)
{
    bool again = false;
    while (s.client >= 0 && !s.cut && !holding(s) && readprogram(s, again)) {
    }
}

// 'q' asks for the counts, 'c' cuts, 'h' and four bytes of K holds the
// program's requests past the next K, 'r' releases them; 'q' and 'h'
// answer with the counts.
static bool command(relaystate &s, int control, int report)
{
    char cmd;
    if (read(control, &cmd, 1) != 1)
        return false;
    if (cmd == 'c' && s.client >= 0) {
        shutdown(s.client, SHUT_RD);
        s.cut = true;
    }
    if (cmd == 'h') {
        std::int32_t k;
        if (read(control, &k, sizeof k) != sizeof k)
            return false;
        drainprogram(s);
        s.holdafter = s.c.requests + k;
        s.c.holding = holding(s);
    }
    if (cmd == 'r') {
        s.holdafter = -1;
        s.c.holding = false;
        std::size_t n = s.nheld;
        unsigned char rest[sizeof s.held];
        std::memcpy(rest, s.held, n);
        fromprogram(s, rest, n);
    }
    if (cmd == 'q')
        drainprogram(s);
    if (cmd == 'q' || cmd == 'h')
        return writeall(report, reinterpret_cast<unsigned char *>(&s.c), sizeof s.c);
    return true;
}

[[noreturn]] static void relayloop(int listener, const std::string &server, int control,
                                   int report)
{
    static relaystate s;
    for (;;) {
        // A held program is not read, nor its end seen, until released.
        int program = s.c.holding ? -1 : s.client;
        pollfd fds[4] = {{control, POLLIN, 0},
                         {listener, static_cast<short>(s.client < 0 ? POLLIN : 0), 0},
                         {program, static_cast<short>(s.cut ? 0 : POLLIN), 0},
                         {s.upstream, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0)
            continue;
        if (fds[0].revents && !command(s, control, report))
            _exit(0);
        if (fds[1].revents & POLLIN) {
            s.client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            s.upstream = connectto(server);
            // One program a relay: its parsers, counts and hold are that
            // connection's, and would misframe a second one's, which is
            // refused, as nothing listens any more.
            close(listener);
            listener = -1;
        }
        // A command just answered may have taken all there was, or
        // reached the hold.
        bool again = false;
        if (program >= 0 && !s.c.holding && (fds[2].revents & (POLLIN | POLLHUP)) &&
            !readprogram(s, again) && !again) {
            shutdown(s.upstream, SHUT_WR);
            s.cut = true;
        }
        if (s.upstream >= 0 && (fds[3].revents & (POLLIN | POLLHUP)))
            fromserver(s);
    }
}

// What a relay's start has made so far, each undone by release: the
// lock placed, the socket bound, the descriptors open.
struct relayparts {
    std::string lock, socket;  // paths, "" until made
    int listener = -1, abstract = -1;
    int control[2] = {-1, -1}, report[2] = {-1, -1};
};

static xrelay release(relayparts &m)
{
    for (int fd :
         {m.listener, m.abstract, m.control[0], m.control[1], m.report[0], m.report[1]})
        if (fd >= 0)
            close(fd);
    for (const std::string &path : {m.socket, m.lock})
        if (!path.empty())
            unlink(path.c_str());
    m = relayparts{};
    return {};
}

static bool listenon(relayparts &m, int number)
{
    m.socket = socketpath(number);
    m.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m.socket.c_str());
    if (bind(m.listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(m.listener, 4) == 0)
        return true;
    m.socket.clear();  // another's, or none made
    return false;
}

// Claims a display number the way an X server does, with its lock file,
// which names this process: the relay lives exactly as long (forkchild).
xrelay startrelay(const std::string &server)
{
    std::string serverpath = socketpath(std::stoi(server.substr(1)));
    for (int attempt = 0; attempt < 100; attempt++) {
        int number = 100 + (getpid() * 11 + attempt * 17 + 5) % 900;
        relayparts m;
        int placed = placelock(number);
        if (placed < 0)
            return {};
        if (placed == 0)
            continue;
        m.lock = lockpath(number);
        if (!listenon(m, number) || (m.abstract = holdabstract(number)) < 0) {
            release(m);
            continue;
        }
        if (pipe2(m.control, O_CLOEXEC) != 0 || pipe2(m.report, O_CLOEXEC) != 0)
            return release(m);
        xrelay r;
        r.pid = forkchild();
        if (r.pid < 0)
            return release(m);
        if (r.pid == 0) {
            close(m.control[1]);
            close(m.report[0]);
            signal(SIGPIPE, SIG_IGN);  // a peer gone is seen as a failed write
            relayloop(m.listener, serverpath, m.control[0], m.report[1]);
        }
        close(m.listener);
        close(m.abstract);  // the relay's own holds the name
        close(m.control[0]);
        close(m.report[1]);
        r.name = ":" + std::to_string(number);
        r.lock = identityof(m.lock);
        r.socket = identityof(m.socket);
        r.control = m.control[1];
        r.report = m.report[0];
        return r;
    }
    return {};
}

// A command to the relay. One that has died has closed its end of the
// pipe: the write fails, and the SIGPIPE it raises, held off in this
// thread for the while, is taken, so that the caller sees a failure and
// is not ended by it.
static bool tell(const xrelay &r, const void *cmd, std::size_t n)
{
    if (r.control < 0)
        return false;
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t k = write(r.control, cmd, n);
    if (k < 0 && errno == EPIPE) {
        timespec none{};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return k == static_cast<ssize_t>(n);
}

// A command, and the counts it answers with. A relay that does not
// answer whole is closed off, so that what is left of an answer in the
// pipe is never read as the next one.
static bool ask(xrelay &r, const void *cmd, std::size_t n, relaycounts &c)
{
    c = relaycounts{};
    auto *p = reinterpret_cast<unsigned char *>(&c);
    std::size_t got = 0;
    namedwait named("the relay's counts, on its way");
    bool asked = r.control >= 0;
    bool whole = tell(r, cmd, n);
    // For as long as the relay is on its way to the answer.
    for (progresswatch w = watchprogress(r.pid); whole && got < sizeof c;) {
        pollfd pfd{r.report, POLLIN, 0};
        int ready = poll(&pfd, 1, 100);
        if ((ready < 0 && errno == EINTR) || (ready == 0 && !astray(w)))
            continue;
        ssize_t k = ready > 0 ? read(r.report, p + got, sizeof c - got) : 0;
        whole = k > 0;
        got += whole ? static_cast<std::size_t>(k) : 0;
    }
    if (!whole && asked)
        std::fprintf(stderr, "the relay on %s (process %d) did not answer whole%s\n",
                     r.name.c_str(), r.pid, alive(r.pid) ? "" : ": it has ended");
    if (!whole) {
        for (int *fd : {&r.control, &r.report})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        c = relaycounts{};
    }
    return whole;
}

bool relaycount(xrelay &r, relaycounts &c)
{
    return ask(r, "q", 1, c);
}

bool relayhold(xrelay &r, int k, relaycounts &c)
{
    unsigned char cmd[1 + sizeof(std::int32_t)] = {'h'};
    std::int32_t n = k;
    std::memcpy(cmd + 1, &n, sizeof n);
    return ask(r, cmd, sizeof cmd, c);
}

void relayrelease(xrelay &r)
{
    char cmd = 'r';
    if (!tell(r, &cmd, 1))
        std::perror("relayrelease");
}

void relaycut(xrelay &r)
{
    char cmd = 'c';
    if (!tell(r, &cmd, 1))
        std::perror("relaycut");
}

void stoprelay(xrelay &r)
{
    if (r.pid > 0) {
        endchild(r.pid, SIGTERM, 5000);
        // Where they are still its own: a relay that died before may
        // have left its number to another since.
        int number = std::stoi(r.name.substr(1));
        removeifsame(socketpath(number), r.socket);
        removeifsame(lockpath(number), r.lock);
    }
    for (int *fd : {&r.control, &r.report})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    r.pid = -1;
}
