// Runs the real program under a private Xvfb, clicks, and saves the
// drawing area as PNG after each generation asked for.
//   vorbel-pictures DIR GENERATION...
// writes DIR/generation-N.png for each N, in increasing order.
#include <X11/Xlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness/picture.h"
#include "harness/process.h"
#include "harness/xserver.h"
#include "harness/xwindow.h"

static void chunk(std::FILE *f, const char *type, const std::vector<unsigned char> &data)
{
    unsigned char head[8];
    auto n = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; i++)
        head[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    for (int i = 0; i < 4; i++)
        head[4 + i] = static_cast<unsigned char>(type[i]);
    uLong crc = crc32(0, head + 4, 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    unsigned char tail[4];
    for (int i = 0; i < 4; i++)
        tail[i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    std::fwrite(head, 1, 8, f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fwrite(tail, 1, 4, f);
}

static bool writepng(const std::string &path, const std::vector<unsigned char> &rgb,
                     int w, int h)
{
    std::vector<unsigned char> raw;  // each row: filter type 0, then RGB
    for (int y = 0; y < h; y++) {
        raw.push_back(0);
        auto row = rgb.begin() + 3 * w * y;
        raw.insert(raw.end(), row, row + 3 * w);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> z(size);
    if (compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;
    z.resize(size);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::fwrite(signature, 1, 8, f);
    std::vector<unsigned char> ihdr = {0,
                                       0,
                                       static_cast<unsigned char>(w >> 8),
                                       static_cast<unsigned char>(w),
                                       0,
                                       0,
                                       static_cast<unsigned char>(h >> 8),
                                       static_cast<unsigned char>(h),
                                       8,
                                       2,
                                       0,
                                       0,
                                       0};
    chunk(f, "IHDR", ihdr);
    chunk(f, "IDAT", z);
    chunk(f, "IEND", {});
    return std::fclose(f) == 0;
}

static std::vector<unsigned char> torgb(Display *d, const picture &pic)
{
    std::map<unsigned long, XColor> colours;
    std::vector<unsigned char> rgb;
    for (unsigned long px : pic) {
        auto it = colours.find(px);
        if (it == colours.end()) {
            XColor c{};
            c.pixel = px;
            XQueryColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
            it = colours.emplace(px, c).first;
        }
        for (unsigned short v : {it->second.red, it->second.green, it->second.blue})
            rgb.push_back(static_cast<unsigned char>(v >> 8));
    }
    return rgb;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: vorbel-pictures DIR GENERATION...\n");
        return 2;
    }
    std::string dir = argv[1];
    xserver server = startxserver();
    Display *d = server.name.empty() ? nullptr : XOpenDisplay(server.name.c_str());
    if (!d) {
        std::fprintf(stderr, "vorbel-pictures: could not start Xvfb\n");
        return 1;
    }
    running prog = startvorbel(server.name);
    Window shell = findvorbel(d, 10000);
    Window drawing = drawingarea(d, shell);
    int status = shell ? 0 : 1;
    click(d, drawing);
    int next = 0;
    for (int i = 2; i < argc && status == 0; i++) {
        int want = std::atoi(argv[i]);
        std::string line;
        while (next < want && readline(prog, line, 2000))
            next++;
        picture pic;
        int got = catchgeneration(d, prog, next, drawing, pic);
        next = got + 1;
        std::string path = dir + "/generation-" + std::to_string(want) + ".png";
        if (got != want || !writepng(path, torgb(d, pic), picwidth, picheight)) {
            std::fprintf(stderr, "vorbel-pictures: no picture of generation %d\n", want);
            status = 1;
        } else {
            std::printf("%s\n", path.c_str());
        }
    }
    stopvorbel(prog);
    XCloseDisplay(d);
    stopxserver(server);
    return status;
}
