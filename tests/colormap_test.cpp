// An 8-bit PseudoColor screen whose colour cells another client already
// holds: each colour that cannot be allocated is drawn with the cell
// nearest to it in RGB whose colour no colour before it has taken (or,
// when every cell's colour is taken, the nearest of all), and the program
// says so, naming the cell. Each case stores chosen colours in the held
// cells so that the rule meets one of its corners.
#include "tests/xfixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

static const char *const names[4] = {"powderblue", "seagreen", "rosybrown", "yellow2"};

struct rgb {
    int r, g, b;  // 0..255, stored as v * 257
};

enum class fill {
    formula,   // each held cell a colour of its own, from its pixel value
    grayramp,  // grays of levels 2, 6, ..., 254 in turn
    plain,     // one colour in every held cell but those listed
};

struct crowding {
    const char *name;
    int leave;  // free cells left for the program
    fill how;
    rgb plaincolour;
    std::vector<std::pair<unsigned long, rgb>> cells;  // held cells of chosen colours
    std::array<long, 4> want;  // the pixels the case is made to give; -1: not fixed
};

void PrintTo(const crowding &c, std::ostream *os)
{
    *os << c.name;
}

static long long distance(const XColor &a, const XColor &b)
{
    long long dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
    return dr * dr + dg * dg + db * db;
}

static bool samecolour(const XColor &a, const XColor &b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

static std::string warning(const char *name, const XColor &cell)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "vorbel: no free colour cell for \"%s\"; drawing it with the nearest "
                  "colour in the colormap, pixel %lu (#%02x%02x%02x)\n",
                  name, cell.pixel, cell.red >> 8, cell.green >> 8, cell.blue >> 8);
    return line;
}

// The server's own cells, black and white, sit at the top of the map in
// the cases made by hand, so that the test can hold pixel 0.
class crowdedmap : public xprogram {
  protected:
    Display *hog = nullptr;  // holds the cells
    fill how = fill::formula;

    std::string screen() override
    {
        return "1024x768x8";
    }
    // Without RENDER the server allocates no colours of its own beyond
    // black and white.
    std::vector<std::string> serverargs() override
    {
        if (how == fill::formula)
            return {};
        if (how == fill::grayramp)
            return {"-extension", "RENDER"};
        return {"-extension", "RENDER", "-blackpixel", "255", "-whitepixel", "254"};
    }
    void TearDown() override
    {
        if (hog)
            XCloseDisplay(hog);
        xprogram::TearDown();
    }
    void holdcells(const crowding &c)
    {
        hog = XOpenDisplay(server.name.c_str());
        ASSERT_NE(hog, nullptr);
        Colormap cm = DefaultColormap(hog, DefaultScreen(hog));
        std::vector<unsigned long> held;
        unsigned long px;
        while (XAllocColorCells(hog, cm, False, nullptr, 0, &px, 1))
            held.push_back(px);
        ASSERT_GT(held.size(), 100u);
        for (int i = 0; i < c.leave; i++) {
            XFreeColors(hog, cm, &held.back(), 1, 0);
            held.pop_back();
        }
        for (auto [pixel, colour] : c.cells)
            ASSERT_NE(std::find(held.begin(), held.end(), pixel), held.end())
                << "pixel " << pixel << " cannot be held here";
        for (std::size_t i = 0; i < held.size(); i++) {
            unsigned long p = held[i];
            rgb colour{};
            if (c.how == fill::grayramp) {
                int level = static_cast<int>(2 + 4 * (i % 64));
                colour = {level, level, level};
            } else if (c.how == fill::formula) {
                colour = {static_cast<int>(p * 37 % 256), static_cast<int>(p * 91 % 256),
                          static_cast<int>(p * 53 % 256)};
            } else {
                colour = c.plaincolour;
                for (auto [pixel, chosen] : c.cells)
                    if (pixel == p)
                        colour = chosen;
            }
            XColor x{};
            x.pixel = p;
            x.red = static_cast<unsigned short>(colour.r * 257);
            x.green = static_cast<unsigned short>(colour.g * 257);
            x.blue = static_cast<unsigned short>(colour.b * 257);
            x.flags = DoRed | DoGreen | DoBlue;
            XStoreColor(hog, cm, &x);
        }
        XSync(hog, False);
    }
    std::vector<XColor> colormap()
    {
        int n = DefaultVisual(d, DefaultScreen(d))->map_entries;
        std::vector<XColor> cells(static_cast<std::size_t>(n));
        for (int i = 0; i < n; i++)
            cells[static_cast<std::size_t>(i)].pixel = static_cast<unsigned long>(i);
        XQueryColors(d, DefaultColormap(d, DefaultScreen(d)), cells.data(), n);
        return cells;
    }
    // The rule, worked out on the colormap as the server reads it back:
    // the pixel of each colour, and the warnings the program must print.
    // allocated[i] is the cell colour i got by allocation, or -1.
    std::string applyrule(const long allocated[4], unsigned long pixels[4])
    {
        std::vector<XColor> cells = colormap();
        Colormap cm = DefaultColormap(d, DefaultScreen(d));
        std::vector<XColor> settled;
        std::string warnings;
        for (int i = 0; i < 4; i++) {
            if (allocated[i] >= 0) {
                pixels[i] = static_cast<unsigned long>(allocated[i]);
                settled.push_back(cells[pixels[i]]);
                continue;
            }
            XColor want, screen;
            EXPECT_TRUE(XLookupColor(d, cm, names[i], &want, &screen));
            const XColor *best = nullptr;
            for (bool avoidtaken : {true, false}) {
                for (const XColor &cell : cells) {
                    bool taken = false;
                    for (const XColor &s : settled)
                        taken |= samecolour(cell, s);
                    if ((!avoidtaken || !taken) &&
                        (!best || distance(cell, want) < distance(*best, want)))
                        best = &cell;
                }
                if (best)
                    break;
            }
            settled.push_back(*best);
            pixels[i] = best->pixel;
            warnings += warning(names[i], *best);
        }
        return warnings;
    }
};

class colormap_test : public crowdedmap, public ::testing::WithParamInterface<crowding> {
  protected:
    void SetUp() override
    {
        how = GetParam().how;
        crowdedmap::SetUp();
    }
};

TEST_P(colormap_test, stand_ins_follow_the_rule_and_are_named)
{
    const crowding &c = GetParam();
    holdcells(c);
    Window drawing = area(start());
    std::string err = readall(prog.err, 500);
    std::printf("%s", err.c_str());

    // A colour that is not warned about was allocated: its cell is the
    // one the test's own allocation of the name shares.
    Colormap cm = DefaultColormap(d, DefaultScreen(d));
    long allocated[4];
    for (int i = 0; i < 4; i++) {
        allocated[i] = -1;
        std::string head =
            std::string("vorbel: no free colour cell for \"") + names[i] + "\"";
        if (err.find(head) != std::string::npos)
            continue;
        XColor screen, exact;
        ASSERT_TRUE(XAllocNamedColor(d, cm, names[i], &screen, &exact))
            << names[i] << " was neither allocated nor stood in for";
        allocated[i] = static_cast<long>(screen.pixel);
    }
    unsigned long pixels[4];
    std::string expected = applyrule(allocated, pixels);
    // The toolkit warns too, of the shell's default background: its lines
    // start "Warning: ". The program's own lines must be exactly these.
    std::string own;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("vorbel: ", 0) == 0)
            own += line + "\n";
        else
            EXPECT_EQ(line.rfind("Warning: ", 0), 0u) << "not the toolkit's: " << line;
    }
    EXPECT_EQ(own, expected);
    for (std::size_t i = 0; i < 4; i++) {
        if (c.want[i] >= 0) {
            EXPECT_EQ(static_cast<long>(pixels[i]), c.want[i])
                << "the case does not make " << names[i] << " meet what it is made for";
        }
    }

    // Idle and running, the window is drawn in those pixels.
    palette pal{pixels[0], pixels[1], pixels[2], pixels[3]};
    picture idle = grab(d, drawing, picwidth, picheight);
    EXPECT_EQ(firstdifference(idle, picture(idle.size(), pal.bground)), "");
    click(d, drawing);
    picture pic;
    int got = catchgeneration(d, prog, 0, drawing, pic);
    ASSERT_GE(got, 0) << whynotcaught(got);
    EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, serverdot(d))), "");
}

// The four colours in turn: powderblue (176, 224, 230), seagreen (46, 139,
// 87), rosybrown (188, 143, 143), yellow2 (238, 238, 0). The cases made by
// hand fill the other held cells with blue (0, 0, 255), farther from each
// of them than the cells chosen for it, and than the server's black and
// white.
constexpr rgb blue{0, 0, 255};
constexpr rgb powderblue{176, 224, 230};
constexpr rgb seagreen{46, 139, 87};
constexpr rgb yellow2{238, 238, 0};
INSTANTIATE_TEST_SUITE_P(
    crowded, colormap_test,
    ::testing::Values(
        crowding{"many_colours", 0, fill::formula, {}, {}, {-1, -1, -1, -1}},
        crowding{
            "many_colours_two_cells_left", 2, fill::formula, {}, {}, {-1, -1, -1, -1}},
        // rosybrown and yellow2 have the same nearest gray, in several cells.
        crowding{"gray_ramp", 0, fill::grayramp, {}, {}, {-1, -1, -1, -1}},
        // rosybrown's nearest cell is seagreen's; the nearest free one is
        // pixel 0.
        crowding{"nearest_free_cell_is_pixel_0",
                 0,
                 fill::plain,
                 blue,
                 {{1, powderblue}, {2, seagreen}, {0, {30, 143, 143}}, {3, yellow2}},
                 {1, 2, 0, 3}},
        // Each colour's nearest cell is the one the colour before it
        // stands on, so each entry of the settled list turns one away.
        crowding{"nearest_cell_is_the_one_before_it_took",
                 0,
                 fill::plain,
                 blue,
                 {{1, {127, 192, 176}},
                  {2, {174, 143, 137}},
                  {3, {208, 181, 86}},
                  {4, {238, 238, 120}}},
                 {1, 2, 3, 4}},
        // The nearest cells differ from powderblue's in one channel only,
        // above or below it: red, red, green.
        crowding{"nearest_cell_shares_two_channels",
                 0,
                 fill::plain,
                 blue,
                 {{1, powderblue},
                  {2, {46, 224, 230}},
                  {3, {188, 224, 230}},
                  {4, {176, 238, 230}}},
                 {1, 2, 3, 4}},
        // ... and in blue, green, blue.
        crowding{"nearest_cell_shares_two_other_channels",
                 0,
                 fill::plain,
                 blue,
                 {{1, powderblue},
                  {2, {176, 224, 87}},
                  {3, {176, 143, 230}},
                  {4, {176, 224, 231}}},
                 {1, 2, 3, 4}},
        // Three colours in all, the held cells' gray and the server's black
        // and white: yellow2 shares the nearest cell of all, powderblue's.
        crowding{"fewer_colours_than_four",
                 0,
                 fill::plain,
                 {200, 200, 200},
                 {},
                 {0, 255, 254, 0}}),
    [](const auto &p) { return std::string(p.param.name); });

// With standard error closed the X connection must not take its
// descriptor: the warnings would be written into the X protocol.
class closed_error_test : public crowdedmap {};

TEST_F(closed_error_test, warnings_stay_out_of_the_connection)
{
    holdcells(crowding{"", 0, fill::formula, {}, {}, {}});
    prog = startvorbel(server.name, {}, stdoutkind::pipe,
                       {"sh", "-c", "exec \"$0\" \"$@\" 2>&-"});
    Window drawing = area(findvorbel(d, onitsway, prog.pid));
    ASSERT_NE(drawing, 0u) << "no vorbel window appeared";
    EXPECT_EQ(fdtarget(prog.pid, 2), "/dev/null");

    long none[4] = {-1, -1, -1, -1};
    unsigned long pixels[4];
    applyrule(none, pixels);
    palette pal{pixels[0], pixels[1], pixels[2], pixels[3]};
    click(d, drawing);
    // Two pictures, the second after the first has been let go.
    for (int next = 0, k = 0; k < 2; k++) {
        picture pic;
        int got = catchgeneration(d, prog, next, drawing, pic);
        ASSERT_GE(got, 0) << whynotcaught(got);
        EXPECT_EQ(firstdifference(pic, expectedafter(got, pal, serverdot(d))), "");
        next = got + 1;
    }
    EXPECT_EQ(waitexit(prog, 0), -1) << "it lost its connection";
}
