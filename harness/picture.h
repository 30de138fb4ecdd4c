// The picture a display pass must leave, worked out from the evolution
// core and the server's own rasterisation of the dot, and the catching of
// the real program in the pause after a generation.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "harness/imagefile.h"
#include "harness/process.h"

struct palette {
    unsigned long bground, zerox, sinetarg, line;
};
palette programpalette(Display *d);

constexpr int picwidth = 700;
constexpr int picheight = 600;

// The server's rasterisation of the 7x7 target dot, found by drawing one.
struct dotshape {
    static constexpr int size = 21;  // room around the 7x7 box, at offset 7
    bool set[size][size] = {};
};
dotshape serverdot(Display *d);

using picture = std::vector<unsigned long>;  // picwidth * picheight pixels
void paintcolumn(picture &pic, const palette &pal, const dotshape &dot, int j,
                 double value, double target);
// survivors[r][j] after generation g (0-based) of the seed-78 run.
void replay(int generation, double out[10][100]);
picture expectedafter(int generation, const palette &pal, const dotshape &dot);
// Reads console lines from generation n on and stops the program in the
// pause after one of them has been drawn, then reads the drawing area.
// Returns the generation caught, or one of these:
constexpr int linesstopped = -1;  // the lines stopped or went wrong
constexpr int nopause = -2;       // astray after a line, never seen in its pause
constexpr int unsettled = -3;     // stopped, its picture kept changing
constexpr int outran = -4;        // every catch came late, for a wait's CPU time
constexpr int vanished = -5;      // stopped, the program or its window was gone
constexpr int notheld = -6;       // catchheld: its next line came, and it did not stop
// With hold, a program caught stays stopped, for the caller to continue
// (SIGCONT) when it is ready for the next: a caller that works long on a
// picture would else come late to the next generation's pause. A program
// stopped so is continued again by the next catch.
int catchgeneration(Display *d, running &p, int n, Window drawing, picture &pic,
                    bool hold = false);
// The same for a program that holds itself at the start of its pause
// after generation n (startheld, told n): that generation's picture,
// however late the caller comes. A program still held at an earlier
// pause is the caller's to continue first (continueheld): this one may
// already be held at n's.
int catchheld(Display *d, running &p, int n, Window drawing, picture &pic,
              bool hold = false);
void continueheld(running &p);  // a program a catch held, if it is still stopped
// The drawing area of a stopped or held program, once the server has
// drawn all it sent: two grabs, each taken while the server was idle, that
// agree. Empty if they never do.
picture settledgrab(Display *d, Window drawing);
std::string whynotcaught(int caught);  // what a negative result means
// A picture in the RGB the server's default colormap gives its pixels.
rgbimage torgb(Display *d, const picture &pic);
// Where two pictures first differ, or "" when they are equal.
std::string firstdifference(const picture &got, const picture &want);
