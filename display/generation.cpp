#include "display/generation.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "display/window.h"
#include "evolution/breeding.h"
#include "evolution/population.h"

constexpr int colwidth = 7;  // pixels a column
constexpr int zeroy = 300;   // row of the zero line
constexpr int fullcircle = 360 * 64;
static_assert(colwidth * npoints == 700);

// Every request looks up its display and window afresh.
static Display *dpy()
{
    return XtDisplay(theDraw);
}

static Window win()
{
    return XtWindow(theDraw);
}

// Paint order: background, bar, target dot, zero line; so the dot lies
// over the bar and the line over both.
static void drawcolumn(int r, int j)
{
    int x = colwidth * j;
    XSetForeground(dpy(), gc, bground.pixel);
    XFillRectangle(dpy(), win(), gc, x, 0, colwidth, static_cast<unsigned>(drawheight));

    adoptpoint(r, j);

    XSetForeground(dpy(), gc, line.pixel);
    int y = zeroy - static_cast<int>(survivors[r][j]);
    if (y < zeroy)
        XFillRectangle(dpy(), win(), gc, x, y, colwidth,
                       static_cast<unsigned>(zeroy - y));
    if (y > zeroy)
        XFillRectangle(dpy(), win(), gc, x, zeroy, colwidth,
                       static_cast<unsigned>(y - zeroy));

    XSetForeground(dpy(), gc, sinetarg.pixel);
    int t = static_cast<int>(sinearr[j]);
    XFillArc(dpy(), win(), gc, x, zeroy - t, colwidth, colwidth, 0, fullcircle);

    XSetForeground(dpy(), gc, zerox.pixel);
    XDrawLine(dpy(), win(), gc, 0, zeroy, drawwidth, zeroy);
    XFlush(dpy());
}

void drawpass()
{
    for (int r = 0; r < nsurvivors; r++) {
        for (int j = 0; j < npoints; j++)
            drawcolumn(r, j);
        XFlush(dpy());
    }
    XFlush(dpy());
}

// SIGPIPE is ignored so that a lost X connection reaches the X library's
// own handling; a reader of the output that has gone away still ends the
// program the way it would have ended it. Any other failure (a full disk)
// is said once, and the run goes on: the window is what matters.
static void outputline()
{
    static bool warned = false;
    if (std::fflush(stdout) != EOF)
        return;
    if (errno == EPIPE) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
    if (!warned) {
        std::fprintf(stderr, "vorbel: cannot write to standard output: %s\n",
                     std::strerror(errno));
        warned = true;
    }
}

// Once the run has begun nothing is dispatched, but the X library still
// reads every event the server sends into its queue; drop what is there
// so that input cannot grow it without bound. This asks the server
// nothing: it only reads what has already arrived.
static void dropevents()
{
    XEvent ev;
    while (XEventsQueued(dpy(), QueuedAfterReading) > 0)
        XNextEvent(dpy(), &ev);
}

void GoDraw(Widget, XtPointer, XtPointer)
{
    int generation = 0;
    withdrawclose();
    for (;;) {
        usleep(100000);
        std::printf("generation #: %d\n", generation);
        generation++;
        // A run only ends by being killed: lines left in the buffer
        // would be lost, so each goes out as it is printed.
        outputline();
        breedkids();
        rankkids();
        drawpass();
        dropevents();
    }
}
