// Times the real program under a private Xvfb: start-up to a mapped
// window, the period between console lines, CPU time per generation and
// peak resident memory. Prints each run and the medians over the runs.
//   vorbel-figures [runs] [generations]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/picture.h"
#include "harness/process.h"
#include "harness/relay.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

using clk = std::chrono::steady_clock;

// Keeps the fraction, where a cast to whole milliseconds would drop it.
static double ms(clk::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 3, 1, 2, 10 gives 2.5. The vector must not be empty; the limits checked in main see to that.
static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// VmHWM is the highest resident size so far, in kB. It has to be read while the process is alive;
// without the line the result is 0.
static double peakrsskb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6));
    return 0;
}

// Results of one run: times in milliseconds, the CPU times per generation, memory in units of 1024
// kB. They are complete only when onerun returns true.
struct figures {
    double mapms, medianms, maxms, cpuperms, servercpuperms, peakmb;
};

static bool onerun(int generations, figures &fig)
{
    xserver server = startxserver();
    Display *d = server.name.empty() ? nullptr : XOpenDisplay(server.name.c_str());
    if (!d)
        return false;
    // Taken before the launch, so that process creation and exec count towards the mapping time.
    auto t0 = clk::now();
    running prog = startvorbel(server.name);
    Window shell = findvorbel(d, 10000);
    fig.mapms = ms(clk::now() - t0);
    bool ok = shell != 0;
    if (ok) {
        click(d, drawingarea(d, shell));
        std::vector<clk::time_point> at;
        std::string line;
        double cpu0 = 0, server0 = 0;
        // One line more than there are generations, as periods lie between lines: 60 generations
        // take 61 time stamps.
        while (ok && static_cast<int>(at.size()) <= generations) {
            ok = readline(prog, line, 5000);
            at.push_back(clk::now());
            // The CPU baseline is taken at the first line, which keeps start-up and window
            // creation out of the cost per generation.
            if (at.size() == 1) {
                cpu0 = cpums(prog.pid);
                server0 = cpums(server.pid);
            }
        }
        if (ok) {
            // Both processes are still running here, and exactly this many periods have passed
            // since the baseline.
            fig.cpuperms = (cpums(prog.pid) - cpu0) / generations;
            fig.servercpuperms = (cpums(server.pid) - server0) / generations;
            fig.peakmb = peakrsskb(prog.pid) / 1024;
            std::vector<double> periods;
            for (std::size_t i = 1; i < at.size(); i++)
                periods.push_back(ms(at[i] - at[i - 1]));
            fig.medianms = median(periods);
            fig.maxms = *std::max_element(periods.begin(), periods.end());
        }
    }
    // Reached on failure too. The connection is closed before the server stops, because Xlib
    // treats a lost server as fatal.
    stopvorbel(prog);
    XCloseDisplay(d);
    stopxserver(server);
    return ok;
}

// One run through a relay that counts the X protocol: the replies the
// program waits for before it maps its window (each a round trip), and
// the requests, bytes and writes of a generation, over generations 10 to
// 10 + n.
static bool protocolrun(int n)
{
    xserver server = startxserver();
    xrelay relay = server.name.empty() ? xrelay{} : startrelay(server.name);
    // The tool connects straight to the server and only the program goes through the relay, so the
    // window search and the click add nothing to the counts.
    Display *d = relay.name.empty() ? nullptr : XOpenDisplay(server.name.c_str());
    bool ok = d != nullptr;
    running prog;
    if (ok) {
        prog = startvorbel(relay.name);
        Window shell = findvorbel(d, 10000);
        relaycounts start;
        ok = relaycount(relay, start) && shell != 0;
        if (ok)
            click(d, drawingarea(d, shell));
        std::string line;
        relaycounts a{}, b{};
        for (int g = 0; ok && g <= 10 + n; g++) {
            ok = readline(prog, line, 5000);
            if (ok && g == 10)
                ok = relaycount(relay, a);
            if (ok && g == 10 + n)
                ok = relaycount(relay, b);
        }
        if (ok) {
            std::printf("X protocol before the window is mapped: %ld round trips, "
                        "%ld replies\n",
                        start.roundtripsbeforemap, start.repliesbeforemap);
            std::printf("X protocol per generation (%d generations): %.0f requests, "
                        "%.0f bytes, %.0f writes, %.2f round trips\n",
                        n, static_cast<double>(b.requests - a.requests) / n,
                        static_cast<double>(b.bytes - a.bytes) / n,
                        static_cast<double>(b.writes - a.writes) / n,
                        static_cast<double>(b.roundtrips - a.roundtrips) / n);
        }
    }
    // The relay goes after its client and before the server it forwards to. When an earlier step
    // failed, these calls get objects that were never started.
    stopvorbel(prog);
    if (d)
        XCloseDisplay(d);
    stoprelay(relay);
    stopxserver(server);
    return ok;
}

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    int generations = argc > 2 ? std::atoi(argv[2]) : 60;
    // atoi turns text that is no number into 0, so that ends here as well.
    if (runs < 1 || generations < 2) {
        std::fprintf(stderr, "usage: vorbel-figures [runs] [generations]\n");
        return 2;
    }
    std::vector<double> map, med, max, cpu, server, peak;
    std::printf("%d runs of %d generations under Xvfb\n", runs, generations);
    for (int r = 0; r < runs; r++) {
        figures f{};
        // A single failed run ends the tool without medians, since they would rest on fewer runs
        // than announced.
        if (!onerun(generations, f)) {
            std::fprintf(stderr, "run %d failed\n", r + 1);
            return 1;
        }
        std::printf("run %d: mapped %.0f ms, period median %.1f ms max %.1f ms, "
                    "cpu %.2f ms/generation (X server %.2f ms), peak rss %.1f MB\n",
                    r + 1, f.mapms, f.medianms, f.maxms, f.cpuperms, f.servercpuperms,
                    f.peakmb);
        map.push_back(f.mapms);
        med.push_back(f.medianms);
        max.push_back(f.maxms);
        cpu.push_back(f.cpuperms);
        server.push_back(f.servercpuperms);
        peak.push_back(f.peakmb);
    }
    std::printf("median: exec to mapped window %.0f ms\n", median(map));
    // The maximum shown is the median of the runs' maxima, not the largest: 90, 95 and 200 ms give
    // 95.
    std::printf("median: period between generations %.1f ms (max %.1f ms)\n", median(med),
                median(max));
    std::printf("median: cpu time per generation %.2f ms (X server %.2f ms)\n",
                median(cpu), median(server));
    std::printf("median: peak resident memory %.1f MB\n", median(peak));
    // Kept apart from the timed runs, with a server of its own, so the relay's delay does not
    // enter the figures above.
    if (!protocolrun(generations)) {
        std::fprintf(stderr, "the run through the relay failed\n");
        return 1;
    }
    return 0;
}
