/*
 * Decodes in two libpng steps, header first and pixels second, choosing the output format in
 * between; ok becomes true only when the second succeeds.
 */
#pragma once
// Reads a PNG back with libpng (an outside decoder) for the picture tests.
#include <png.h>

#include <string>
#include <vector>

struct DecodedPng {
    bool ok = false;
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;
};

inline DecodedPng read_png(const std::string& path) {
    DecodedPng out;
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // Alpha is not kept: the result is 8-bit RGB or grey.
    out.channels = (image.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    image.format = out.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    out.width = int(image.width);
    out.height = int(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    out.ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return out;
}
