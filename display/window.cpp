#include "display/window.h"

#include <Xm/BulletinB.h>
#include <Xm/DrawingA.h>
#include <Xm/Protocols.h>

#include <X11/Xatom.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "display/generation.h"
#ifdef VORBEL_ICON
#include "vorbelicon.h"
#endif

XtAppContext app;
Widget topLevel;
Widget bboard;
Widget theDraw;
Colormap cmap;
GC gc;
XColor bground;
XColor zerox;
XColor sinetarg;
XColor line;
XColor unused;
int drawwidth;
int drawheight;

constexpr int maxcells = 4096;  // colormap entries looked at for a stand-in
static XColor cells[maxcells];  // the colormap, read when a colour fails
constexpr int ncolours = 4;
static const XColor *chosen[ncolours];  // colours already settled, in order
static int nchosen;

static long long distance(const XColor &a, const XColor &b)
{
    long long dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
    return dr * dr + dg * dg + db * db;
}

static bool taken(const XColor &cell)
{
    for (int i = 0; i < nchosen; i++)
        if (cell.red == chosen[i]->red && cell.green == chosen[i]->green &&
            cell.blue == chosen[i]->blue)
            return true;
    return false;
}

// On a colormap with no free cell the record would keep pixel 0, and the
// whole window would come out in one colour. Draw instead with the cell
// nearest in RGB that no earlier colour already stands on, and say so.
static void standin(const char *name, XColor *colour)
{
    Display *d = XtDisplay(bboard);
    XColor want, screen;
    if (!XLookupColor(d, cmap, name, &want, &screen))
        return;
    int n = DefaultVisualOfScreen(XtScreen(bboard))->map_entries;
    n = n < maxcells ? n : maxcells;
    for (int i = 0; i < n; i++)
        cells[i].pixel = static_cast<unsigned long>(i);
    XQueryColors(d, cmap, cells, n);
    int best = -1;
    for (bool avoidtaken : {true, false}) {
        for (int i = 0; i < n; i++)
            if (!(avoidtaken && taken(cells[i])) &&
                (best < 0 || distance(cells[i], want) < distance(cells[best], want)))
                best = i;
        if (best >= 0)
            break;
    }
    if (best < 0)
        return;
    *colour = cells[best];
    std::fprintf(stderr,
                 "vorbel: no free colour cell for \"%s\"; drawing it with the nearest "
                 "colour in the colormap, pixel %lu (#%02x%02x%02x)\n",
                 name, colour->pixel, unsigned{colour->red} >> 8u,
                 unsigned{colour->green} >> 8u, unsigned{colour->blue} >> 8u);
}

static void allocatecolour(const char *name, XColor *colour)
{
    if (!XAllocNamedColor(XtDisplay(bboard), cmap, name, colour, &unused))
        standin(name, colour);
    if (nchosen < ncolours)
        chosen[nchosen++] = colour;
}

enum { netwmping, netwmpid, netwmicon, natoms };
static Atom atoms[natoms];  // _NET_WM_PING, _NET_WM_PID, _NET_WM_ICON

// A window manager pings a window to learn whether its client still
// answers; the answer is the same message, sent back to the root.
static void answerping(Widget, XtPointer, XtPointer calldata)
{
    auto *call = static_cast<XmAnyCallbackStruct *>(calldata);
    if (!call->event || call->event->type != ClientMessage)
        return;
    XClientMessageEvent pong = call->event->xclient;
    Window root = RootWindowOfScreen(XtScreen(topLevel));
    pong.window = root;
    XSendEvent(XtDisplay(topLevel), root, False,
               SubstructureNotifyMask | SubstructureRedirectMask,
               reinterpret_cast<XEvent *>(&pong));
}

// The shell answers pings while the toolkit runs, and stops answering
// when the run begins, as it stops acting on anything: that is the true
// answer, and lets a manager that asks offer to end the program, by the
// pid the shell carries.
static void listenforpings()
{
    static char pingname[] = "_NET_WM_PING", pidname[] = "_NET_WM_PID",
                iconname[] = "_NET_WM_ICON";
    char *names[natoms] = {pingname, pidname, iconname};
    XInternAtoms(XtDisplay(topLevel), names, natoms, False, atoms);
    // Adding the callback lists the protocol too.
    XmAddWMProtocolCallback(topLevel, atoms[netwmping], answerping, nullptr);
}

static void carrypid()
{
    long pid = getpid();
    XChangeProperty(XtDisplay(topLevel), XtWindow(topLevel), atoms[netwmpid], XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char *>(&pid), 1);
}

// Task lists and window switchers that show a window's own icon show
// the program's: its SVG at 16, 32 and 48 pixels, rendered at build time
// where the build had the tools for it.
static void carryicon()
{
#ifdef VORBEL_ICON
    XChangeProperty(XtDisplay(topLevel), XtWindow(topLevel), atoms[netwmicon],
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(vorbelicon), iconlongs);
#endif
}

void makewindow(int *argc, char **argv)
{
    topLevel =
        XtVaAppInitialize(&app, "vorbel", nullptr, 0, argc, argv, nullptr, nullptr);
    listenforpings();
    drawwidth = 700;
    drawheight = 600;
    // Sizes and margins given here win over resources for these widgets.
    // clang-format off
    bboard = XtVaCreateManagedWidget("bboard", xmBulletinBoardWidgetClass, topLevel,
                                     XtNwidth, XtArgVal{drawwidth},
                                     XtNheight, XtArgVal{drawheight},
                                     XmNmarginWidth, XtArgVal{0},
                                     XmNmarginHeight, XtArgVal{0},
                                     nullptr);
    // clang-format on
    cmap = DefaultColormapOfScreen(XtScreen(bboard));
    allocatecolour("powderblue", &bground);
    allocatecolour("seagreen", &zerox);
    allocatecolour("rosybrown", &sinetarg);
    allocatecolour("yellow2", &line);
    gc = XCreateGC(XtDisplay(bboard), RootWindowOfScreen(XtScreen(bboard)), 0, nullptr);
    // clang-format off
    theDraw = XtVaCreateManagedWidget("theDraw", xmDrawingAreaWidgetClass, bboard,
                                      XtNwidth, XtArgVal{drawwidth},
                                      XtNheight, XtArgVal{drawheight},
                                      XtNbackground, static_cast<XtArgVal>(bground.pixel),
                                      nullptr);
    // clang-format on
    XtAddCallback(theDraw, XmNinputCallback, GoDraw, nullptr);
}

// A manager may read the pid and the icon as it takes the window, so the
// shell is realized unmapped, given both, and only then mapped.
void showwindow()
{
    XtManageChild(bboard);
    XtManageChild(theDraw);
    XtSetMappedWhenManaged(topLevel, False);
    XtRealizeWidget(topLevel);
    carrypid();
    carryicon();
    XtMapWidget(topLevel);
}

// Once the run has begun no close request is ever acted on, so the shell
// must stop claiming the protocol: a window manager then ends the client
// the other way, by closing its connection, and the X library ends the
// run. Flushed at once, so that the manager learns it before any pause.
void withdrawclose()
{
    Atom close = XInternAtom(XtDisplay(topLevel), "WM_DELETE_WINDOW", False);
    XmRemoveWMProtocols(topLevel, &close, 1);
    XFlush(XtDisplay(topLevel));
}
