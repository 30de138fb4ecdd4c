// The relay between the program and its X server, which the window and
// fault tests and the figures stand on: its display is its own, a start
// that fails leaves nothing behind, and its counts, its lock and its
// pipes are what they say.
#include "tests/xfixture.h"

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "harness/progress.h"
#include "harness/relay.h"

class relay_test : public xprogram {};

// A client's connection to the relay's display, written to by hand.
static int connectto(const xrelay &relay)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s",
                  socketpath(std::stoi(relay.name.substr(1))).c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The caller's open descriptors, less the one its own listing of
// /proc/self/fd used, which a descriptor opened next may take.
static std::set<int> openfds()
{
    std::vector<int> listed;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec))
        listed.push_back(std::stoi(e.path().filename().string()));
    std::set<int> open;
    for (int fd : listed)
        if (std::string target = fdtarget(getpid(), fd);
            !target.empty() && target.rfind("/proc/", 0) != 0)
            open.insert(fd);
    return open;
}

// Failures of the system calls the relay's start makes, injected: the
// call numbered failat from here on fails, as the system would say no.
static int failfchmodat = 0, failpipe2at = 0, failforkat = 0, failbindat = 0;  // 0: none
static std::string refused;                 // where the failed bind was to bind
static std::string fchmodded;               // what the failed fchmod was given
static std::vector<std::string> listening;  // X sockets bound when pipe2 failed

static bool failnow(int &at)
{
    if (at == 0)
        return false;
    return --at == 0;
}

extern "C" int fchmod(int fd, mode_t mode)
{
    if (failnow(failfchmodat)) {
        fchmodded = fdtarget(getpid(), fd);
        errno = EPERM;
        return -1;
    }
    using real = int (*)(int, mode_t);
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "fchmod"))(fd, mode);
}

// Where the relay's listener is bound, as it is when a call after its
// bind fails.
static void notelistener()
{
    for (int fd = 0; fd < 1024; fd++) {
        sockaddr_un a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 &&
            a.sun_family == AF_UNIX &&
            std::strncmp(a.sun_path, "/tmp/.X11-unix/", 15) == 0)
            listening.push_back(a.sun_path);
    }
}

// As bind fails where another process's socket is already at the path.
extern "C" int bind(int fd, const sockaddr *a, socklen_t n)
{
    if (failnow(failbindat)) {
        refused = reinterpret_cast<const sockaddr_un *>(a)->sun_path;
        errno = EADDRINUSE;
        return -1;
    }
    using real = int (*)(int, const sockaddr *, socklen_t);
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "bind"))(fd, a, n);
}

extern "C" pid_t fork()
{
    if (failnow(failforkat)) {
        notelistener();
        errno = EAGAIN;
        return -1;
    }
    using real = pid_t (*)();
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "fork"))();
}

extern "C" int pipe2(int fds[2], int flags)
{
    if (failnow(failpipe2at)) {
        notelistener();
        errno = EMFILE;
        return -1;
    }
    using real = int (*)(int *, int);
    return reinterpret_cast<real>(dlsym(RTLD_NEXT, "pipe2"))(fds, flags);
}

// An X server takes an empty lock file, or one whose process is gone, for
// stale: started on the relay's number, it must find it taken, and say so.
TEST_F(relay_test, a_server_cannot_take_the_relays_display)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    std::string lock = "/tmp/.X" + relay.name.substr(1) + "-lock";
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t xvfb = forkchild();
    if (xvfb == 0) {
        quietchild();
        dup2(err[1], 2);
        execargv({"Xvfb", relay.name, "-nolisten", "tcp"});
    }
    close(err[1]);
    std::string said = readall(err[0], onitsway, xvfb);
    close(err[0]);
    running other{xvfb, -1, -1, {}};
    int status = waitexit(other, onitsway);
    if (status == -1)
        endchild(xvfb, SIGTERM, 5000);
    EXPECT_NE(status, -1) << "Xvfb took the relay's display " << relay.name;
    EXPECT_NE(said.find("Server is already active for display " + relay.name.substr(1)),
              std::string::npos)
        << "Xvfb ended for another reason: " << said;
    struct stat st = {};
    EXPECT_EQ(stat(lock.c_str(), &st), 0) << "the relay's lock is gone";
    stoprelay(relay);
}

// A relay whose start fails where the system says no leaves nothing: no
// descriptor, no lock file of its own, made or placed, and no socket.
TEST_F(relay_test, a_relay_that_cannot_start_leaves_nothing)
{
    struct failure {
        const char *name;
        int *at;
        int call;
    } failures[] = {
        {"fchmod", &failfchmodat, 1},
        {"the first pipe2", &failpipe2at, 1},
        {"the second pipe2", &failpipe2at, 2},
        {"fork", &failforkat, 1},
    };
    std::string ownpid = std::to_string(getpid());
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        std::set<int> fdsbefore = openfds();
        std::error_code ec;
        fchmodded.clear();
        listening.clear();
        *f.at = f.call;
        xrelay relay = startrelay(server.name);
        EXPECT_EQ(*f.at, 0) << "the failure was never reached";
        *f.at = 0;
        EXPECT_TRUE(relay.name.empty()) << "a relay started all the same";
        if (!relay.name.empty()) {
            stoprelay(relay);
            continue;
        }
        for (int fd : openfds())
            if (!fdsbefore.count(fd))
                ADD_FAILURE() << "descriptor " << fd << " left open on "
                              << fdtarget(getpid(), fd);
        if (!fchmodded.empty()) {
            EXPECT_FALSE(std::filesystem::exists(fchmodded))
                << "the lock's scratch file " << fchmodded << " is left";
        }
        for (auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind(".X", 0) != 0 || name.find("-lock") == std::string::npos)
                continue;
            std::ifstream in(e.path());
            std::string holder;
            if (in >> holder && holder == ownpid)
                ADD_FAILURE() << e.path() << " is left, holding this process's pid";
        }
        if (f.at != &failfchmodat) {
            EXPECT_FALSE(listening.empty())
                << "no listener was open when " << f.name << " failed";
        }
        for (const std::string &path : listening) {
            EXPECT_FALSE(std::filesystem::exists(path))
                << "the relay's socket " << path << " is left";
        }
    }
}

// The relay's counts, of a client whose traffic is known: beyond what its
// connection's start sent, a property change whose data are all
// MapWindow's opcode and one whose data are all a reply's type, N round
// trips whose replies carry the latter before its first map and M after,
// then the map, and an XSync at the end. Each round trip is one write of
// the client's, as Xlib flushes before it waits.
TEST_F(relay_test, the_relay_counts_a_clients_known_traffic)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    Display *c = XOpenDisplay(relay.name.c_str());
    ASSERT_NE(c, nullptr) << "no connection through the relay";
    XSync(c, False);
    relaycounts base, got;
    EXPECT_TRUE(relaycount(relay, base)) << "the relay gave no counts";
    constexpr int before = 3, after = 2;
    Window w = XCreateSimpleWindow(c, DefaultRootWindow(c), 0, 0, 10, 10, 0, 0, 0);
    unsigned char maps[64], replies[64];
    std::memset(maps, 8, sizeof maps);        // MapWindow's opcode, in a request's body
    std::memset(replies, 1, sizeof replies);  // a reply's type, in a reply's data
    XChangeProperty(c, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, maps, sizeof maps);
    XChangeProperty(c, w, XA_WM_ICON_NAME, XA_STRING, 8, PropModeReplace, replies,
                    sizeof replies);
    auto readback = [&] {
        Atom type;
        int format;
        unsigned long n, left;
        unsigned char *data = nullptr;
        XGetWindowProperty(c, w, XA_WM_ICON_NAME, 0, 64, False, XA_STRING, &type, &format,
                           &n, &left, &data);
        EXPECT_EQ(n, sizeof replies) << "the reply carried no data";
        if (data)
            XFree(data);
    };
    for (int i = 0; i < before; i++)
        readback();
    XMapWindow(c, w);
    for (int i = 0; i < after; i++)
        readback();
    XSync(c, False);
    EXPECT_TRUE(relaycount(relay, got)) << "the relay gave no counts";
    XCloseDisplay(c);
    stoprelay(relay);

    EXPECT_EQ(got.replies - base.replies, before + after + 1);
    EXPECT_EQ(got.repliesbeforemap - base.repliesbeforemap, before);
    EXPECT_EQ(got.roundtrips - base.roundtrips, before + after + 1);
    EXPECT_EQ(got.roundtripsbeforemap - base.roundtripsbeforemap, before);
    EXPECT_EQ(got.writes - base.writes, before + after + 1);
    // CreateWindow, the two changes, the reads, MapWindow, GetInputFocus.
    EXPECT_EQ(got.requests - base.requests, before + after + 5);
    // Their bytes: 40 (with a background and a border), 24 and 64 of data
    // each, 24 each, 8 and 4.
    EXPECT_EQ(got.bytes - base.bytes, 40 + 2 * (24 + 64) + (before + after) * 24 + 8 + 4);
    ASSERT_EQ(got.nwindowrequests - base.nwindowrequests, 3)
        << "a request's body was taken for requests";
    const windowrequest *logged = got.windowrequests + base.nwindowrequests;
    const windowrequest want[3] = {{18, static_cast<std::uint32_t>(w), XA_WM_NAME},
                                   {18, static_cast<std::uint32_t>(w), XA_WM_ICON_NAME},
                                   {8, static_cast<std::uint32_t>(w), 0}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("logged request " + std::to_string(i));
        EXPECT_EQ(logged[i].opcode, want[i].opcode);
        EXPECT_EQ(logged[i].window, want[i].window);
        EXPECT_EQ(logged[i].atom, want[i].atom);
    }
}

// A client of the other byte order (MSB first), which Xlib never is:
// its set-up, one MapWindow and one GetInputFocus written by hand, the
// map logged exactly; the server's answers, in that order too, are read
// as the error and the reply they are.
TEST_F(relay_test, the_relay_reads_a_big_endian_clients_requests)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    int fd = connectto(relay);
    ASSERT_GE(fd, 0) << "no connection to the relay";
    // Exactly n bytes from the server, or what came while the relay was on
    // its way.
    auto take = [&](std::size_t n) {
        std::string got;
        for (progresswatch w = watchprogress(relay.pid); got.size() < n && !astray(w);) {
            pollfd pfd{fd, POLLIN, 0};
            char buf[4096];
            if (poll(&pfd, 1, 100) > 0) {
                ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
                if (k <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(k));
            }
        }
        return got;
    };
    // 'B', protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(write(fd, setup, sizeof setup), 12);
    std::string head = take(8);
    ASSERT_EQ(head.size(), 8u) << "no answer to the set-up";
    ASSERT_EQ(head[0], 1) << "the server refused the set-up";
    std::size_t rest = 4u * ((std::size_t{static_cast<unsigned char>(head[6])} << 8) |
                             static_cast<unsigned char>(head[7]));
    ASSERT_EQ(take(rest).size(), rest);
    // MapWindow of a window that is not there: opcode 8, length 2, the id.
    const std::uint32_t id = 0x0a1b2c3d;
    const unsigned char map[8] = {8, 0, 0, 2, 0x0a, 0x1b, 0x2c, 0x3d};
    ASSERT_EQ(write(fd, map, sizeof map), 8);
    std::string error = take(32);
    ASSERT_EQ(error.size(), 32u) << "no answer to the map";
    EXPECT_EQ(error[0], 0) << "the answer is no error";
    // GetInputFocus: opcode 43, length 1; its reply has no data beyond 32.
    const unsigned char focus[4] = {43, 0, 0, 1};
    ASSERT_EQ(write(fd, focus, sizeof focus), 4);
    std::string reply = take(32);
    ASSERT_EQ(reply.size(), 32u) << "no answer to GetInputFocus";
    EXPECT_EQ(reply[0], 1) << "the answer is no reply";
    relaycounts got;
    EXPECT_TRUE(relaycount(relay, got)) << "the relay gave no counts";
    close(fd);
    stoprelay(relay);
    EXPECT_EQ(got.requests, 2);
    EXPECT_EQ(got.replies, 1) << "the server's error and reply, counted as replies";
    EXPECT_EQ(got.roundtrips, 1);
    ASSERT_EQ(got.nwindowrequests, 1);
    EXPECT_EQ(got.windowrequests[0].opcode, 8);
    EXPECT_EQ(got.windowrequests[0].window, id);
}

// A hold passes exactly the requests it was asked to, whole, and holds
// the rest until released: five NoOperations of a client written by hand
// (no X library, which would wait on the server unbounded), held after two.
TEST_F(relay_test, a_hold_passes_k_requests_and_then_the_rest_when_released)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    int fd = connectto(relay);
    ASSERT_GE(fd, 0) << "no connection to the relay";
    relaycounts base, held, after;
    // 'B', protocol 11.0, no authorisation; then NoOperation: 127, length 1.
    const unsigned char setup[12] = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char noop[4] = {127, 0, 0, 1};
    EXPECT_EQ(write(fd, setup, sizeof setup), 12);
    for (progresswatch w = watchprogress(relay.pid); !astray(w);)
        if (!relaycount(relay, base) || base.bytes == 12)
            break;
    EXPECT_TRUE(relayhold(relay, 2, base)) << "the relay took no hold";
    EXPECT_FALSE(base.holding) << "held before any request came";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(write(fd, noop, sizeof noop), 4);
    for (progresswatch w = watchprogress(relay.pid); !held.holding && !astray(w);)
        if (!relaycount(relay, held))
            break;
    EXPECT_TRUE(held.holding);
    EXPECT_EQ(held.requests - base.requests, 2) << "requests passed before the hold";
    relayrelease(relay);
    for (progresswatch w = watchprogress(relay.pid); !astray(w);)
        if (!relaycount(relay, after) || after.requests - base.requests >= 5)
            break;
    EXPECT_FALSE(after.holding);
    EXPECT_EQ(after.requests - base.requests, 5) << "requests passed once released";
    close(fd);
    stoprelay(relay);
}

// A display whose socket is another's, though it has no lock (a server
// run with -nolock), is passed over: the relay's bind there fails, as
// injected, and it takes another number, leaving no lock of its own at the
// one it gave up. (A real socket of the test's own at such a path would be
// taken, and then removed, by another test's server meanwhile.)
TEST_F(relay_test, a_display_whose_socket_is_taken_is_passed_over)
{
    refused.clear();
    failbindat = 1;
    xrelay relay = startrelay(server.name);
    failbindat = 0;
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    ASSERT_FALSE(refused.empty()) << "the relay bound no socket";
    int number = std::stoi(refused.substr(refused.rfind('X') + 1));
    EXPECT_NE(relay.name, ":" + std::to_string(number))
        << "the relay took a display whose socket it could not bind";
    EXPECT_EQ(identityof(lockpath(number)).ino, 0u)
        << "its lock of :" << number << " is left";
    Display *c = XOpenDisplay(relay.name.c_str());
    EXPECT_NE(c, nullptr) << "no connection through the relay";
    if (c)
        XCloseDisplay(c);
    stoprelay(relay);
}

// A display whose abstract socket is another's, which the X library
// tries before the path, is passed over, as an X server of a root of its
// own on this machine's network would hold it: a client given the relay's
// display would reach that server instead. The relay's first number here
// is held so, as the relay draws it.
TEST_F(relay_test, a_display_whose_abstract_socket_is_taken_is_passed_over)
{
    int first = 100 + (getpid() * 11 + 5) % 900;
    std::string name = socketpath(first);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Where the bind fails, another has it already, which is the same.
    bind(held, reinterpret_cast<sockaddr *>(&a),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    listen(held, 1);
    xrelay relay = startrelay(server.name);
    close(held);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    EXPECT_NE(relay.name, ":" + std::to_string(first))
        << "the relay took a display whose abstract socket is another's";
    stoprelay(relay);
}

// A relay whose harness is gone ends by itself: its control pipe's other
// end closed, it has no one to answer.
TEST_F(relay_test, a_relay_ends_when_its_control_pipe_closes)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    close(relay.control);
    relay.control = -1;
    running r{relay.pid, -1, -1, {}};
    EXPECT_NE(waitexit(r, onitsway), -1) << "the relay outlived its control pipe";
    stoprelay(relay);  // its lock and socket, which the harness removes
}

// A relay that dies under a test is the test's failure, with a word of
// it, and not its end by SIGPIPE: asked, it answers nothing and is not
// asked again, both of its pipes closed, and what the test has open on
// its own descriptors is left as it was. Its lock and socket are removed.
// Alive, it answers without a word.
TEST_F(relay_test, a_dead_relay_is_a_failure_and_leaves_nothing)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    int number = std::stoi(relay.name.substr(1));
    fileidentity lock = identityof(lockpath(number));
    fileidentity socket = identityof(socketpath(number));
    ASSERT_NE(lock.ino, 0u);
    ASSERT_NE(socket.ino, 0u);
    std::string out = fdtarget(getpid(), 1);
    relaycounts got;
    bool answered = false;
    EXPECT_EQ(said([&] { answered = relaycount(relay, got); }), "");
    EXPECT_TRUE(answered) << "the relay gave no counts";
    ASSERT_EQ(kill(relay.pid, SIGKILL), 0);  // not reaped: the number is its own
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(relay.pid), &info, WEXITED | WNOWAIT), 0);
    // Writes to the dead relay, which leave SIGPIPE to the caller as it was.
    EXPECT_NE(said([&] { relaycut(relay); }).find("relaycut: "), std::string::npos);
    EXPECT_NE(said([&] { relayrelease(relay); }).find("relayrelease: "),
              std::string::npos);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "SIGPIPE left blocked";
    EXPECT_NE(
        said([&] { answered = relaycount(relay, got); }).find("did not answer whole"),
        std::string::npos);
    EXPECT_FALSE(answered) << "a dead relay answered";
    EXPECT_EQ(relay.control, -1);
    EXPECT_EQ(relay.report, -1);
    EXPECT_FALSE(relayhold(relay, 1, got)) << "a relay that failed was asked again";
    stoprelay(relay);
    EXPECT_EQ(fdtarget(getpid(), 1), out) << "the test's standard output was closed";
    EXPECT_FALSE(sameidentity(identityof(lockpath(number)), lock)) << "its lock was left";
    EXPECT_FALSE(sameidentity(identityof(socketpath(number)), socket))
        << "its socket was left";
}

// A relay serves one program: its parsers and counts are that
// connection's, so a second connection, once the first is taken, is
// refused, and not misframed. With its one connection and nothing to
// pass, it waits: a listener it has let go of must not wake it.
TEST_F(relay_test, a_second_connection_is_refused)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    int first = connectto(relay);
    ASSERT_GE(first, 0) << "no connection to the relay";
    // 'B', protocol 11.0, no authorisation: taken once the relay counts it.
    const unsigned char setup[12] = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(write(first, setup, sizeof setup), 12);
    relaycounts c;
    for (progresswatch w = watchprogress(relay.pid); c.bytes < 12 && !astray(w);)
        ASSERT_TRUE(relaycount(relay, c)) << "the relay gave no counts";
    ASSERT_EQ(c.bytes, 12) << "the relay took no connection";
    // A relay that spins runs on; one that waits is soon seen asleep.
    for (progresswatch w = watchprogress(relay.pid, 2000);
         runnable(relay.pid) && !astray(w);)
        poll(nullptr, 0, 1);
    EXPECT_FALSE(runnable(relay.pid))
        << "the relay spins with nothing to pass: " << cpums(relay.pid) << " ms of CPU";
    close(first);
    int second = connectto(relay);
    EXPECT_LT(second, 0) << "a second connection was taken";
    if (second >= 0)
        close(second);
    stoprelay(relay);
}

// A relay slow to answer, kept from its CPU for a while as a busy machine
// may keep it, is waited for, and its answer taken whole.
TEST_F(relay_test, a_slow_relay_is_waited_for)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    ASSERT_TRUE(stopandwait(relay.pid));
    std::thread later([&] {
        poll(nullptr, 0, 500);     // the time it is kept from its CPU
        kill(relay.pid, SIGCONT);  // not reaped: the number is its own
    });
    relaycounts c;
    EXPECT_TRUE(relaycount(relay, c)) << "a relay that answered late was given up";
    later.join();
    stoprelay(relay);
}

// The relay's lock, as an X server's: readable by every user, whose
// servers must find the display taken.
TEST_F(relay_test, the_relays_lock_is_readable_by_all)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    struct stat st = {};
    EXPECT_EQ(stat(lockpath(std::stoi(relay.name.substr(1))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    stoprelay(relay);
}

// The relay holds its own ends of its pipes, the control pipe's read end
// and the report pipe's write end, and nothing else of them; the harness
// holds the other two.
TEST_F(relay_test, the_relay_holds_only_its_ends_of_its_pipes)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    relaycounts c;  // its loop answers: the relay has closed what it closes
    ASSERT_TRUE(relaycount(relay, c)) << "the relay gave no counts";
    std::string control = fdtarget(getpid(), relay.control),
                report = fdtarget(getpid(), relay.report);
    auto ends = [](pid_t pid, const std::string &pipe) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid) + "/fd", ec))
            if (std::filesystem::read_symlink(e.path(), ec).string() == pipe) {
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                   e.path().filename().string());
                std::string key, flags;
                while (info >> key >> flags && key != "flags:") {
                }
                // O_ACCMODE of the octal flags: 0 read, 1 write.
                found.push_back((std::stoi(flags, nullptr, 8) & 3) == 0 ? "read"
                                                                        : "write");
            }
        std::sort(found.begin(), found.end());
        return found;
    };
    using ends_t = std::vector<std::string>;
    EXPECT_EQ(ends(relay.pid, control), ends_t{"read"})
        << "the relay's end of its control pipe";
    EXPECT_EQ(ends(relay.pid, report), ends_t{"write"})
        << "the relay's end of its report pipe";
    EXPECT_EQ(ends(getpid(), control), ends_t{"write"})
        << "the harness's end of the control pipe";
    EXPECT_EQ(ends(getpid(), report), ends_t{"read"})
        << "the harness's end of the report pipe";
    stoprelay(relay);
    EXPECT_EQ(ends(getpid(), control), ends_t{})
        << "the control pipe left open when stopped";
    EXPECT_EQ(ends(getpid(), report), ends_t{})
        << "the report pipe left open when stopped";
}

// A request past the core protocol's length field, which Xlib sends by
// BIG-REQUESTS with its length in the next 32 bits, is framed whole: the
// property change is logged with its window and atom, and the map after it.
TEST_F(relay_test, a_big_request_is_framed_whole)
{
    xrelay relay = startrelay(server.name);
    ASSERT_FALSE(relay.name.empty()) << "the relay did not start";
    Display *c = XOpenDisplay(relay.name.c_str());
    ASSERT_NE(c, nullptr) << "no connection through the relay";
    ASSERT_GT(XExtendedMaxRequestSize(c), 0) << "the server takes no big requests";
    Window w = XCreateSimpleWindow(c, DefaultRootWindow(c), 0, 0, 10, 10, 0, 0, 0);
    XSync(c, False);
    relaycounts base, got;
    EXPECT_TRUE(relaycount(relay, base)) << "the relay gave no counts";
    // 300,000 bytes: past the 262,140 a core request can hold.
    std::vector<unsigned char> big(300000, 8);  // MapWindow's opcode, in its body
    XChangeProperty(c, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, big.data(),
                    static_cast<int>(big.size()));
    XMapWindow(c, w);
    XSync(c, False);
    EXPECT_TRUE(relaycount(relay, got)) << "the relay gave no counts";
    XCloseDisplay(c);
    stoprelay(relay);
    // The change, the map, and XSync's GetInputFocus.
    EXPECT_EQ(got.requests - base.requests, 3);
    ASSERT_EQ(got.nwindowrequests - base.nwindowrequests, 2)
        << "the big request's body was taken for requests";
    const windowrequest *logged = got.windowrequests + base.nwindowrequests;
    EXPECT_EQ(logged[0].opcode, 18);
    EXPECT_EQ(logged[0].window, static_cast<std::uint32_t>(w));
    EXPECT_EQ(logged[0].atom, static_cast<std::uint32_t>(XA_WM_NAME));
    EXPECT_EQ(logged[1].opcode, 8);
    EXPECT_EQ(logged[1].window, static_cast<std::uint32_t>(w));
}
