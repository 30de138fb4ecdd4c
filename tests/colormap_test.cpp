// An 8-bit PseudoColor screen whose colour cells another client already
// holds: the colours that cannot be allocated are drawn with the nearest
// the colormap holds, four distinct ones, and the program says so.
#include "tests/xfixture.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

static const char *const names[4] = {"powderblue", "seagreen", "rosybrown", "yellow2"};

struct crowding {
    int leave;  // free cells left for the program
    bool gray;  // held cells a gray ramp, the server reserving only black and white
};

void PrintTo(const crowding &c, std::ostream *os)
{
    *os << c.leave << " cells left" << (c.gray ? ", gray ramp" : "");
}

class colormap_test : public xprogram, public ::testing::WithParamInterface<crowding> {
  protected:
    Display *hog = nullptr;  // holds the cells

    std::string screen() override
    {
        return "1024x768x8";
    }
    // Without RENDER the server allocates no colours of its own beyond
    // black and white.
    std::vector<std::string> serverargs() override
    {
        if (GetParam().gray)
            return {"-extension", "RENDER"};
        return {};
    }
    void TearDown() override
    {
        if (hog)
            XCloseDisplay(hog);
        xprogram::TearDown();
    }
    // Takes every free cell but the last `leave`, each with a colour of its
    // own, so that the colormap holds many distinct colours; or each with a
    // gray of levels 2, 6, ..., 254 in turn, where rosybrown and yellow2
    // have the same nearest gray, held in several cells.
    void holdcells(int leave, bool gray)
    {
        hog = XOpenDisplay(server.name.c_str());
        ASSERT_NE(hog, nullptr);
        Colormap cm = DefaultColormap(hog, DefaultScreen(hog));
        std::vector<unsigned long> held;
        unsigned long px;
        while (XAllocColorCells(hog, cm, False, nullptr, 0, &px, 1))
            held.push_back(px);
        ASSERT_GT(held.size(), 100u);
        for (int i = 0; i < leave; i++) {
            XFreeColors(hog, cm, &held.back(), 1, 0);
            held.pop_back();
        }
        for (std::size_t i = 0; i < held.size(); i++) {
            unsigned long p = held[i];
            XColor c{};
            c.pixel = p;
            if (gray) {
                auto level = static_cast<unsigned short>((2 + 4 * (i % 64)) * 257);
                c.red = c.green = c.blue = level;
            } else {
                c.red = static_cast<unsigned short>((p * 37 % 256) * 257);
                c.green = static_cast<unsigned short>((p * 91 % 256) * 257);
                c.blue = static_cast<unsigned short>((p * 53 % 256) * 257);
            }
            c.flags = DoRed | DoGreen | DoBlue;
            XStoreColor(hog, cm, &c);
        }
        XSync(hog, False);
    }
};

static long long distance(const XColor &a, const XColor &b)
{
    long long dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
    return dr * dr + dg * dg + db * db;
}

TEST_P(colormap_test, stand_ins_are_distinct_nearest_and_named)
{
    int leave = GetParam().leave;
    holdcells(leave, GetParam().gray);
    Window drawing = area(start());
    std::string err = readall(prog.err, 500);
    std::printf("%s", err.c_str());

    // The pixels the program draws with: a stand-in as its warning names
    // it, or the cell the allocation shared, which the test's own
    // allocation of the same name shares too.
    Colormap cm = DefaultColormap(d, DefaultScreen(d));
    unsigned long pixels[4];
    int warnings = 0;
    for (int i = 0; i < 4; i++) {
        std::string head = std::string("vorbel: no free colour cell for \"") + names[i] +
                           "\"; drawing it with the nearest colour in the colormap, "
                           "pixel ";
        auto at = err.find(head);
        if (at != std::string::npos) {
            warnings++;
            pixels[i] = std::stoul(err.substr(at + head.size()));
            EXPECT_EQ(err.find(head, at + 1), std::string::npos) << "warned twice";
        } else {
            XColor screen, exact;
            ASSERT_TRUE(XAllocNamedColor(d, cm, names[i], &screen, &exact))
                << names[i] << " was neither allocated nor stood in for";
            pixels[i] = screen.pixel;
        }
    }
    if (leave == 0)
        EXPECT_EQ(warnings, 4);
    else
        EXPECT_GE(warnings, 1);

    std::set<unsigned long> distinct(pixels, pixels + 4);
    ASSERT_EQ(distinct.size(), 4u) << "the four colours need four pixel values";

    // Each stand-in is the nearest cell in RGB that no colour before it
    // already uses.
    int n = DefaultVisual(d, DefaultScreen(d))->map_entries;
    std::vector<XColor> cells(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++)
        cells[static_cast<std::size_t>(i)].pixel = static_cast<unsigned long>(i);
    XQueryColors(d, cm, cells.data(), n);
    for (int i = 0; i < 4; i++) {
        XColor want, screen;
        ASSERT_TRUE(XLookupColor(d, cm, names[i], &want, &screen));
        const XColor &got = cells[pixels[i]];
        for (const XColor &c : cells) {
            bool usedbefore = false;
            for (int k = 0; k < i; k++)
                usedbefore |= c.red == cells[pixels[k]].red &&
                              c.green == cells[pixels[k]].green &&
                              c.blue == cells[pixels[k]].blue;
            if (!usedbefore) {
                ASSERT_GE(distance(c, want), distance(got, want))
                    << "pixel " << c.pixel << " is nearer to " << names[i];
            }
        }
    }

    // Idle and running, the window is drawn in those pixels.
    palette pal{pixels[0], pixels[1], pixels[2], pixels[3]};
    picture idle = grab(d, drawing, picwidth, picheight);
    EXPECT_EQ(firstdifference(idle, picture(idle.size(), pal.bground)), "");
    click(d, drawing);
    picture pic;
    int got = catchgeneration(d, prog, 0, drawing, pic);
    ASSERT_GE(got, 0);
    EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, serverdot(d))), "");
}

INSTANTIATE_TEST_SUITE_P(free, colormap_test,
                         ::testing::Values(crowding{0, false}, crowding{2, false},
                                           crowding{0, true}),
                         [](const auto &p) {
                             return (p.param.gray ? "gray_ramp_cells_left_"
                                                  : "cells_left_") +
                                    std::to_string(p.param.leave);
                         });
