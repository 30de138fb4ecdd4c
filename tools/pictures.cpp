// Runs the real program under a private Xvfb, clicks, and saves what its
// window shows after chosen generations: stills as PNG, and an animation
// of a stretch of generations as an animated GIF whose frame delay is the
// generation period measured on the way.
//   vorbel-pictures DIR [STILLS [FRAMES]]
// STILLS and FRAMES are lists like 0,50,200 or 0-100,110-300/10 (every
// tenth); they default to 0,50,200 and 0-100,110-300/10. Writes
// DIR/generation-N.png for each still and DIR/vorbel-run.gif.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/imagefile.h"
#include "harness/picture.h"
#include "harness/process.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

using clk = std::chrono::steady_clock;

// "a,b-c,d-e/s" as a set of generations.
static bool parselist(const std::string &text, std::set<int> &out)
{
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        int a = 0, b = 0, step = 1;
        char dash = 0, slash = 0;
        std::istringstream in(item);
        if (!(in >> a))
            return false;
        b = a;
        if (in >> dash && (dash != '-' || !(in >> b)))
            return false;
        if (in >> slash && (slash != '/' || !(in >> step) || step < 1))
            return false;
        if (a < 0 || b < a)
            return false;
        for (int g = a; g <= b; g += step)
            out.insert(g);
    }
    return !out.empty();
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char **argv)
{
    std::set<int> stills, frames;
    if (argc < 2 || argc > 4 || !parselist(argc > 2 ? argv[2] : "0,50,200", stills) ||
        !parselist(argc > 3 ? argv[3] : "0-100,110-300/10", frames)) {
        std::fprintf(stderr, "usage: vorbel-pictures DIR [STILLS [FRAMES]]\n");
        return 2;
    }
    std::string dir = argv[1];
    std::set<int> wanted = stills;
    wanted.insert(frames.begin(), frames.end());

    xserver server = startxserver();
    Display *d = server.name.empty() ? nullptr : XOpenDisplay(server.name.c_str());
    if (!d) {
        std::fprintf(stderr, "vorbel-pictures: could not start Xvfb\n");
        stopxserver(server);
        return 1;
    }
    running prog = startheld(server.name, wanted);
    Window shell = findvorbel(d, 10000);
    Window drawing = drawingarea(d, shell);
    int status = shell ? 0 : 1;
    if (shell)
        click(d, drawing);

    std::vector<frame> animation;
    std::vector<double> periods;  // between lines of generations left to run
    int next = 0;
    clk::time_point last{};
    for (int want : wanted) {
        if (status != 0)
            break;
        std::string line;
        continueheld(prog);  // held since the last picture was taken
        while (next < want && readline(prog, line, 2000)) {
            auto now = clk::now();
            if (next > 0 && !wanted.count(next - 1))
                periods.push_back(
                    std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            next++;
        }
        picture pic;
        // Held until the picture is written: the tool's own work must not
        // make it late for the next.
        int got = catchheld(d, prog, next, drawing, pic, true);
        next = got + 1;
        last = clk::now();
        if (got != want) {
            std::fprintf(stderr, "vorbel-pictures: no picture of generation %d: %s\n",
                         want, whynotcaught(got).c_str());
            status = 1;
            break;
        }
        rgbimage image = torgb(d, pic);
        if (stills.count(want)) {
            std::string path = dir + "/generation-" + std::to_string(want) + ".png";
            if (!writepng(path, image)) {
                std::fprintf(stderr, "vorbel-pictures: cannot write %s\n", path.c_str());
                status = 1;
            }
            std::printf("%s\n", path.c_str());
        }
        if (frames.count(want))
            animation.push_back({image, want, 0});
    }
    stopvorbel(prog);
    XCloseDisplay(d);
    stopxserver(server);

    if (status == 0) {
        double period = median(periods);
        int delay = period > 0 ? static_cast<int>(period / 10 + 0.5) : 12;
        for (auto &f : animation)
            f.delaycs = delay;
        std::string path = dir + "/vorbel-run.gif", error;
        if (!writegif(path, animation, error)) {
            std::fprintf(stderr, "vorbel-pictures: cannot write %s: %s\n", path.c_str(),
                         error.c_str());
            return 1;
        }
        std::printf("%s: %zu frames, %d/100 s apart (period measured: %.1f ms over %zu "
                    "generations)\n",
                    path.c_str(), animation.size(), delay, period, periods.size());
    }
    return status;
}
