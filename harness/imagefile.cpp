/*
 * Moves RGB pictures between memory and PNG or GIF files, reporting failure by a false return, in
 * most functions with a message as well. PNG uses libpng's simplified calls, except in the strict
 * RGB reader, where the two callbacks jump back into it on an error or warning. The GIF writer
 * builds one colour table, then stores each frame as its difference from the one before. The GIF
 * reader reverses this by painting the frames in order onto one canvas, and recovers the
 * generation number from the comment text the writer put in.
 */
#include "harness/imagefile.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

bool writepng(const std::string &path, const rgbimage &image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng the rows are tightly packed. The second test makes a mere
    // warning count as failure too.
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) !=
               0 &&
           png.warning_or_error == 0;
}

// libpng reports errors by longjmp; the message is kept for the caller.
static void pngerror(png_structp png, png_const_charp message)
{
    // The pointer is the caller's error string, registered by readpng when it created the read
    // struct.
    auto *error = static_cast<std::string *>(png_get_error_ptr(png));
    *error = message;
    // libpng does not allow an error handler to return, so control goes back to the setjmp in
    // readpng.
    png_longjmp(png, 1);
}

static void pngwarning(png_structp png, png_const_charp message)
{
    pngerror(png, message);  // strict: a warning is an error too
}

bool readpngargb(const std::string &path, int &width, int &height,
                 std::vector<std::uint32_t> &argb, std::string &error)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        return false;
    }
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it. The second call then converts to this layout.
    image.format = PNG_FORMAT_ARGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    argb.clear();
    // The bytes come in the order A, R, G, B, and the shifts give the same word on any byte order:
    // 80 10 20 30 becomes 0x80102030.
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
        argb.push_back(std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                       std::uint32_t{bytes[i + 2]} << 8 | std::uint32_t{bytes[i + 3]});
    return true;
}

bool readpng(const std::string &path, rgbimage &image, std::string &error)
{
    std::FILE *f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, pngerror, pngwarning);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    bool ok = false;
    // The first pass returns 0; a libpng error returns here again with a nonzero value and falls
    // through to the cleanup. ok is set only after the last libpng call, so it is still false
    // then.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        // A CRC error in any chunk, critical or ancillary, stops the read.
        png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
        png_read_info(png, info);
        // No conversion is requested, so the three bytes a pixel assumed below hold only for this
        // format. png_error leaves by the same jump as libpng's own errors.
        if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB ||
            png_get_bit_depth(png, info) != 8)
            png_error(png, "not 8-bit RGB");
        image.width = static_cast<int>(png_get_image_width(png, info));
        image.height = static_cast<int>(png_get_image_height(png, info));
        // Sized in full before row pointers are taken, since a later resize could move the buffer
        // under them.
        image.rgb.assign(static_cast<std::size_t>(image.width * image.height * 3), 0);
        for (int y = 0; y < image.height; y++)
            rows.push_back(image.rgb.data() +
                           static_cast<std::size_t>(y * image.width * 3));
        png_read_image(png, rows.data());
        png_read_end(png, info);  // reads up to IEND and checks its CRC
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ok;
}

using rgb = std::array<std::uint8_t, 3>;

// i counts pixels, not bytes: pixel 5 starts at byte 15.
static rgb pixelat(const rgbimage &image, std::size_t i)
{
    return {image.rgb[3 * i], image.rgb[3 * i + 1], image.rgb[3 * i + 2]};
}

// The application extension for looping: sub-block id 1, then a 16-bit repeat count, where 0 means
// forever. The length 11 leaves out the string's terminating zero.
static void putloop(GifFileType *gif)
{
    static const unsigned char netscape[] = "NETSCAPE2.0";
    static const unsigned char forever[] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, netscape);
    EGifPutExtensionBlock(gif, 3, forever);
    EGifPutExtensionTrailer(gif);
}

bool writegif(const std::string &path, const std::vector<frame> &frames,
              std::string &error)
{
    if (frames.empty()) {
        error = "no frames";
        return false;
    }
    // One colour table for all frames; the entry after the colours is
    // the transparent one.
    std::map<rgb, int> index;
    for (auto &f : frames)
        for (std::size_t i = 0; i < f.image.rgb.size() / 3; i++)
            index.emplace(pixelat(f.image, i), 0);
    // A GIF table holds at most 256 entries, and one is kept for transparency.
    if (index.size() > 255) {
        error = "more than 255 colours";
        return false;
    }
    // Table sizes are powers of two. Four colours need five entries, so bits ends at 3 and the
    // table has 8.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(index.size()) + 1)
        bits++;
    ColorMapObject *map = GifMakeMapObject(1 << bits, nullptr);
    int n = 0;
    // Fills the table and records each colour's position in index; n ends as the number of
    // colours, the first unused entry.
    for (auto &[colour, i] : index) {
        map->Colors[n] = {colour[0], colour[1], colour[2]};
        i = n++;
    }
    const int transparent = n;

    // Opened here, not by giflib, so that the file gets the usual mode.
    int err = 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    GifFileType *gif = fd < 0 ? nullptr : EGifOpenFileHandle(fd, &err);
    if (!gif) {
        // With no descriptor giflib was never called and err is still 0, so the code is set by
        // hand.
        if (fd >= 0)
            close(fd);
        else
            err = E_GIF_ERR_OPEN_FAILED;
        error = GifErrorString(err);
        return false;
    }
    // Selects GIF89a, which the extensions need; it must come before the screen descriptor, which
    // writes the header.
    EGifSetGifVersion(gif, true);
    const int w = frames[0].image.width, h = frames[0].image.height;
    bool ok = EGifPutScreenDesc(gif, w, h, bits, 0, map) == GIF_OK;
    putloop(gif);
    std::vector<GifPixelType> line(static_cast<std::size_t>(w));
    const rgbimage *previous = nullptr;
    for (auto &f : frames) {
        // The rectangle that differs from the frame before.
        int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
        if (previous) {
            // Starts inside out so that each changed pixel widens it: changes at (7,3) and (9,5)
            // give columns 7 to 9 and rows 3 to 5.
            x0 = w, y0 = h, x1 = -1, y1 = -1;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    auto i = static_cast<std::size_t>(y * w + x);
                    if (pixelat(f.image, i) != pixelat(*previous, i)) {
                        x0 = std::min(x0, x), x1 = std::max(x1, x);
                        y0 = std::min(y0, y), y1 = std::max(y1, y);
                    }
                }
            if (x1 < 0)
                x0 = y0 = x1 = y1 = 0;  // unchanged: one transparent pixel
        }
        GraphicsControlBlock gcb{};
        // The frame stays on screen, which the next one's transparent pixels rely on.
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = f.delaycs;
        gcb.TransparentColor = transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        std::string label = "generation " + std::to_string(f.generation);
        // The comment and control block go before the image descriptor because they apply to the
        // image that follows.
        ok = ok && EGifPutComment(gif, label.c_str()) == GIF_OK &&
             EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK &&
             EGifPutImageDesc(gif, x0, y0, x1 - x0 + 1, y1 - y0 + 1, false, nullptr) ==
                 GIF_OK;
        for (int y = y0; y <= y1 && ok; y++) {
            for (int x = x0; x <= x1; x++) {
                auto i = static_cast<std::size_t>(y * w + x);
                rgb c = pixelat(f.image, i);
                bool same = previous && c == pixelat(*previous, i);
                line[static_cast<std::size_t>(x - x0)] =
                    static_cast<GifPixelType>(same ? transparent : index[c]);
            }
            ok = EGifPutLine(gif, line.data(), x1 - x0 + 1) == GIF_OK;
        }
        previous = &f.image;
    }
    // Read before closing, which frees gif.
    if (!ok)
        error = GifErrorString(gif->Error);
    GifFreeMapObject(map);
    // Closing still writes the trailer, so it can fail after every frame succeeded.
    if (EGifCloseFile(gif, &err) != GIF_OK) {
        error = GifErrorString(err);
        ok = false;
    }
    return ok;
}

bool readgif(const std::string &path, std::vector<frame> &frames, std::string &error)
{
    int err = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &err);
    if (!gif) {
        error = GifErrorString(err);
        return false;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &err);
        return false;
    }
    rgbimage canvas{gif->SWidth, gif->SHeight, {}};
    canvas.rgb.assign(static_cast<std::size_t>(canvas.width * canvas.height * 3), 0);
    bool ok = true;
    for (int k = 0; k < gif->ImageCount && ok; k++) {
        const SavedImage &image = gif->SavedImages[k];
        const GifImageDesc &desc = image.ImageDesc;
        const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        GraphicsControlBlock gcb{};
        // A frame without a control block leaves gcb as it is; a zero here would make colour 0
        // transparent.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, k, &gcb);
        frame f;
        f.delaycs = gcb.DelayTime;
        // The comment bytes carry no terminating zero, hence the string copy. Without a matching
        // label generation stays -1.
        for (int e = 0; e < image.ExtensionBlockCount; e++) {
            const ExtensionBlock &block = image.ExtensionBlocks[e];
            if (block.Function == COMMENT_EXT_FUNC_CODE)
                std::sscanf(std::string(reinterpret_cast<char *>(block.Bytes),
                                        static_cast<std::size_t>(block.ByteCount))
                                .c_str(),
                            "generation %d", &f.generation);
        }
        if (!map || desc.Left + desc.Width > canvas.width ||
            desc.Top + desc.Height > canvas.height) {
            error = "frame " + std::to_string(k) + " lies outside the screen";
            ok = false;
            break;
        }
        for (int y = 0; y < desc.Height; y++)
            for (int x = 0; x < desc.Width; x++) {
                int c = image.RasterBits[y * desc.Width + x];
                if (c == gcb.TransparentColor)
                    continue;
                // The bad pixel is skipped and the frame is still finished and stored, but ok then
                // ends the outer loop.
                if (c >= map->ColorCount) {
                    error = "colour index out of range";
                    ok = false;
                    continue;
                }
                // Frame coordinates shift by Left and Top: on a 700-wide canvas, x 2, y 1 in a
                // frame at (7,3) is pixel 4 * 700 + 9 = 2809, byte 8427.
                auto at = static_cast<std::size_t>(
                    3 * ((desc.Top + y) * canvas.width + desc.Left + x));
                canvas.rgb[at] = map->Colors[c].Red;
                canvas.rgb[at + 1] = map->Colors[c].Green;
                canvas.rgb[at + 2] = map->Colors[c].Blue;
            }
        // A copy, so later frames painted on the canvas do not alter it.
        f.image = canvas;
        frames.push_back(f);
    }
    DGifCloseFile(gif, &err);
    return ok;
}
