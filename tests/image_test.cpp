// The pictures and the animation as files: written by the pictures tool
// from a real run, read back strictly by libpng and giflib, and equal,
// pixel for pixel, to what the evolution core predicts. The README's own
// files are held to the same, and so is the window's icon.
#include "tests/xfixture.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gif_lib.h>
#include <png.h>

#include "harness/imagefile.h"

class image_test : public xprogram {
  protected:
    std::string dir;

    void SetUp() override
    {
        xprogram::SetUp();
        char tmpl[] = "/tmp/vorbel-images-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        xprogram::TearDown();
    }
    // The picture after a generation, as RGB in this server's colours.
    rgbimage modelled(int generation)
    {
        return torgb(d, expectedafter(generation, programpalette(d), serverdot(d)));
    }
    void expectstill(const std::string &path, int generation)
    {
        rgbimage image;
        std::string error;
        ASSERT_TRUE(readpng(path, image, error)) << path << ": " << error;
        EXPECT_EQ(image.width, picwidth);
        EXPECT_EQ(image.height, picheight);
        EXPECT_TRUE(image.rgb == modelled(generation).rgb) << path;
    }
    // Every frame decodes, is labelled, follows the one before and shows
    // the picture of its generation.
    void expectanimation(const std::string &path, std::size_t count, int mindelay,
                         int maxdelay)
    {
        std::vector<frame> frames;
        std::string error;
        ASSERT_TRUE(readgif(path, frames, error)) << path << ": " << error;
        ASSERT_EQ(frames.size(), count) << path;
        int last = -1;
        for (auto &f : frames) {
            EXPECT_GT(f.generation, last) << path;
            last = f.generation;
            EXPECT_GE(f.delaycs, mindelay);
            EXPECT_LE(f.delaycs, maxdelay);
            ASSERT_EQ(f.image.width, picwidth);
            ASSERT_EQ(f.image.height, picheight);
            EXPECT_TRUE(f.image.rgb == modelled(f.generation).rgb)
                << path << ": frame of generation " << f.generation;
        }
    }
};

TEST_F(image_test, tool_writes_files_that_decode_to_the_run)
{
    pid_t pid = forkchild();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl(VORBEL_PICTURES, VORBEL_PICTURES, dir.c_str(), "0,3", "0-4,6-10/2",
              nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectstill(dir + "/generation-0.png", 0);
    expectstill(dir + "/generation-3.png", 3);
    expectanimation(dir + "/vorbel-run.gif", 8, 10, 14);  // the period is some 117 ms

    // A damaged checksum, even the empty IEND chunk's, is an error.
    std::string copy = dir + "/damaged.png";
    std::filesystem::copy_file(dir + "/generation-0.png", copy);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\0');
    f.close();
    rgbimage image;
    std::string error;
    EXPECT_FALSE(readpng(copy, image, error));
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;

    // And what libpng only warns of: a chunk that may be given once, given
    // twice (the gamma, 1/2.2, each whole with its checksum).
    std::ostringstream good;
    good << std::ifstream(dir + "/generation-0.png", std::ios::binary).rdbuf();
    std::string bytes = good.str();
    const std::string gamma("\x00\x00\x00\x04gAMA\x00\x00\xb1\x8f\x0b\xfc\x61\x05", 16);
    bytes.insert(8 + 25, gamma + gamma);  // after the signature and IHDR
    std::string warned = dir + "/twogammas.png";
    std::ofstream(warned, std::ios::binary) << bytes;
    error.clear();
    EXPECT_FALSE(readpng(warned, image, error)) << "a warning taken for no error";
    EXPECT_NE(error.find("gAMA"), std::string::npos) << error;
}

// What is not 8-bit RGB is refused, and said to be, not read three bytes
// a pixel: an RGBA picture would overrun the buffer, grey or a palette
// would come out as other colours.
TEST_F(image_test, only_8_bit_rgb_is_read)
{
    struct {
        const char *name;
        png_uint_32 format;
    } kinds[] = {{"rgba", PNG_FORMAT_RGBA},
                 {"grey", PNG_FORMAT_GRAY},
                 {"palette", PNG_FORMAT_RGB_COLORMAP},
                 {"rgb16", PNG_FORMAT_LINEAR_RGB}};
    for (auto &k : kinds) {
        SCOPED_TRACE(k.name);
        png_image write{};
        write.version = PNG_IMAGE_VERSION;
        write.width = 7;
        write.height = 5;
        write.format = k.format;
        if (k.format & PNG_FORMAT_FLAG_COLORMAP)
            write.colormap_entries = 256;
        std::vector<png_byte> pixels(PNG_IMAGE_SIZE(write), 0x80);
        std::vector<png_byte> colours(PNG_IMAGE_COLORMAP_SIZE(write), 0x40);
        std::string path = dir + "/" + k.name + ".png";
        ASSERT_TRUE(png_image_write_to_file(&write, path.c_str(), 0, pixels.data(), 0,
                                            colours.data()))
            << write.message;
        rgbimage image;
        std::string error;
        EXPECT_FALSE(readpng(path, image, error));
        EXPECT_EQ(error, "not 8-bit RGB");
    }
}

// A GIF's table holds 256 colours, one of them the transparent entry: an
// animation of 255 is written and read back as it was, one of 256 is
// refused, and said to be.
TEST_F(image_test, an_animation_of_more_than_255_colours_is_refused)
{
    for (int colours : {255, 256}) {
        SCOPED_TRACE(std::to_string(colours) + " colours");
        frame f;
        f.image.width = colours;
        f.image.height = 1;
        f.generation = 0;
        f.delaycs = 10;
        for (int i = 0; i < colours; i++)
            f.image.rgb.insert(f.image.rgb.end(), {static_cast<std::uint8_t>(i),
                                                   static_cast<std::uint8_t>(i / 2), 7});
        std::string path = dir + "/colours.gif", error;
        bool written = writegif(path, {f}, error);
        if (colours == 256) {
            EXPECT_FALSE(written);
            EXPECT_EQ(error, "more than 255 colours");
            continue;
        }
        ASSERT_TRUE(written) << error;
        std::vector<frame> back;
        ASSERT_TRUE(readgif(path, back, error)) << error;
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].image.rgb, f.image.rgb);
    }
}

// A file that is not whole, or not there, is refused with a reason, and
// so is a GIF whose frame lies outside its screen, or has a colour its map
// has not, as giflib writes one on demand; an animation of no frames, or one to a place
// that cannot be written or a device that is full, is not written.
TEST_F(image_test, a_file_not_whole_or_not_there_is_refused)
{
    frame f;
    f.image = {4, 3, std::vector<std::uint8_t>(4 * 3 * 3, 9)};
    frame noise;  // of four colours, which no run of LZW codes makes small
    noise.image = {picwidth, picheight, {}};
    for (std::uint32_t i = 0, x = 1; i < picwidth * picheight; i++) {
        x = x * 1103515245u + 12345u;
        auto v = static_cast<std::uint8_t>((x >> 24) & 3);
        noise.image.rgb.insert(noise.image.rgb.end(), {v, v, v});
    }
    const std::string gif = dir + "/whole.gif", png = dir + "/whole.png";
    std::string error;
    ASSERT_TRUE(writegif(gif, {f, f}, error)) << error;
    ASSERT_TRUE(writepng(png, f.image));
    // Each but its last 20 bytes, as a write cut short leaves it: the
    // PNG's header whole, its data not.
    for (const std::string &path : {gif, png}) {
        std::ostringstream in;
        in << std::ifstream(path, std::ios::binary).rdbuf();
        std::string bytes = in.str();
        std::ofstream(path + ".cut", std::ios::binary)
            << bytes.substr(0, bytes.size() - 20);
    }
    // A frame of 4 by 1 in a screen 4 wide, with a map of two colours.
    auto framegif = [](const std::string &path, int left, GifPixelType c) {
        int err = 0;
        GifFileType *g = EGifOpenFileName(path.c_str(), false, &err);
        ASSERT_NE(g, nullptr) << GifErrorString(err);
        GifColorType two[2] = {{0, 0, 0}, {255, 255, 255}};
        ColorMapObject *map = GifMakeMapObject(2, two);
        GifPixelType line[4] = {1, c, 1, 1};
        bool put = EGifPutScreenDesc(g, 4, 3, 1, 0, map) == GIF_OK &&
                   EGifPutImageDesc(g, left, 0, 4, 1, false, nullptr) == GIF_OK &&
                   EGifPutLine(g, line, 4) == GIF_OK;
        GifFreeMapObject(map);
        ASSERT_EQ(EGifCloseFile(g, &err), GIF_OK) << GifErrorString(err);
        ASSERT_TRUE(put);
    };
    // At column 2; and in place, with a colour of index 2, the first that
    // the two bits of its codes hold and its map has not.
    const std::string outside = dir + "/outside.gif", pastmap = dir + "/pastmap.gif";
    framegif(outside, 2, 1);
    framegif(pastmap, 0, 2);
    const std::string missing = dir + "/missing";
    std::vector<frame> frames;
    rgbimage image;
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
    const struct {
        const char *what;
        std::function<bool(std::string &)> act;
        const char *said;  // the start of what it says
    } cases[] = {
        {"a GIF not there", [&](std::string &e) { return readgif(missing, frames, e); },
         ""},
        {"a GIF cut short",
         [&](std::string &e) { return readgif(gif + ".cut", frames, e); }, ""},
        {"a frame outside the screen",
         [&](std::string &e) { return readgif(outside, frames, e); },
         "frame 0 lies outside the screen"},
        {"a colour past the frame's map",
         [&](std::string &e) { return readgif(pastmap, frames, e); },
         "colour index out of range"},
        {"a PNG not there", [&](std::string &e) { return readpng(missing, image, e); },
         "cannot open "},
        {"a PNG not there, as ARGB",
         [&](std::string &e) { return readpngargb(missing, width, height, argb, e); },
         missing.c_str()},
        {"a PNG cut short, as ARGB",
         [&](std::string &e) {
             return readpngargb(png + ".cut", width, height, argb, e);
         },
         ""},
        {"an animation of no frames",
         [&](std::string &e) { return writegif(dir + "/none.gif", {}, e); }, "no frames"},
        {"an animation where nothing can be written",
         [&](std::string &e) { return writegif(missing + "/x.gif", {f}, e); }, ""},
        {"an animation to a full device, all of it held until the close",
         [&](std::string &e) { return writegif("/dev/full", {f}, e); }, ""},
        {"an animation to a full device, more than giflib holds before it writes",
         [&](std::string &e) { return writegif("/dev/full", {noise}, e); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_FALSE(c.act(said));
        EXPECT_FALSE(said.empty()) << "refused without a reason";
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.gif"));
}

TEST_F(image_test, readme_files_decode_to_the_run)
{
    for (int g : {0, 50, 200})
        expectstill(VORBEL_DOCS "/generation-" + std::to_string(g) + ".png", g);
    expectanimation(VORBEL_DOCS "/vorbel-run.gif", 121, 10, 14);
    rgbimage plot;  // gnuplot's, so only read, not compared
    std::string error;
    EXPECT_TRUE(readpng(VORBEL_DOCS "/convergence.png", plot, error)) << error;
}

// The window's own icon, _NET_WM_ICON, is the installed SVG at 16, 32 and
// 48 pixels: each size, read back from the idle shell, equal pixel for
// pixel to the PNG that rsvg-convert rendered of it for this build, read
// here by libpng. A program built without the tools has no icon.
TEST_F(image_test, window_icon_is_the_svg_at_each_size)
{
    Window shell = start();
    ASSERT_NE(shell, 0u);
    property32 p = readproperty(d, shell, XInternAtom(d, "_NET_WM_ICON", False));
    if (!VORBEL_ICON_BUILT) {
        EXPECT_EQ(p.type, static_cast<Atom>(None)) << "an icon the build did not render";
        return;
    }
    ASSERT_EQ(p.type, static_cast<Atom>(XA_CARDINAL)) << "no icon on the shell";
    ASSERT_EQ(p.format, 32);
    const std::vector<unsigned long> &icon = p.values;
    std::size_t at = 0;
    for (int size : {16, 32, 48}) {
        ASSERT_GE(icon.size(), at + 2) << "no icon of " << size << " pixels";
        EXPECT_EQ(icon[at], static_cast<unsigned long>(size));
        EXPECT_EQ(icon[at + 1], static_cast<unsigned long>(size));
        std::string png = VORBEL_ICON_PNG "-" + std::to_string(size) + ".png";
        int width = 0, height = 0;
        std::vector<std::uint32_t> want;
        std::string error;
        ASSERT_TRUE(readpngargb(png, width, height, want, error)) << error;
        ASSERT_EQ(width, size);
        ASSERT_EQ(height, size);
        std::size_t pixels =
            static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
        ASSERT_GE(icon.size(), at + 2 + pixels)
            << "the icon of " << size << " is cut short";
        long differ = 0;
        std::size_t first = pixels;
        for (std::size_t i = 0; i < pixels; i++)
            if (icon[at + 2 + i] != want[i] && differ++ == 0)
                first = i;
        EXPECT_EQ(differ, 0) << differ << " pixels of the " << size
                             << "-pixel icon differ; the first, pixel " << first
                             << ", is " << std::hex << icon[at + 2 + first % pixels]
                             << ", want " << want[first % pixels];
        at += 2 + pixels;
    }
    EXPECT_EQ(at, icon.size()) << "more in _NET_WM_ICON than the three sizes";
}
