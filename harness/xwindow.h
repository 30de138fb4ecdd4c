// The program's window seen from a connection of the caller's own: finding
// it, synthetic input through XTest, and pixels read back.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <vector>

// A window's property as the server holds it, read whole: its type and
// format and, for format 32, its items as unsigned 32-bit values (Xlib
// hands them as longs, sign-extended where a long is wider). Type None
// where it is not set.
struct property32 {
    Atom type = None;
    int format = 0;
    std::vector<unsigned long> values;
};
property32 readproperty(Display *d, Window w, Atom name);

void tolerateerrors();  // protocol errors on the caller's connections are ignored
bool windowexists(Display *d, Window w);  // asked without a protocol error
// The viewable top-level of class vorbel, of process of where that is not
// 0: a program just ended may have a window the server still shows.
Window findvorbel(Display *d, int timeoutms, pid_t of = 0);  // onitsway takes of
// One of class vorbel, mapped or not, of process of where that is not 0.
Window findshell(Display *d, pid_t of = 0);
Window firstchild(Display *d, Window w);
Window drawingarea(Display *d, Window shell);           // shell -> bboard -> theDraw
void click(Display *d, Window w, unsigned button = 1);  // at the middle of the area
void clickat(Display *d, Window w, int x, int y);       // button 1, at x, y of w
void presskey(Display *d, Window w);
// The pixels of a width x height rectangle at (0, top) of w, row by row.
std::vector<unsigned long> grab(Display *d, Window w, int width, int height, int top = 0);
unsigned long namedpixel(Display *d, const char *name);
