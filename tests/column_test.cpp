// The program's own drawing code, fed chosen values, on a private server.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "display/generation.h"
#include "display/window.h"
#include "evolution/population.h"
#include "harness/picture.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

static unsigned long at(const picture &pic, int x, int y)
{
    return pic[static_cast<std::size_t>(y * picwidth + x)];
}

// Every XFlush of the drawing code comes here first: while counting, each
// call records how many requests went out since the one before.
static bool countflushes = false;
static unsigned long lastrequest = 0;
static std::vector<unsigned long> requestsperflush;

extern "C" int XFlush(Display *d)
{
    using flushfn = int (*)(Display *);
    static auto real = reinterpret_cast<flushfn>(dlsym(RTLD_NEXT, "XFlush"));
    if (countflushes) {
        requestsperflush.push_back(NextRequest(d) - lastrequest);
        lastrequest = NextRequest(d);
    }
    return real(d);
}

// The program's window, made by its own start-up code on a private
// server, which goes away with the test whatever happens in it.
class column_test : public ::testing::Test {
  protected:
    xserver server;

    void SetUp() override
    {
        server = startxserver();
        ASSERT_FALSE(server.name.empty());
        char name[] = "column_test", opt[] = "-display";
        char *argv[] = {name, opt, server.name.data(), nullptr};
        int argc = 3;
        makewindow(&argc, argv);
        initsine();
        showwindow();
        XWindowAttributes a{};
        while (!XtIsRealized(theDraw) ||
               !XGetWindowAttributes(XtDisplay(theDraw), XtWindow(theDraw), &a) ||
               a.map_state != IsViewable)
            XtAppProcessEvent(app, XtIMAll);
    }
    void TearDown() override
    {
        stopxserver(server);
    }
};

TEST_F(column_test, bars_dots_and_zero_line_follow_the_values)
{
    // Rank r is child 99 - r; rank 9, drawn last, holds the chosen values.
    const double chosen[] = {300.0,   -300.0, 0.7,    -0.7, 1.9,  -1.9,
                             0.0,     0.99,   -0.99,  1.0,  -1.0, 299.99,
                             -299.99, 150.5,  -150.5, 2.0,  -2.0, 7.0};
    constexpr int nchosen = sizeof chosen / sizeof chosen[0];
    for (int r = 0; r < nsurvivors; r++) {
        bestones[r] = {99 - r, 0};
        for (int j = 0; j < npoints; j++) {
            double v = (j < nchosen) ? chosen[j] : (j * 37 % 601) - 300.0;
            kids[99 - r][j] = (r == 9) ? v : -v / (r + 1);
        }
    }
    drawpass();
    XSync(XtDisplay(theDraw), False);

    Display *d = XOpenDisplay(server.name.c_str());
    ASSERT_NE(d, nullptr);
    picture pic = grab(d, XtWindow(theDraw), picwidth, picheight);
    palette pal = programpalette(d);
    picture want(pic.size(), pal.bground);
    for (int r = 0; r < nsurvivors; r++)
        for (int j = 0; j < npoints; j++)
            paintcolumn(want, pal, serverdot(d), j, kids[99 - r][j], sinearr[j]);
    EXPECT_EQ(firstdifference(pic, want), "");

    // The rules that matter, pixel by pixel, for columns x = 7j .. 7j+6.
    struct {
        int j, y;
        unsigned long px;
        const char *why;
    } checks[] = {
        {0, 0, pal.line, "300 reaches row 0"},
        {1, 599, pal.line, "-300 reaches the bottom edge"},
        {1, 301, pal.line, "-300 hangs from row 300"},
        {2, 299, pal.bground, "0.7 draws no bar"},
        {3, 301, pal.bground, "-0.7 draws no bar"},
        {4, 299, pal.line, "1.9 draws row 299"},
        {4, 298, pal.bground, "1.9 draws one row only"},
        {5, 300, pal.zerox, "-1.9 draws row 300, under the zero line"},
        {5, 301, pal.bground, "-1.9 draws one row only"},
        {11, 1, pal.line, "299.99 truncates to 299"},
        {11, 0, pal.bground, "299.99 stops short of row 0"},
        {12, 598, pal.line, "-299.99 truncates to -299"},
        {12, 599, pal.bground, "-299.99 stops short of the bottom"},
        {17, 293, pal.line, "7 reaches row 293"},
        {17, 292, pal.bground, "7 stops at row 293"},
    };
    for (auto c : checks)
        for (int x = 7 * c.j; x < 7 * c.j + 7; x++)
            EXPECT_EQ(at(pic, x, c.y), c.px) << c.why << " at x=" << x;
    for (int x = 0; x < picwidth; x++)
        ASSERT_EQ(at(pic, x, 300), pal.zerox) << "zero line at x=" << x;
    for (int y = 0; y < picheight; y++)
        for (int x = 7 * 75; x < 7 * 76; x++)
            ASSERT_NE(at(pic, x, y), pal.sinetarg)
                << "the dot of column 75 lies below the window";

    // The pass adopted the ranked children as survivors, in rank order.
    for (int r = 0; r < nsurvivors; r++)
        EXPECT_EQ(std::memcmp(survivors[r], kids[99 - r], sizeof survivors[r]), 0) << r;
    XCloseDisplay(d);
}

// Each column reaches the server as soon as it is drawn: one flush after
// every column's requests, one after each rank and one at the end.
TEST_F(column_test, every_column_is_flushed_after_its_requests)
{
    for (int r = 0; r < nsurvivors; r++) {
        bestones[r] = {r, 0};
        for (int j = 0; j < npoints; j++)
            kids[r][j] = (j % 3 - 1) * 100.0;  // rising, none and hanging bars
    }
    XSync(XtDisplay(theDraw), False);
    requestsperflush.clear();
    lastrequest = NextRequest(XtDisplay(theDraw));
    countflushes = true;
    drawpass();
    countflushes = false;

    ASSERT_EQ(requestsperflush.size(), 1011u);
    for (int r = 0; r < nsurvivors; r++) {
        for (int j = 0; j < npoints; j++) {
            // clear, bar, dot and line, each with its colour: at least 6
            unsigned long n = requestsperflush[static_cast<std::size_t>(r * 101 + j)];
            ASSERT_GE(n, 6u) << "rank " << r << " column " << j;
            ASSERT_LE(n, 8u) << "rank " << r << " column " << j;
        }
        EXPECT_EQ(requestsperflush[static_cast<std::size_t>(r * 101 + 100)], 0u)
            << "after rank " << r;
    }
    EXPECT_EQ(requestsperflush.back(), 0u);
}
