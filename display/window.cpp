#include "display/window.h"

#include <Xm/BulletinB.h>
#include <Xm/DrawingA.h>

#include "display/generation.h"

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

// Whether an allocation failed is not looked at: a colour that could not
// be had draws with whatever pixel its record holds.
static void allocatecolour(const char *name, XColor *colour)
{
    XAllocNamedColor(XtDisplay(bboard), cmap, name, colour, &unused);
}

void makewindow(int *argc, char **argv)
{
    topLevel =
        XtVaAppInitialize(&app, "vorbel", nullptr, 0, argc, argv, nullptr, nullptr);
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

void showwindow()
{
    XtManageChild(bboard);
    XtManageChild(theDraw);
    XtRealizeWidget(topLevel);
}
