#include "harness/picture.h"

#include <X11/Xutil.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/clock.h"
#include "harness/procfs.h"
#include "harness/progress.h"
#include "harness/runstart.h"
#include "harness/watchdog.h"
#include "harness/xwindow.h"

using namespace std::chrono_literals;

palette programpalette(Display *d)
{
    return {namedpixel(d, "powderblue"), namedpixel(d, "seagreen"),
            namedpixel(d, "rosybrown"), namedpixel(d, "yellow2")};
}

dotshape serverdot(Display *d)
{
    dotshape dot;
    Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), dotshape::size, dotshape::size, 1);
    GC g = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, g, 0);
    XFillRectangle(d, pm, g, 0, 0, dotshape::size, dotshape::size);
    XSetForeground(d, g, 1);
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
    int v = static_cast<int>(value);
    if (v >= 1)
        fill(pic, x, 300 - v, 7, v, pal.line);
    if (v <= -1)
        fill(pic, x, 300, 7, -v, pal.line);
    int top = 300 - static_cast<int>(target);
    for (int y = 0; y < dotshape::size; y++)
        for (int xx = 0; xx < dotshape::size; xx++)
            if (dot.set[y][xx])
                fill(pic, x + xx - 7, top + y - 7, 1, 1, pal.sinetarg);
    fill(pic, 0, 300, picwidth, 1, pal.zerox);
}

void replay(int generation, double out[10][100])
{
    startofrun();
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
    for (int r = 0; r < 10; r++)
        for (int j = 0; j < 100; j++)
            paintcolumn(pic, pal, dot, j, s[r][j], sinearr[j]);
    return pic;
}

// The X server at the other end of a connection: the process that listens
// on its socket (another machine's Xvfb is qemu-user's process), or, where
// a compositor listens for the Xwayland it started (mutter), that Xwayland.
static pid_t serverof(Display *d)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return -1;
    for (pid_t pid : allprocesses())
        if (pid_t parent = 0;
            alive(pid, &parent) && parent == peer.pid && commandof(pid) == "Xwayland")
            return pid;
    return peer.pid;
}

picture settledgrab(Display *d, Window drawing)
{
    namedwait named("the X server to be idle, all the stopped program sent drawn");
    pid_t server = serverof(d);
    picture before;
    // For as long as the server is on its way: drawing, or waiting for a CPU.
    for (progresswatch w = watchprogress(server); server > 0 && !astray(w);) {
        if (!idleinepoll(server)) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        picture now = grab(d, drawing, picwidth, picheight);
        if (now == before)
            return now;
        before = std::move(now);
    }
    return {};
}

// The next console line, waited for as long as the program is on its way
// to it: under -synchronous on a busy machine a generation can take
// minutes.
static bool nextline(running &p, std::string &line)
{
    namedwait named("a console line, while the program works towards it");
    progresswatch watch = watchprogress(p.pid);
    while (!readline(p, line, 100))
        if (astray(watch))
            return false;
    return true;
}

// The picture of a program stopped in its pause after generation n, and
// the program continued, unless it is to be held.
static int takestopped(Display *d, running &p, int n, Window drawing, picture &pic,
                       bool hold)
{
    pic = settledgrab(d, drawing);
    int caught = n;
    if (pic.empty())
        caught = alive(p.pid) && windowexists(d, drawing) ? unsettled : vanished;
    if (!hold || pic.empty())
        kill(p.pid, SIGCONT);
    return caught;
}

int catchgeneration(Display *d, running &p, int n, Window drawing, picture &pic,
                    bool hold)
{
    std::string line;
    continueheld(p);
    if (!nextline(p, line) || line != consoleline(n))
        return linesstopped;
    // A program that outruns every catch for this much of its own work is
    // given up.
    for (progresswatch chase = watchprogress(p.pid);;) {
        // After its line a generation is bred and drawn, then it pauses;
        // one that never reaches the pause is a program gone wrong, or a
        // harness that no longer sees the pause.
        {
            namedwait named("the program's pause after generation %d", n);
            progresswatch watch = watchprogress(p.pid);
            while (!insleep(p.pid)) {
                if (astray(watch))
                    return nopause;
                std::this_thread::sleep_for(100us);
            }
        }
        if (!stopandwait(p.pid))
            return linesstopped;
        // In the pause after generation n, line n is the last one out. A
        // stop that landed just after the pause, before line n + 1, still
        // shows generation n whole: the next pass is drawn only after that
        // line is flushed.
        if (!linewaiting(p))
            return takestopped(d, p, n, drawing, pic, hold);
        // Past it already: every line that came is taken, and the pause
        // after the next line is the next to catch, once that line is out.
        while (readline(p, line, 0))
            if (line != consoleline(++n)) {
                kill(p.pid, SIGCONT);
                return linesstopped;
            }
        kill(p.pid, SIGCONT);
        if (!nextline(p, line) || line != consoleline(++n))
            return linesstopped;
        if (astray(chase))
            return outran;
    }
}

int catchheld(Display *d, running &p, int n, Window drawing, picture &pic, bool hold)
{
    std::string line;
    if (!nextline(p, line) || line != consoleline(n))
        return linesstopped;
    namedwait named("the program to hold itself in its pause after generation %d", n);
    for (progresswatch watch = watchprogress(p.pid); !stopped(p.pid);) {
        if (linewaiting(p))
            return notheld;
        if (astray(watch))
            return nopause;
        std::this_thread::sleep_for(100us);
    }
    return takestopped(d, p, n, drawing, pic, hold);
}

void continueheld(running &p)
{
    if (stopped(p.pid))
        kill(p.pid, SIGCONT);
}

std::string whynotcaught(int caught)
{
    std::string bound = std::to_string(hangms / 1000) + " s";
    std::string why =
        "it ended, ran " + bound + " of CPU time or did not run for " + bound;
    if (caught == linesstopped)
        return "the console lines stopped or went wrong";
    if (caught == nopause)
        return "the program did not reach its pause after a console line: " + why;
    if (caught == unsettled)
        return "the X server was never idle, or the picture still changed, while it was "
               "on "
               "its way: " +
               why;
    if (caught == vanished)
        return "the program or its drawing area was gone once it was stopped in its "
               "pause";
    if (caught == notheld)
        return "the program went on past its pause: it was not told to hold itself there";
    if (caught == outran)
        return "every catch, for " + bound +
               " of the program's CPU time, came after it had printed its next line";
    return "";
}

rgbimage torgb(Display *d, const picture &pic)
{
    std::map<unsigned long, XColor> colours;  // a picture holds a handful
    rgbimage image{picwidth, picheight, {}};
    for (unsigned long px : pic) {
        auto it = colours.find(px);
        if (it == colours.end()) {
            XColor c{};
            c.pixel = px;
            XQueryColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
            it = colours.emplace(px, c).first;
        }
        for (unsigned short v : {it->second.red, it->second.green, it->second.blue})
            image.rgb.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return image;
}

std::string firstdifference(const picture &got, const picture &want)
{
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
