// Test harness for the real program on a real X server: a private Xvfb,
// the vorbel binary as a child process, synthetic input through XTest,
// pixels read back from the window, and the picture a display pass must
// leave, worked out from the evolution core.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A private X server on a display number of its own choosing.
struct xserver {
    pid_t pid = -1;
    std::string name;  // ":N"
};
xserver startxserver(const std::string &screen = "1024x768x24");
void stopxserver(xserver &server);

// The program under test, its standard output and error on pipes.
struct running {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outbuf;  // read but not yet taken as lines
    std::string home;    // scratch HOME, so no ~/.Xdefaults is read
};
enum class stdoutkind { pipe, closed };
// With a prefix, the program runs under that command (valgrind, say).
running startvorbel(const std::string &display, const std::vector<std::string> &args = {},
                    stdoutkind out = stdoutkind::pipe,
                    const std::vector<std::string> &prefix = {});
bool readline(running &p, std::string &line, int timeoutms);
bool linewaiting(running &p);                // a whole line is already there
std::string readall(int fd, int timeoutms);  // until end of file or timeout
int waitexit(running &p, int timeoutms);     // wait status, or -1 on timeout
void stopvorbel(running &p);
bool insleep(pid_t pid);     // blocked in the pause of a generation
long residentkb(pid_t pid);  // VmRSS

// Windows, input and pixels, on a connection of the test's own.
void tolerateerrors();  // protocol errors on the test's connections are ignored, not
                        // fatal
Window findvorbel(Display *d, int timeoutms);  // viewable top-level of class vorbel
Window firstchild(Display *d, Window w);
Window drawingarea(Display *d, Window shell);  // shell -> bboard -> theDraw
void click(Display *d, Window w, unsigned button = 1);
void presskey(Display *d, Window w);
std::vector<unsigned long> grab(Display *d, Window w, int width, int height);
unsigned long namedpixel(Display *d, const char *name);

// The picture model.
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
// Returns the generation caught, or -1 when the lines stop or go wrong.
int catchgeneration(Display *d, running &p, int n, Window drawing, picture &pic);
// Where two pictures first differ, or "" when they are equal.
std::string firstdifference(const picture &got, const picture &want);
