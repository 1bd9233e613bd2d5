#pragma once

#include <cstdint>
#include <string>

// Image files written byte by byte, so that a test can make pictures no
// encoder would (a header that lies, thousands of scans) and huge ones at
// little cost. All are one flat colour (or grey level).

// PNG, RGB, 8 or 16 bits a channel, optionally Adam7-interlaced; written a
// row at a time.
bool WritePng(const std::string& path, std::uint32_t width, std::uint32_t height, int bitDepth, bool interlaced);

// Grey JPEG, every 8 x 8 block the same. Baseline, or progressive with one
// real DC scan followed by extraScans empty ones (each a dozen bytes, each
// one more pass over every block for the decoder). With noData the scans
// carry no coded blocks at all: the header alone decides what the decoder
// sets up.
std::string GreyJpeg(std::uint32_t width, std::uint32_t height, bool progressive, int extraScans = 0,
                     bool noData = false);

// GIF89a with a logical screen of screenWidth x screenHeight holding one
// frame of frameWidth x frameHeight pixels.
std::string Gif(std::uint32_t screenWidth, std::uint32_t screenHeight, std::uint32_t frameWidth,
                std::uint32_t frameHeight);

// An icon file whose one directory entry says 16 x 16 but whose picture is
// the PNG given.
std::string IcoHolding(const std::string& png);

// BMP whose header claims width x height: 24-bit with no pixel data, or an
// 8-bit run-length one whose data only ends the bitmap.
std::string BmpHeaderOnly(std::int32_t width, std::int32_t height, bool rle);

// Headers of the text and plain formats claiming width x height, with
// (almost) no pixel data after them.
std::string PpmHeaderOnly(std::uint32_t width, std::uint32_t height);
std::string XpmHeaderOnly(std::uint32_t width, std::uint32_t height);
std::string XbmHeaderOnly(std::uint32_t width, std::uint32_t height);

// A little-endian TIFF, 8-bit grey, one strip, claiming width x height with
// only a few bytes of strip data.
std::string TiffHeaderOnly(std::uint32_t width, std::uint32_t height);
