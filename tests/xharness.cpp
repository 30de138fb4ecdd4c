/*
 * Runs a private Xvfb and the vorbel binary as child processes, drives the program with synthetic
 * input and compares its pixels with a picture computed separately. A test starts the server,
 * passes its name to startvorbel, finds the window and clicks in it, then follows the console
 * lines through a pipe buffered in running. catchgeneration freezes the program between two
 * generations so that grab reads a settled picture, and expectedafter replays the same generations
 * on the evolution core to paint what should be there. The core keeps its state in globals, which
 * replay sets up again on each call. Whatever was started has to be handed to stopvorbel and
 * stopxserver.
 */
#include "tests/xharness.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"

using namespace std::chrono_literals;

// Steady clock, so a change of the wall clock cannot stretch or cut the timeouts computed from it.
static long long nowms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Starts Xvfb on display :number; it writes the number back once it is
// ready, or exits when the number is taken.
static xserver tryxserver(int number, const std::string &screen)
{
    // Carries the display number from the child's -displayfd back to the parent.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    xserver s;
    s.pid = fork();
    if (s.pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string display = ":" + std::to_string(number);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
               screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(127);
    }
    // The parent has to drop its write end, or a server that exits early would give no end of file
    // and the poll below would run its full ten seconds.
    close(fds[1]);
    std::string got;
    pollfd pfd{fds[0], POLLIN, 0};
    // The ten seconds start afresh for every byte. A server that writes "142" and a newline leaves
    // got as "142" and the name as ":142"; end of file before any digit leaves it empty.
    while (poll(&pfd, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        got += c;
    }
    close(fds[0]);
    if (got.empty()) {
        // Ends a server that stayed silent and reaps one that has already exited, so no zombie is
        // left for each number tried.
        stopxserver(s);
        return {};
    }
    s.name = ":" + got;
    return s;
}

// Display numbers from 100 up, away from any desktop's :0 and from each
// other when several tests start servers at once.
xserver startxserver(const std::string &screen)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        // Stays within 100 to 999. Process 1234 starts at 100 + 8638 % 900 = 638 and tries 651
        // next; 13 shares no factor with 900, so the hundred attempts are all different numbers.
        int number = 100 + (getpid() * 7 + attempt * 13) % 900;
        xserver s = tryxserver(number, screen);
        if (!s.name.empty())
            return s;
    }
    // Failure shows as an empty name with pid -1, which stopxserver accepts and ignores.
    return {};
}

// SIGTERM lets Xvfb remove its lock file and socket, and the wait holds the caller until it is
// gone. The pid is reset so that a second call signals nothing.
void stopxserver(xserver &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    s.pid = -1;
}

// Returns right after the fork, without waiting for the program to come up. A failed exec
// therefore appears later, as exit code 127 in the status from waitexit.
running startvorbel(const std::string &display, const std::vector<std::string> &args,
                    stdoutkind outkind, const std::vector<std::string> &prefix)
{
    running p;
    char tmpl[] = "/tmp/vorbel-home-XXXXXX";
    p.home = mkdtemp(tmpl);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return p;
    p.pid = fork();
    if (p.pid == 0) {
        // With closed, the program starts without a descriptor 1 at all, and since no write end
        // remains, the parent reads end of file on p.out.
        if (outkind == stdoutkind::closed)
            close(1);
        else
            dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        setenv("HOME", p.home.c_str(), 1);
        // XENVIRONMENT can name a further resource file, which would let the user's own settings
        // into the test.
        unsetenv("XENVIRONMENT");
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        // An installed copy may be tested in place of the one just built.
        const char *binary = std::getenv("VORBEL_BINARY");
        // A variable that is set but empty counts as unset; the fallback is the path compiled in
        // as a macro of the same name.
        if (!binary || !*binary)
            binary = VORBEL_BINARY;
        // Order is prefix, binary, arguments, null. With the prefix {"valgrind", "-q"}, argv[0] is
        // valgrind and execvp looks it up in PATH. The pointers borrow from the caller's strings,
        // which live until the exec.
        std::vector<char *> argv;
        for (auto &a : prefix)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(const_cast<char *>(binary));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // As long as the parent held these write ends, its reads would never reach end of file after
    // the program exits.
    close(out[1]);
    close(err[1]);
    p.out = out[0];
    p.err = err[0];
    return p;
}

// Cuts the first whole line off the buffer, dropping its newline. From "generation #: 4\ngen" it
// takes the line and leaves "gen" for later reads to complete.
static bool takeline(running &p, std::string &line)
{
    auto nl = p.outbuf.find('\n');
    if (nl == std::string::npos)
        return false;
    line = p.outbuf.substr(0, nl);
    p.outbuf.erase(0, nl + 1);
    return true;
}

// One poll and at most one read, appended to outbuf. False covers timeout, end of file and error
// alike.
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

// The deadline is fixed on entry, so output trickling in without a newline cannot extend it. A
// line already buffered is returned even with a timeout of 0, and an unfinished one stays in
// outbuf.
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

// Empties the pipe without blocking. What it reads stays in outbuf, so a later readline still gets
// every line.
bool linewaiting(running &p)
{
    while (readmore(p, 0)) {
    }
    return p.outbuf.find('\n') != std::string::npos;
}

// Reads the descriptor directly and knows nothing of outbuf: text that readline has already pulled
// from the same pipe is not in the result. The timeout is for the whole call, and what arrived
// before it is returned.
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
            // Once reaped, the number may go to another process; -1 keeps stopvorbel from killing
            // that one.
            p.pid = -1;
            return status;
        }
        if (nowms() >= end)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

void stopvorbel(running &p)
{
    if (p.pid > 0) {
        // SIGKILL also ends a program held by SIGSTOP, where SIGTERM would stay pending until it
        // was continued.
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

bool insleep(pid_t pid)
{
    // The first field is the number of the system call the process is blocked in, or "running".
    // The numbers compared below are those of x86-64; a file that cannot be read leaves nr empty
    // and gives false.
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr;
    f >> nr;
    return nr == "230" || nr == "35";  // clock_nanosleep, nanosleep
}

static int ignoreerror(Display *, XErrorEvent *)
{
    return 0;
}

void tolerateerrors()
{
    // The handler belongs to the whole process, so it covers all its connections. Windows may
    // vanish between two requests of a search; the failed call then returns zero and the search
    // goes on.
    XSetErrorHandler(ignoreerror);
}

long residentkb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // From "VmRSS:     5120 kB" the text after the colon goes to stol, which skips the blanks and
    // stops at the unit, giving 5120.
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A window of class vorbel at or below w: a window manager puts its frame
// between the root and the program's shell.
static Window findclass(Display *d, Window w, int depth)
{
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        bool match = std::strcmp(hint.res_class, "vorbel") == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        // A window of the right class but without children has no drawing area to offer, so the
        // search goes on below it and then among its siblings.
        if (match && firstchild(d, w))
            return w;
    }
    if (depth == 0)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n))
        for (unsigned i = 0; i < n && !found; i++)
            found = findclass(d, children[i], depth - 1);
    if (children)
        XFree(children);
    return found;
}

// Searches the tree afresh every 5 ms, since the program is still building it, down to three
// levels below the root. While no shell is found, the 0 passes through drawingarea and the loop
// goes on.
Window findvorbel(Display *d, int timeoutms)
{
    long long end = nowms() + timeoutms;
    while (nowms() < end) {
        Window shell = findclass(d, DefaultRootWindow(d), 3);
        // The drawing area must be viewable before it can be read.
        Window area = drawingarea(d, shell);
        XWindowAttributes a;
        if (area && XGetWindowAttributes(d, area, &a) && a.map_state == IsViewable)
            return shell;
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

Window firstchild(Display *d, Window w)
{
    // Passing 0 through lets calls be chained without a check between them.
    if (!w)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d, w, &root, &parent, &children, &n);
    Window c = n ? children[0] : 0;
    if (children)
        XFree(children);
    return c;
}

Window drawingarea(Display *d, Window shell)
{
    return firstchild(d, firstchild(d, shell));
}

// Moves the pointer to the middle of the 700 by 600 drawing area. XTest wants root coordinates, so
// a window at (10, 20) on the screen gives (360, 320).
static void pointat(Display *d, Window w)
{
    int x, y;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 350, 300, &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
}

void click(Display *d, Window w, unsigned button)
{
    pointat(d, w);
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
    // Waits until the server has processed the events, so they are not left in the output buffer
    // when the caller turns to the console.
    XSync(d, False);
}

void presskey(Display *d, Window w)
{
    // Under the server's pointer-following focus, a key goes to the window below the pointer, so
    // the pointer has to be there first.
    pointat(d, w);
    KeyCode k = XKeysymToKeycode(d, XK_a);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    XSync(d, False);
}

// Pixels come row by row, (x, y) at y * width + x, as raw server values and not RGB. A failed read
// gives an empty vector.
std::vector<unsigned long> grab(Display *d, Window w, int width, int height)
{
    std::vector<unsigned long> px;
    XImage *img = XGetImage(d, w, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img)
        return px;
    px.reserve(static_cast<std::size_t>(width * height));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            px.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return px;
}

unsigned long namedpixel(Display *d, const char *name)
{
    XColor screen, exact;
    XAllocNamedColor(d, DefaultColormap(d, DefaultScreen(d)), name, &screen, &exact);
    return screen.pixel;
}

palette programpalette(Display *d)
{
    // The order must follow the fields of palette: bground, zerox, sinetarg, line.
    return {namedpixel(d, "powderblue"), namedpixel(d, "seagreen"),
            namedpixel(d, "rosybrown"), namedpixel(d, "yellow2")};
}

dotshape serverdot(Display *d)
{
    dotshape dot;
    Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), dotshape::size, dotshape::size, 1);
    GC g = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, g, 0);
    // A new pixmap has undefined contents, so it is cleared before the arc is drawn.
    XFillRectangle(d, pm, g, 0, 0, dotshape::size, dotshape::size);
    XSetForeground(d, g, 1);
    // Angles are in 64ths of a degree. The box starts at 7, leaving a margin that catches pixels
    // the server may set outside it.
    XFillArc(d, pm, g, 7, 7, 7, 7, 0, 360 * 64);
    XImage *img = XGetImage(d, pm, 0, 0, dotshape::size, dotshape::size, 1, ZPixmap);
    for (int y = 0; y < dotshape::size; y++)
        for (int x = 0; x < dotshape::size; x++)
            dot.set[y][x] = XGetPixel(img, x, y) != 0;
    XDestroyImage(img);
    XFreeGC(d, g);
    XFreePixmap(d, pm);
    return dot;
}

// Clips the rectangle to the picture, so callers may pass parts that lie outside it.
static void fill(picture &pic, int x, int y, int w, int h, unsigned long px)
{
    for (int yy = std::max(y, 0); yy < std::min(y + h, picheight); yy++)
        for (int xx = std::max(x, 0); xx < std::min(x + w, picwidth); xx++)
            pic[static_cast<std::size_t>(yy * picwidth + xx)] = px;
}

// The model of one column, written from the rules of the picture rather
// than from the drawing code: a value v (truncated) rises from row 299 up
// to row 300 - v, or hangs from row 300 down to row 299 - v.
void paintcolumn(picture &pic, const palette &pal, const dotshape &dot, int j,
                 double value, double target)
{
    int x = 7 * j;
    fill(pic, x, 0, 7, picheight, pal.bground);
    // Truncation is toward zero: 0.9 and -0.9 both draw no bar, 5.7 fills rows 295 to 299 and -5.7
    // rows 300 to 304.
    int v = static_cast<int>(value);
    if (v >= 1)
        fill(pic, x, 300 - v, 7, v, pal.line);
    if (v <= -1)
        fill(pic, x, 300, 7, -v, pal.line);
    // A target of 120.7 puts the top of the dot's box at row 180; subtracting 7 below cancels the
    // margin in dotshape.
    int top = 300 - static_cast<int>(target);
    for (int y = 0; y < dotshape::size; y++)
        for (int xx = 0; xx < dotshape::size; xx++)
            if (dot.set[y][xx])
                fill(pic, x + xx - 7, top + y - 7, 1, 1, pal.sinetarg);
    // Comes last, because the axis covers bars and dots on row 300. A value of -1 is hidden by it
    // entirely.
    fill(pic, 0, 300, picwidth, 1, pal.zerox);
}

void replay(int generation, double out[10][100])
{
    srrand(78);
    mutrate = 0.01f;
    initsine();
    initsurvivors();
    // Inclusive, as generations count from 0: generation 0 takes one pass, generation 4 takes
    // five.
    for (int g = 0; g <= generation; g++) {
        breedkids();
        rankkids();
        adoptbest();
    }
    std::memcpy(out, survivors, sizeof survivors);
}

picture expectedafter(int generation, const palette &pal, const dotshape &dot)
{
    double s[10][100];
    replay(generation, s);
    picture pic(static_cast<std::size_t>(picwidth * picheight), pal.bground);
    // Painting a column clears it first, so the bars left at the end are those of row 9.
    for (int r = 0; r < 10; r++)
        for (int j = 0; j < 100; j++)
            paintcolumn(pic, pal, dot, j, s[r][j], sinearr[j]);
    return pic;
}

int catchgeneration(Display *d, running &p, int n, Window drawing, picture &pic)
{
    for (;; n++) {
        std::string line;
        if (!readline(p, line, 2000) || line != "generation #: " + std::to_string(n))
            return -1;
        // The program sleeps only after it has issued this generation's drawing; stopping it
        // sooner could catch half a picture.
        while (!insleep(p.pid))
            std::this_thread::sleep_for(100us);
        kill(p.pid, SIGSTOP);
        std::this_thread::sleep_for(100ms);  // let the server finish the requests
        bool woke = linewaiting(p);          // the pause had ended already
        if (!woke)
            pic = grab(d, drawing, picwidth, picheight);
        // Needed on both paths, as a program left stopped would print no further line.
        kill(p.pid, SIGCONT);
        if (!woke)
            return n;
    }
}

std::string firstdifference(const picture &got, const picture &want)
{
    // A failed grab ends here, as "size 0 vs 420000".
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " vs " +
               std::to_string(want.size());
    long count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i] && count++ == 0)
            first = i;
    if (count == 0)
        return "";
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "%ld pixels differ; first at x=%zu y=%zu: %#lx, want %#lx", count,
                  first % picwidth, first / picwidth, got[first], want[first]);
    return msg;
}
