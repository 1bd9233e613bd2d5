/*
 * Builds small and huge test pictures by appending each format's fields to a byte string,
 * big-endian for PNG and JPEG, little-endian for GIF, ICO, BMP and TIFF. WritePng compresses its
 * rows through Deflater, wraps them with PngChunk and writes the result to disk; the other public
 * functions return the bytes to the caller. GreyJpeg packs its Huffman codes with BitWriter.
 * Functions that only claim a size append a fixed scrap of data whatever the dimensions.
 */
#include "image_files.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "png_writer.h"

namespace {

// Only the low 16 bits of v are written, high byte first: 576 becomes 0x02 0x40.
void Be16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void Be32(std::string& s, std::uint32_t v) {
  Be16(s, v >> 16);
  Be16(s, v & 0xffff);
}
void Le16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void Le32(std::string& s, std::uint32_t v) {
  Le16(s, v & 0xffff);
  Le16(s, v >> 16);
}

// Deflates rows handed in one at a time.
class Deflater {
 public:
  // Callers check ok() before Add(), which needs an initialised stream.
  Deflater() { ok_ = deflateInit(&z_, 9) == Z_OK; }
  ~Deflater() { deflateEnd(&z_); }
  // Exactly one call, the final one, passes last. Without it, zlib may keep compressed bytes back
  // for later calls, so the loop may stop once the input is used up; with it, the loop goes on
  // until Z_STREAM_END, draining the buffer each turn.
  void Add(const std::vector<unsigned char>& bytes, bool last) {
    z_.next_in = const_cast<unsigned char*>(bytes.data());
    z_.avail_in = static_cast<uInt>(bytes.size());
    int rc;
    do {
      z_.next_out = buffer_;
      z_.avail_out = sizeof buffer_;
      rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      out_.append(reinterpret_cast<char*>(buffer_), sizeof buffer_ - z_.avail_out);
    } while (z_.avail_in > 0 || (last && rc != Z_STREAM_END));
  }
  bool ok() const { return ok_; }
  const std::string& out() const { return out_; }

 private:
  z_stream z_{};
  unsigned char buffer_[1 << 16];
  std::string out_;
  bool ok_ = false;
};

// Bits for a JPEG's entropy-coded data, high bit first, 0xFF stuffed.
class BitWriter {
 public:
  void Put(std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<unsigned char>((byte_ << 1) | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // A baseline GreyJpeg of one block puts 2 + 10 + 1 = 13 bits; three ones fill the second byte,
  // giving 0xA4 0x07. On a byte boundary nothing is added, because Flush has reset filled_.
  std::string Finish() {
    while (filled_ != 0) Put(1, 1);  // pad with ones
    return out_;
  }

 private:
  void Flush() {
    out_.push_back(static_cast<char>(byte_));
    // A bare 0xFF in scan data would read as the start of a marker, so a zero byte follows it.
    if (byte_ == 0xff) out_.push_back('\0');
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  unsigned char byte_ = 0;
  int filled_ = 0;
};

std::string Marker(unsigned char code, const std::string& body) {
  std::string s("\xff", 1);
  s.push_back(static_cast<char>(code));
  // The length field counts its own two bytes but not the two marker bytes.
  Be16(s, static_cast<std::uint32_t>(body.size() + 2));
  return s + body;
}

}  // namespace

bool WritePng(const std::string& path, std::uint32_t width, std::uint32_t height, int bitDepth, bool interlaced) {
  const size_t pixelBytes = bitDepth == 16 ? 6 : 3;
  std::string ihdr;
  Be32(ihdr, width);
  Be32(ihdr, height);
  ihdr.push_back(static_cast<char>(bitDepth));
  ihdr += std::string("\x02\x00\x00", 3);  // RGB, deflate, adaptive filters
  ihdr.push_back(interlaced ? 1 : 0);

  // Adam7: (x start, y start, x step, y step) of each pass; one pass if not.
  const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const std::uint32_t whole[1][4] = {{0, 0, 1, 1}};
  const auto* list = interlaced ? passes : whole;
  const int count = interlaced ? 7 : 1;
  Deflater z;
  if (!z.ok()) return false;
  std::vector<unsigned char> row;
  // The deflate stream must end on the last row of the last pass that has pixels, which need not
  // be pass 6: a 1 x 1 interlaced picture has only pass 0.
  int lastPass = -1;
  for (int p = 0; p < count; ++p)
    if (width > list[p][0] && height > list[p][1]) lastPass = p;
  for (int p = 0; p < count; ++p) {
    if (width <= list[p][0] || height <= list[p][1]) continue;  // an empty pass has no rows
    // Rounds up to the pixels this pass covers. Width 10 in the pass starting at 2 with step 4
    // gives (10 - 2 + 3) / 4 = 2, columns 2 and 6. The check above keeps the subtraction from
    // wrapping.
    const std::uint32_t w = (width - list[p][0] + list[p][2] - 1) / list[p][2];
    const std::uint32_t h = (height - list[p][1] + list[p][3] - 1) / list[p][3];
    // Byte 0 of the row is the PNG filter type, left at 0 for none. All rows of a pass are alike,
    // so one buffer serves them all.
    row.assign(1 + pixelBytes * w, 0);
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* px = &row[1 + pixelBytes * x];
      const unsigned char rgb[3] = {200, 120, 40};
      for (int c = 0; c < 3; ++c) {
        if (bitDepth == 16) {
          // Repeating the byte scales 8 bits to 16 exactly (200 x 257 = 0xC8C8), so both depths
          // show the same colour.
          px[2 * c] = rgb[c];
          px[2 * c + 1] = rgb[c];
        } else {
          px[c] = rgb[c];
        }
      }
    }
    for (std::uint32_t y = 0; y < h; ++y) z.Add(row, p == lastPass && y + 1 == h);
  }
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", z.out()) + PngChunk("IEND", "");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // Buffered bytes may fail to reach the disk only at fclose, so its result counts too; it comes
  // first so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

std::string GreyJpeg(std::uint32_t width, std::uint32_t height, bool progressive, int extraScans, bool noData) {
  std::string s("\xff\xd8", 2);
  s += Marker(0xdb, std::string(1, '\0') + std::string(64, '\1'));  // quantisation: all 1
  std::string frame;
  frame.push_back(8);
  // JPEG stores the height before the width.
  Be16(frame, height);
  Be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);  // one component, 1 x 1 sampling, table 0
  s += Marker(progressive ? 0xc2 : 0xc0, frame);
  // DC: category 0 is "0", category 10 is "10". AC: end of block is "0".
  s += Marker(0xc4, std::string("\x00\x01\x01", 3) + std::string(14, '\0') + std::string("\x00\x0a", 2));
  // Only baseline scans code AC coefficients; the progressive ones stop at coefficient 0 and need
  // no AC table.
  if (!progressive) s += Marker(0xc4, std::string("\x10\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));

  // A flat grey of 200: the first block's DC is (200 - 128) x 8 = 576
  // (category 10); every later block differs by 0.
  const std::uint64_t blocks = static_cast<std::uint64_t>((width + 7) / 8) * ((height + 7) / 8);
  auto scan = [&](bool withData) {
    std::string header("\x01\x01\x00", 3);
    // The first two bytes are the coefficient range: 0 to 0 (DC only) for progressive, 0 to 63 for
    // baseline.
    header += progressive ? std::string("\x00\x00\x00", 3) : std::string("\x00\x3f\x00", 3);
    std::string out = Marker(0xda, header);
    if (!withData) return out;
    BitWriter bits;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      if (b == 0) {
        // The code for category 10, then the value in 10 bits; a positive number in that category
        // (512 to 1023) is written as it stands.
        bits.Put(0x2, 2);
        bits.Put(576, 10);
      } else {
        bits.Put(0, 1);
      }
      if (!progressive) bits.Put(0, 1);  // end of block: no AC coefficients
    }
    return out + bits.Finish();
  };
  s += scan(!noData);
  for (int i = 0; i < extraScans; ++i) s += scan(false);
  return s + std::string("\xff\xd9", 2);
}

std::string Gif(std::uint32_t screenWidth, std::uint32_t screenHeight, std::uint32_t frameWidth,
                std::uint32_t frameHeight) {
  std::string s("GIF89a");
  Le16(s, screenWidth);
  Le16(s, screenHeight);
  s += std::string("\x81\x00\x00", 3);  // a global table of 4 colours
  s += std::string("\xc8\x78\x28\x00\x00\x00\xff\xff\xff\x10\x20\x30", 12);
  s.push_back(',');
  Le16(s, 0);
  Le16(s, 0);
  Le16(s, frameWidth);
  Le16(s, frameHeight);
  s.push_back('\0');
  // Minimum code size 7 makes every code 8 bits wide as long as the table
  // stays below 256 entries: a clear code every 100 pixels sees to that.
  s.push_back(7);
  std::string codes;
  const std::uint64_t pixels = static_cast<std::uint64_t>(frameWidth) * frameHeight;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    // Code 128 clears the table, which then starts at 130 entries. A hundred literals add at most
    // 99 more, reaching 229, so codes stay 8 bits wide and one byte holds one code.
    if (i % 100 == 0) codes.push_back(static_cast<char>(128));
    codes.push_back('\0');
  }
  codes.push_back(static_cast<char>(129));
  // GIF data travels in blocks of at most 255 bytes, each led by its length, and a zero length
  // ends them. A frame of 300 pixels gives 300 + 3 clears + 1 end = 304 codes, so blocks of 255
  // and 49.
  for (size_t at = 0; at < codes.size(); at += 255) {
    const std::string block = codes.substr(at, 255);
    s.push_back(static_cast<char>(block.size()));
    s += block;
  }
  s.push_back('\0');
  return s + ";";
}

std::string IcoHolding(const std::string& png) {
  std::string s;
  Le16(s, 0);
  Le16(s, 1);                               // an icon
  Le16(s, 1);                               // one picture
  s += std::string("\x10\x10\x00\x00", 4);  // "16 x 16"
  Le16(s, 1);
  Le16(s, 32);
  Le32(s, static_cast<std::uint32_t>(png.size()));
  // The PNG starts after the 6-byte header and one 16-byte directory entry.
  Le32(s, 22);
  return s + png;
}

std::string BmpHeaderOnly(std::int32_t width, std::int32_t height, bool rle) {
  const std::uint32_t palette = rle ? 256 * 4 : 0;
  // In RLE8 the pair 0, 1 is the end-of-bitmap escape, so no pixel is ever coded.
  const std::string data = rle ? std::string("\x00\x01", 2) : std::string(16, '\x40');
  std::string s("BM");
  Le32(s, static_cast<std::uint32_t>(54 + palette + data.size()));
  Le32(s, 0);
  // Pixel data follows the 14-byte file header, the 40-byte info header and any palette: offset
  // 54, or 1078 with 256 colours.
  Le32(s, 54 + palette);
  Le32(s, 40);
  Le32(s, static_cast<std::uint32_t>(width));
  // The cast keeps the sign bits, so a negative height still reads as a top-down bitmap.
  Le32(s, static_cast<std::uint32_t>(height));
  Le16(s, 1);
  Le16(s, rle ? 8 : 24);
  Le32(s, rle ? 1 : 0);  // BI_RLE8 or BI_RGB
  Le32(s, static_cast<std::uint32_t>(data.size()));
  Le32(s, 2835);
  Le32(s, 2835);
  Le32(s, rle ? 256 : 0);
  Le32(s, 0);
  // Palette entries are stored blue, green, red, reserved.
  for (std::uint32_t i = 0; i < palette / 4; ++i) s += std::string("\x28\x78\xc8\x00", 4);
  return s + data;
}

std::string PpmHeaderOnly(std::uint32_t width, std::uint32_t height) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + std::string(6, '\x80');
}

std::string XpmHeaderOnly(std::uint32_t width, std::uint32_t height) {
  return "/* XPM */\nstatic char *t[] = {\n\"" + std::to_string(width) + " " + std::to_string(height) +
         " 1 1\",\n\"a c #c87828\",\n\"aaaa\"\n};\n";
}

std::string XbmHeaderOnly(std::uint32_t width, std::uint32_t height) {
  return "#define t_width " + std::to_string(width) + "\n#define t_height " + std::to_string(height) +
         "\nstatic char t_bits[] = {\n  0x00, 0x00 };\n";
}

std::string TiffHeaderOnly(std::uint32_t width, std::uint32_t height) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  // Header, entry count, nine 12-byte entries and the next-directory offset: the strip starts at
  // byte 122. Adding an entry means changing the 9 here and the count written below.
  const std::uint32_t stripOffset = 8 + 2 + 9 * 12 + 4;
  // TIFF wants its entries in ascending tag order.
  const Entry entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},
                           {259, 3, 1},     {262, 3, 1},      {273, 4, stripOffset},
                           {277, 3, 1},     {278, 4, height}, {279, 4, width * height}};
  std::string s("II", 2);
  Le16(s, 42);
  Le32(s, 8);
  Le16(s, 9);
  for (const Entry& e : entries) {
    Le16(s, e.tag);
    Le16(s, e.type);
    Le32(s, 1);
    // A 16-bit value sits in the first half of the 4-byte field, so zeros pad the rest.
    if (e.type == 3) {
      Le16(s, e.value);
      Le16(s, 0);
    } else {
      Le32(s, e.value);
    }
  }
  Le32(s, 0);
  return s + std::string(16, '\x80');
}
