#pragma once
// The engine's PNG writer: 8-bit grey or RGB, unfiltered rows, one IDAT chunk, written
// under a temporary name and moved into place so the final name only ever holds a whole
// file. Failures come back as false and a message; nothing is thrown.
#include <string>

namespace sig {

bool write_png_gray8(const std::string& path, int width, int height, const unsigned char* pixels,
                     std::string* error = nullptr);
bool write_png_rgb8(const std::string& path, int width, int height, const unsigned char* pixels,
                    std::string* error = nullptr);

// How a picture file came out.
enum class PictureWrite { written, name_taken, failed };

// Writes a new picture without ever replacing a file: the temporary file is created
// exclusively and moved into place only when the name is still free. name_taken when the
// path (or its temporary) already exists, so the caller can try the next name.
PictureWrite write_png_new(const std::string& path, int width, int height, int channels,
                           const unsigned char* pixels, std::string* error);

// Writes a received picture into `folder` ("." when empty, created with its parents) as
// base + ".png", or base + "-N.png" with N = 2..99 when a name is taken, never replacing
// an existing file, even one made in the meantime by another receiver. Returns the path,
// or empty after printing "<prefix>: <message>" on standard error.
std::string write_picture(const std::string& prefix, const std::string& folder, const std::string& base,
                          int width, int height, int channels, const unsigned char* pixels);

// "%Y%m%d-%H%M%S" of the UTC second floor(t).
std::string picture_stamp(double t);
// Hz as whole kHz, halves away from zero.
std::string khz_text(double hz);

}  // namespace sig
