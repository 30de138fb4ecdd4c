// Pictures as files: PNG through libpng and animated GIF through giflib,
// each written and read back strictly by the format's own library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 8-bit RGB, row by row, no padding.
struct rgbimage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

bool writepng(const std::string &path, const rgbimage &image);
// Any error, a CRC error in any chunk among them, fails the read.
bool readpng(const std::string &path, rgbimage &image, std::string &error);

// Any PNG as 0xAARRGGBB, row by row, the alpha not premultiplied.
bool readpngargb(const std::string &path, int &width, int &height,
                 std::vector<std::uint32_t> &argb, std::string &error);

// An animation: frames of one size with their delays, each labelled with
// the generation it shows (kept in the file as a comment before the frame).
struct frame {
    rgbimage image;
    int generation = -1;
    int delaycs = 0;  // hundredths of a second
};

// Each frame after the first stores only the rectangle that changed, with
// unchanged pixels transparent over the one before; the animation loops.
bool writegif(const std::string &path, const std::vector<frame> &frames,
              std::string &error);
// The frames as a viewer shows them, each composited over the ones before.
bool readgif(const std::string &path, std::vector<frame> &frames, std::string &error);
