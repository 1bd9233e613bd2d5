/*
 * Assembles PNG files from a signature and checksummed chunks. WriteFlatPng deflates one row
 * buffer height times and writes the finished file, while PngHeaderOnly returns a file whose data
 * falls far short of its header. Both go through Header and Chunk, and PngChunk lends the latter
 * to other callers.
 */
#include "png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

void PutBE32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the CRC covers type and data together. Exactly four
// characters are read from type.
std::string Chunk(const char* type, const std::string& data) {
  std::string out;
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  PutBE32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  return out;
}

std::string Header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr);
}

}  // namespace

bool WriteFlatPng(const std::string& path, std::uint32_t width, std::uint32_t height, unsigned char r, unsigned char g,
                  unsigned char b) {
  // Widened before multiplying, so that a huge width does not wrap in 32 bits.
  std::vector<unsigned char> row(1 + 3 * static_cast<size_t>(width));
  row[0] = 0;  // filter: none
  for (std::uint32_t x = 0; x < width; ++x) {
    row[1 + 3 * x] = r;
    row[2 + 3 * x] = g;
    row[3 + 3 * x] = b;
  }
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return false;
  std::string idat;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint32_t y = 0; y < height; ++y) {
    const bool last = y + 1 == height;
    // deflate moves next_in forward, so each row points it back at the same buffer.
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    int rc;
    // Runs until the row is consumed and, on the last row, until zlib reports the end of the
    // stream.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_in > 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  const std::string png = Header(width, height) + Chunk("IDAT", idat) + Chunk("IEND", "");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  // The chunk CRC is right, but the zlib stream stops without room for its closing checksum.
  return Header(width, height) + Chunk("IDAT", std::string("\x78\x9c\x63\x00\x00", 5)) + Chunk("IEND", "");
}

std::string PngChunk(const char* type, const std::string& data) { return Chunk(type, data); }
