#include "engine/imaging/png.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/folders.hpp"
#include "platform/owned_file.hpp"

namespace sig {
namespace {

void put_be32(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put_chunk(std::vector<unsigned char>& out, const char type[4], const unsigned char* data, std::size_t length) {
    put_be32(out, static_cast<std::uint32_t>(length));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    if (length) out.insert(out.end(), data, data + length);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + at, static_cast<uInt>(4 + length));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

void fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// The whole file image, or empty after setting the error.
std::vector<unsigned char> encode(int width, int height, int channels, const unsigned char* pixels, std::string* error) {
    if (height < 1 || width < 1 || !pixels) {
        fail(error, "invalid image dimensions");
        return {};
    }
    // The compressor takes the raw length as a 32-bit count: refuse anything that could
    // reach it, not only pictures of more than 2^31 pixels.
    const std::uint64_t pixels_count = std::uint64_t(width) * std::uint64_t(height);
    const std::uint64_t row = 1 + std::uint64_t(width) * std::uint64_t(channels);
    const std::uint64_t raw_size = row * std::uint64_t(height);
    if (pixels_count > (std::uint64_t(1) << 31) || raw_size >= (std::uint64_t(1) << 31)) {
        fail(error, "image too large");
        return {};
    }
    std::vector<unsigned char> raw(raw_size);
    for (int y = 0; y < height; ++y) {
        unsigned char* dst = raw.data() + std::size_t(y) * row;
        dst[0] = 0;
        std::memcpy(dst + 1, pixels + std::size_t(y) * (row - 1), row - 1);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw_size));
    std::vector<unsigned char> packed(packed_size);
    const int rc = compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw_size), 6);
    if (rc != Z_OK) {
        fail(error, "zlib compress2 failed: " + std::to_string(rc));
        return {};
    }
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<unsigned char> file(signature, signature + 8);
    file.reserve(8 + 25 + 12 + packed_size + 12);
    std::vector<unsigned char> ihdr;
    put_be32(ihdr, std::uint32_t(width));
    put_be32(ihdr, std::uint32_t(height));
    ihdr.push_back(8);
    ihdr.push_back(channels == 3 ? 2 : 0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    put_chunk(file, "IHDR", ihdr.data(), ihdr.size());
    put_chunk(file, "IDAT", packed.data(), packed_size);
    put_chunk(file, "IEND", nullptr, 0);
    return file;
}

// Writes the file image to `temp` (already open as fd) and closes it; false with the
// error set (and the temporary removed) on a short write or failed close.
bool write_all(int fd, const std::string& temp, const std::vector<unsigned char>& file, std::string* error) {
    std::size_t done = 0;
    int write_errno = 0;
    while (done < file.size()) {
        const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            write_errno = errno;
            break;
        }
        if (n == 0) {
            write_errno = ENOSPC;
            break;
        }
        done += std::size_t(n);
    }
    const int close_rc = ::close(fd);
    const int close_errno = close_rc != 0 ? errno : 0;
    if (done != file.size() || close_rc != 0) {
        ::unlink(temp.c_str());
        fail(error, "cannot write " + temp + ": " + std::strerror(write_errno ? write_errno : close_errno));
        return false;
    }
    return true;
}

bool write_png(const std::string& path, int width, int height, int channels, const unsigned char* pixels,
               std::string* error) {
    const std::vector<unsigned char> file = encode(width, height, channels, pixels, error);
    if (file.empty()) return false;
    const std::string temp = path + ".part";
    // A fresh file: whatever sits at the temporary name (a planted link too) goes first.
    ::unlink(temp.c_str());
    const int fd = platform::open_owned(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        fail(error, "cannot create " + temp + ": " + platform::open_owned_error(errno));
        return false;
    }
    if (!write_all(fd, temp, file, error)) return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;   // the real reason, not a guess
        ::unlink(temp.c_str());
        fail(error, "cannot rename " + temp + " to " + path + ": " + std::strerror(e));
        return false;
    }
    return true;
}

}  // namespace

bool write_png_gray8(const std::string& path, int width, int height, const unsigned char* pixels, std::string* error) {
    return write_png(path, width, height, 1, pixels, error);
}

bool write_png_rgb8(const std::string& path, int width, int height, const unsigned char* pixels, std::string* error) {
    return write_png(path, width, height, 3, pixels, error);
}

PictureWrite write_png_new(const std::string& path, int width, int height, int channels, const unsigned char* pixels,
                           std::string* error) {
    const std::vector<unsigned char> file = encode(width, height, channels, pixels, error);
    if (file.empty()) return PictureWrite::failed;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return PictureWrite::name_taken;
    const std::string temp = path + ".part";
    // Exclusive: a second receiver writing the same name at the same moment finds the
    // temporary taken and moves on to the next name instead of truncating ours.
    const int fd = platform::open_owned(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return PictureWrite::name_taken;
        fail(error, "cannot create " + temp + ": " + platform::open_owned_error(errno));
        return PictureWrite::failed;
    }
    if (!write_all(fd, temp, file, error)) return PictureWrite::failed;
    // Move into place only while the name is free (no replacing).
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // A file system without the flag: a hard link fails on an existing name too.
            e = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        }
        ::unlink(temp.c_str());
        if (e == 0) return PictureWrite::written;
        if (e == EEXIST) return PictureWrite::name_taken;
        fail(error, "cannot rename " + temp + " to " + path + ": " + std::strerror(e));
        return PictureWrite::failed;
    }
    return PictureWrite::written;
}

std::string write_picture(const std::string& prefix, const std::string& folder_setting, const std::string& base,
                          int width, int height, int channels, const unsigned char* pixels) {
    namespace fs = std::filesystem;
    const std::string folder = folder_setting.empty() ? "." : folder_setting;
    std::error_code ec;
    // Pictures say where the station listens: folders made here are the owner's alone.
    if (!platform::create_private_folder(folder)) fs::create_directories(folder, ec);
    if (ec && !fs::is_directory(folder)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", prefix.c_str(), folder.c_str(), ec.message().c_str());
        return {};
    }
    std::string error;
    for (int n = 1; n <= 99; ++n) {
        const std::string name = n == 1 ? base + ".png" : base + "-" + std::to_string(n) + ".png";
        const std::string path = (fs::path(folder) / name).string();
        switch (write_png_new(path, width, height, channels, pixels, &error)) {
        case PictureWrite::written: return path;
        case PictureWrite::failed: std::fprintf(stderr, "%s: %s\n", prefix.c_str(), error.c_str()); return {};
        case PictureWrite::name_taken: break;
        }
    }
    // Every name up to the last suffix is taken: the picture is dropped rather than
    // written over an existing one.
    std::fprintf(stderr, "%s: no free file name for %s in %s (suffixes up to 99 are taken); picture not written\n",
                 prefix.c_str(), base.c_str(), folder.c_str());
    return {};
}

std::string picture_stamp(double t) {
    const std::time_t s = static_cast<std::time_t>(std::floor(t));
    std::tm tm {};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::string khz_text(double hz) {
    return std::to_string(static_cast<long long>(std::round(hz / 1000.0)));
}

}  // namespace sig
