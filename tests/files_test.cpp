// What a server leaves on disk, and what the harness removes of it: a
// server stopped, or killed when it would not stop, leaves no socket; the
// stale lock and socket of a display that a live server has taken since
// are told from that server's, and another's file is never moved, or,
// taken in the moment before the move, put back; a display's lock placed
// where one is already is refused.
#include "tests/xfixture.h"

#include "harness/progress.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class harness_test : public xprogram {};

// A server stopped by a signal never acts on SIGTERM; stopping it must
// still end it, remove the socket it could not, and say so.
TEST_F(harness_test, a_server_that_does_not_stop_is_killed)
{
    xserver other = startxserver();
    ASSERT_GT(other.pid, 0);
    pid_t pid = other.pid;
    std::string path = socketpath(std::stoi(other.name.substr(1)));
    fileidentity socket = identityof(path);
    ASSERT_NE(socket.ino, 0u) << other.name << " runs without " << path;
    ASSERT_TRUE(stopandwait(pid));
    std::string why = said([&] { stopxserver(other); });
    EXPECT_EQ(other.pid, -1);
    EXPECT_FALSE(alive(pid)) << "the server outlived its stop";
    EXPECT_FALSE(sameidentity(identityof(path), socket)) << "killed, it left " << path;
    // Said, with where it stood.
    EXPECT_NE(why.find("(Xvfb) made no progress to its end"), std::string::npos) << why;
    EXPECT_NE(why.find("(state T, waiting in "), std::string::npos) << why;
    EXPECT_EQ(why.find("waiting in (null)"), std::string::npos) << why;
}

// A server given its time to stop removes its socket, which would else
// be left in /tmp by every test (the servers started with -displayfd make
// no lock). Another server, of a test beside this one, may take the
// number at once: its socket is another file.
TEST_F(harness_test, a_stopped_server_leaves_no_socket)
{
    xserver other = startxserver();
    ASSERT_GT(other.pid, 0);
    std::string path = socketpath(std::stoi(other.name.substr(1)));
    fileidentity socket = identityof(path);
    ASSERT_NE(socket.ino, 0u) << other.name << " runs without " << path;
    stopxserver(other);
    fileidentity now = identityof(path);
    EXPECT_FALSE(sameidentity(now, socket)) << path << " left";
}

// A display mutter's Xwayland left behind, its lock and socket stale, that
// a live server has taken since: Xvfb, which puts its own socket where the
// stale one was, without a lock of its own as root. Stopping mutter
// removes the stale lock it recorded, and must leave the live server's
// lock and socket.
static void livebesidestale(int n, const sockaddr_un &a, pid_t &xvfb);

TEST_F(harness_test, a_live_servers_socket_outlives_the_stale_lock_beside_it)
{
    // Left by a server that is gone: its pid, and a socket nobody listens on.
    pid_t gone = forkchild();
    if (gone == 0)
        _exit(0);
    running g{gone, -1, -1, {}};
    ASSERT_NE(waitexit(g, onitsway), -1);
    // Past the numbers the suite's servers and relays draw (100 to 999),
    // and made only where no lock is. The number's abstract name is held
    // throughout, and the server listens only by path, so that neither this
    // test nor another /tmp's run of it meets the other's server.
    int n = 0, abstract = -1;
    for (int c = 1990; c < 2000 && !n; c++) {
        if (identityof(socketpath(c)).ino != 0)
            continue;
        abstract = holdabstract(c);
        if (abstract < 0)
            continue;
        int fd = open(lockpath(c).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            close(abstract);
            abstract = -1;
            continue;
        }
        std::string pid = lockline(gone);
        bool written =
            write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        n = c;
        if (!written) {
            unlink(lockpath(c).c_str());
            close(abstract);
            FAIL() << "could not write the lock of :" << c;
        }
    }
    ASSERT_NE(n, 0) << "no free display among :1990 to :1999";
    // What the test made, removed on every way out of it: the lock and
    // the socket, where they are still the ones made, and the server.
    fileidentity madelock = identityof(lockpath(n)), madesocket{};
    pid_t xvfb = -1;
    [&] {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketpath(n).c_str());
        int bound = bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(stale);
        ASSERT_EQ(bound, 0);
        madesocket = identityof(socketpath(n));
        livebesidestale(n, a, xvfb);
    }();
    endchild(xvfb, SIGTERM, 5000);
    removeifsame(lockpath(n), madelock);
    if (madesocket.ino != 0)
        removeifsame(socketpath(n), madesocket);
    close(abstract);
}

// The stale lock and socket of :N in place, a live Xvfb started on :N
// (its pid in xvfb), and what stopping the gone server then leaves.
static void livebesidestale(int n, const sockaddr_un &a, pid_t &xvfb)
{
    xserver left;
    left.displays = {{n, identityof(lockpath(n)), identityof(socketpath(n))}};

    std::string name = ":" + std::to_string(n);
    xvfb = forkchild();
    if (xvfb == 0) {
        quietchild();
        execargv({"Xvfb", name, "-nolock", "-nolisten", "tcp", "-nolisten", "local"});
    }
    Display *live = nullptr;
    for (progresswatch w = watchprogress(xvfb); !live && !astray(w);) {
        live = XOpenDisplay(name.c_str());
        if (!live)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(live, nullptr) << "Xvfb did not take " << name;
    XCloseDisplay(live);

    // Only root's Xvfb takes -nolock; another's clears the stale lock and
    // makes its own, which must stay too.
    fileidentity lock = identityof(lockpath(n));
    bool replaced = lock.ino != left.displays[0].lock.ino ||
                    lock.mtimens != left.displays[0].lock.mtimens;
    stopxserver(left);
    if (replaced)
        EXPECT_NE(identityof(lockpath(n)).ino, 0u)
            << "the live server's lock was removed";
    else
        EXPECT_EQ(identityof(lockpath(n)).ino, 0u) << "the stale lock is still there";
    // By its path, where the stale socket was.
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0)
        << "the live server's socket was removed with the stale lock";
    close(c);
}

// A file at the path that is not the one seen is another's, a live
// server's lock say: it is never moved, not even for a moment, which a
// rename would show in its change time.
TEST_F(harness_test, anothers_file_is_never_moved)
{
    char made[] = "/tmp/.vorbel-removeifsame-XXXXXX";
    int fd = mkstemp(made);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = made, kept = path + ".seen";
    fileidentity seen = identityof(path);
    // The one seen stays alive under another name, so its inode is not reused.
    ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's grain
    EXPECT_FALSE(removeifsame(path, seen));
    ASSERT_EQ(stat(path.c_str(), &after), 0) << "another's file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec)
        << "another's file was moved";
    EXPECT_TRUE(removeifsame(kept, seen)) << "the file seen was not removed";
    // Gone, not moved aside and left under another name.
    EXPECT_EQ(identityof(kept).ino, 0u) << "the file seen is still there";
    std::error_code ec;
    auto dir = std::filesystem::path(kept).parent_path();
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        EXPECT_EQ(e.path().string().rfind(kept + ".", 0), std::string::npos)
            << "left aside as " << e.path();
    unlink(path.c_str());
    unlink(kept.c_str());
}

// Another server may take the path in the moment between the look and the
// move aside (its file is moved, and put back), and yet another while it
// is aside (the one aside is kept, and that said). The harness's renames
// here, armed to make those files at their moments.
static int swapsbefore = 0, makesafter = 0;  // renames still to come, 0: none

extern "C" int rename(const char *from, const char *to)
{
    auto make = [](const char *path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    };
    if (swapsbefore > 0 && --swapsbefore == 0) {
        // The one seen stays alive under another name, so its inode is
        // not reused.
        if (link(from, (std::string(from) + ".seen").c_str()) == 0)
            unlink(from);
        make(from);
    }
    using real = int (*)(const char *, const char *);
    int r = reinterpret_cast<real>(dlsym(RTLD_NEXT, "rename"))(from, to);
    if (r == 0 && makesafter > 0 && --makesafter == 0)
        make(from);
    return r;
}

TEST_F(harness_test, anothers_file_taken_in_the_moment_is_left)
{
    for (bool yetanother : {false, true}) {
        SCOPED_TRACE(yetanother ? "and yet another made while it is aside"
                                : "made between the look and the move");
        char made[] = "/tmp/.vorbel-removeifsame-XXXXXX";
        int fd = mkstemp(made);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string path = made, seen = path + ".seen",
                    aside = path + ".vorbel-" + std::to_string(getpid());
        fileidentity mine = identityof(path);
        swapsbefore = 1;
        makesafter = yetanother ? 1 : 0;
        std::string why;
        bool removed = true;
        why = said([&] { removed = removeifsame(path, mine); });
        swapsbefore = makesafter = 0;
        fileidentity other = identityof(yetanother ? aside : path);
        EXPECT_FALSE(removed) << "another's file was taken for the one seen";
        EXPECT_NE(identityof(path).ino, 0u) << "the path was left empty";
        EXPECT_NE(other.ino, 0u) << "another's file was removed";
        EXPECT_NE(other.ino, identityof(seen).ino);
        if (yetanother) {
            EXPECT_NE(identityof(path).ino, other.ino);
            EXPECT_NE(why.find(path + " was replaced while aside; " + aside + " kept"),
                      std::string::npos)
                << why;
        } else {
            EXPECT_EQ(identityof(aside).ino, 0u) << "another's file was left aside";
            EXPECT_EQ(why, "");
        }
        for (const std::string &f : {path, seen, aside})
            unlink(f.c_str());
    }
}

// A display's lock is placed whole, naming this process, or not at all:
// where one is already, placing it again is refused and leaves it as it
// was, so that the caller never takes another's lock for its own and
// removes it when done.
TEST(lock_test, a_lock_in_place_is_anothers)
{
    int n = 500, placed = 0;
    for (; n < 1000 && placed == 0; n++)
        placed = placelock(n);
    ASSERT_GT(placed, 0) << "no display number free from 500, or no lock written";
    std::string lock = lockpath(--n);
    fileidentity mine = identityof(lock);
    if (placed != 1) {  // placed all the same: removed, as a failed test leaves nothing
        removeifsame(lock, mine);
        FAIL() << "placing " << lock << " said " << placed;
    }
    auto content = [&] {
        std::ostringstream all;
        all << std::ifstream(lock).rdbuf();
        return all.str();
    };
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(content(), line) << lock << " does not name this process whole";
    EXPECT_EQ(placelock(n), 0) << lock << " was taken though one was in place";
    fileidentity now = identityof(lock);
    EXPECT_TRUE(sameidentity(now, mine)) << lock << " was replaced";
    EXPECT_EQ(content(), line);
    EXPECT_TRUE(removeifsame(lock, mine));
}
