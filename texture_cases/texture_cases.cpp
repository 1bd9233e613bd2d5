#include "texture_cases.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zlib.h>

#include "image_files.h"
#include "png_writer.h"
#include "temp_dir.h"

namespace {

std::string Target(const std::string& folder) { return folder + "/Texture.png"; }

bool Put(const std::string& folder, const std::string& bytes) {
  std::ofstream out(Target(folder), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out.flush());
}

QImage Gradient(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
  return image;
}

// An uncompressed 24-bit TGA of the gradient, top row first, written byte
// by byte: Qt's own TGA plug-in reads but cannot write, so where the KDE
// readers are missing (a Qt 6 build, Debian testing) no writer would. Qt's
// reader takes only TGA 2.0 (the footer), and a file that starts like a
// cursor (0 0 2 0) is taken for one: the header holds a one-byte ID.
bool SaveTga(const std::string& folder, int w, int h) {
  std::string bytes(18, '\0');
  bytes[0] = 1;  // ID length
  bytes[2] = 2;  // true colour, no compression
  bytes[12] = static_cast<char>(w & 0xff);
  bytes[13] = static_cast<char>(w >> 8);
  bytes[14] = static_cast<char>(h & 0xff);
  bytes[15] = static_cast<char>(h >> 8);
  bytes[16] = 24;    // bits a pixel
  bytes[17] = 0x20;  // the first row stored is the top one
  bytes += 't';      // the ID
  const QImage image = Gradient(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const QRgb p = image.pixel(x, y);
      bytes += static_cast<char>(qBlue(p));
      bytes += static_cast<char>(qGreen(p));
      bytes += static_cast<char>(qRed(p));
    }
  bytes += std::string(8, '\0');  // no extension area, no developer directory
  bytes += std::string("TRUEVISION-XFILE.") + '\0';
  return Put(folder, bytes);
}

template <int W, int H>
bool SaveAs(const std::string& folder, const char* format) {
  QImageWriter writer(QString::fromStdString(Target(folder)), format);
  return writer.write(Gradient(W, H));
}

const char kTooLarge[] = "too large to decode";
// A reader kept busy ends by the processor-time bound, not the wall clock.
const char kTooLong[] = "decoding took more than 4 s of processor time";

// An SVG picture whose <image> names another file.
std::string SvgNaming(const std::string& href) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
         "height=\"48\"><rect width=\"64\" height=\"48\" fill=\"#c84\"/>" +
         (href.empty() ? std::string()
                       : "<image x=\"0\" y=\"0\" width=\"64\" height=\"48\" xlink:href=\"" + href + "\"/>") +
         "</svg>\n";
}

// An SVG picture of 64 x 48 on white, with body drawn over it.
std::string SvgWith(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"64\" "
         "height=\"48\"><rect width=\"64\" height=\"48\" fill=\"#fff\"/>" +
         body + "</svg>\n";
}

std::string BigEndian32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A Sun raster file, 24 bits a pixel, one flat colour.
std::string SunRaster(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t row = (width * 3 + 1) / 2 * 2;  // rows are padded to 16 bits
  std::string bytes = BigEndian32(0x59a66a95) + BigEndian32(width) + BigEndian32(height) + BigEndian32(24) +
                      BigEndian32(row * height) + BigEndian32(1) + BigEndian32(0) + BigEndian32(0);
  bytes.append(static_cast<size_t>(row) * height, '\x60');
  return bytes;
}

#define SAVED(format, w, h) [](const std::string& f) { return SaveAs<w, h>(f, format); }

std::string LittleEndian32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string LittleEndian16(std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string BigEndian16(std::uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A zip archive of stored (uncompressed) files, in this order: the layout
// of OpenRaster and Krita files, whose readers show the merged picture.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, directory;
  for (const auto& [name, data] : files) {
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string common = LittleEndian16(20) + LittleEndian16(0) + LittleEndian16(0) + LittleEndian16(0) +
                               LittleEndian16(0x21) + LittleEndian32(crc) +
                               LittleEndian32(static_cast<std::uint32_t>(data.size())) +
                               LittleEndian32(static_cast<std::uint32_t>(data.size())) +
                               LittleEndian16(static_cast<std::uint32_t>(name.size())) + LittleEndian16(0);
    directory += LittleEndian32(0x02014b50) + LittleEndian16(20) + common + LittleEndian16(0) + LittleEndian16(0) +
                 LittleEndian16(0) + LittleEndian32(0) + LittleEndian32(static_cast<std::uint32_t>(out.size())) + name;
    out += LittleEndian32(0x04034b50) + common + name + data;
  }
  const std::uint32_t count = static_cast<std::uint32_t>(files.size());
  return out + directory + LittleEndian32(0x06054b50) + LittleEndian16(0) + LittleEndian16(0) + LittleEndian16(count) +
         LittleEndian16(count) + LittleEndian32(static_cast<std::uint32_t>(directory.size())) +
         LittleEndian32(static_cast<std::uint32_t>(out.size())) + LittleEndian16(0);
}

// An OpenRaster or Krita file whose merged picture is a PNG of 64 x 48,
// or (huge) a flat one of 16000 x 16000.
bool LayeredPicture(const std::string& folder, const std::string& mime, bool huge = false) {
  TempDir inner;
  if (!(huge ? WriteFlatPng(Target(inner.path()), 16000, 16000, 200, 120, 40) : SaveAs<64, 48>(inner.path(), "png")))
    return false;
  std::vector<std::pair<std::string, std::string>> files = {{"mimetype", mime},
                                                            {"mergedimage.png", ReadFile(Target(inner.path()))}};
  if (mime == "image/openraster")
    files.push_back({"stack.xml", "<?xml version=\"1.0\"?><image w=\"64\" h=\"48\"><stack/></image>"});
  return Put(folder, StoredZip(files));
}

// Photoshop, 8-bit RGB, raw channel data, one flat colour.
std::string Psd(std::uint32_t width, std::uint32_t height) {
  std::string bytes = "8BPS" + BigEndian16(1) + std::string(6, '\0') + BigEndian16(3) + BigEndian32(height) +
                      BigEndian32(width) + BigEndian16(8) + BigEndian16(3) + BigEndian32(0) + BigEndian32(0) +
                      BigEndian32(0) + BigEndian16(0);
  for (char level : {'\xc0', '\x80', '\x40'}) bytes.append(static_cast<size_t>(width) * height, level);
  return bytes;
}

// Radiance HDR, flat (not run-length) RGBE pixels.
std::string Hdr(std::uint32_t width, std::uint32_t height) {
  std::string bytes =
      "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
  for (std::uint32_t i = 0; i < width * height; ++i) bytes += std::string{'\x80', '\x40', '\x20', '\x81'};
  return bytes;
}

// An animated cursor (RIFF ACON) of one frame: the icon given.
std::string Ani(const std::string& ico) {
  std::string header;
  for (std::uint32_t v : {36u, 1u, 1u, 0u, 0u, 0u, 0u, 10u, 1u}) header += LittleEndian32(v);
  std::string icon = "icon" + LittleEndian32(static_cast<std::uint32_t>(ico.size())) + ico;
  if (ico.size() % 2 != 0) icon += '\0';
  const std::string list = "LIST" + LittleEndian32(static_cast<std::uint32_t>(4 + icon.size())) + "fram" + icon;
  const std::string body = "ACON" + std::string("anih") + LittleEndian32(36) + header + list;
  return "RIFF" + LittleEndian32(static_cast<std::uint32_t>(body.size())) + body;
}

// A gzip-compressed SVG that inflates to about a gigabyte of blanks
// inside one element: the reader inflates it whole before it parses.
std::string SvgzBomb() {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK) return std::string();
  std::string out;
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\"><desc>";
  const std::string blanks(1 << 20, ' ');
  char buffer[1 << 16];
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (int i = 0; i < 1024; ++i) feed(blanks, Z_NO_FLUSH);
  feed("</desc></svg>\n", Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The gradient with a varying alpha, in format, saved as format name.
bool SaveIn(const std::string& folder, int w, int h, QImage::Format format) {
  QImage image(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgba(x * 255 / w, y * 255 / h, 128, 128 + x % 128));
  return image.convertToFormat(format).save(QString::fromStdString(Target(folder)), "PNG");
}

// The shipped picture with all from byte 40 on (but the last chunk's 12)
// replaced by noise: a valid header over corrupt data.
bool CorruptAfterTheHeader(const std::string& folder) {
  std::string png = ReadFile(SHIPPED_TEXTURE);
  std::mt19937 random(7);
  for (size_t i = 40; i + 12 < png.size(); ++i) png[i] = static_cast<char>(random());
  return !png.empty() && Put(folder, png);
}

bool RandomBytes(const std::string& folder) {
  std::mt19937 random(11);
  std::string bytes(5000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return Put(folder, bytes);
}

bool Socket(const std::string& folder) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Target(folder);
  if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);  // the socket file stays
  return bound;
}

}  // namespace

bool Measured(const TextureCase& c) {
  return c.kind == CaseKind::Reader || c.kind == CaseKind::Huge || c.kind == CaseKind::Hostile;
}

bool ScalesWhileReading(const char* format) {
  QBuffer buffer;
  buffer.open(QIODevice::ReadWrite);
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::black);
  if (!image.save(&buffer, format)) return false;
  buffer.seek(0);
  QImageReader reader(&buffer, format);
  return reader.supportsOption(QImageIOHandler::ScaledSize);
}

bool HaveReader(const std::string& format) {
  return format.empty() || QImageReader::supportedImageFormats().contains(QByteArray(format.c_str()));
}

const std::vector<TextureCase>& TextureCases() {
  // Shown scaled down where the reader scales while reading; else the whole
  // picture (1 GB) is too large.
  static const bool pngScales = ScalesWhileReading("png");
  static const std::vector<TextureCase> cases = {
      // Each reader, on a small picture.
      {"Png", CaseKind::Reader, SAVED("png", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"JpegBaseline", CaseKind::Reader, SAVED("jpeg", 64, 48), "QImage loaded 64 48 \n", {}, "jpeg"},
      {"JpegProgressive", CaseKind::Reader, [](const std::string& f) { return Put(f, GreyJpeg(64, 48, true)); },
       "QImage loaded 64 48 \n", {}, "jpeg"},
      {"Gif", CaseKind::Reader, [](const std::string& f) { return Put(f, Gif(64, 48, 64, 48)); }, "QImage loaded 64 48 \n", {}, "gif"},
      {"Bmp", CaseKind::Reader, SAVED("bmp", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"BmpRunLength", CaseKind::Reader, [](const std::string& f) { return Put(f, BmpHeaderOnly(64, 48, true)); },
       "QImage loaded 64 48 \n", {}, ""},
      {"Ppm", CaseKind::Reader, SAVED("ppm", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"Pgm", CaseKind::Reader, SAVED("pgm", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"Pbm", CaseKind::Reader, SAVED("pbm", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"Xpm", CaseKind::Reader, SAVED("xpm", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"Xbm", CaseKind::Reader, SAVED("xbm", 64, 48), "QImage loaded 64 48 \n", {}, ""},
      {"Ico", CaseKind::Reader, SAVED("ico", 64, 48), "QImage loaded 64 48 \n", {}, "ico"},
      {"Tiff", CaseKind::Reader, SAVED("tiff", 64, 48), "QImage loaded 64 48 \n", {}, "tiff"},
      {"Webp", CaseKind::Reader, SAVED("webp", 64, 48), "QImage loaded 64 48 \n", {}, "webp"},
      // The readers a KDE desktop adds (kimageformat-plugins, libqt5svg5).
      {"Tga", CaseKind::Reader, [](const std::string& f) { return SaveTga(f, 64, 48); }, "QImage loaded 64 48 \n", {}, "tga"},
      {"Pcx", CaseKind::Reader, SAVED("pcx", 64, 48), "QImage loaded 64 48 \n", {}, "pcx"},
      {"Pic", CaseKind::Reader, SAVED("pic", 64, 48), "QImage loaded 64 48 \n", {}, "pic"},
      {"Sgi", CaseKind::Reader, SAVED("sgi", 64, 48), "QImage loaded 64 48 \n", {}, "sgi"},
      {"Icns", CaseKind::Reader, SAVED("icns", 32, 32), "QImage loaded 32 32 \n", {}, "icns"},  // it holds fixed sizes only
      {"Jxl", CaseKind::Reader, SAVED("jxl", 64, 48), "QImage loaded 64 48 \n", {}, "jxl"},
      {"Avif", CaseKind::Reader, SAVED("avif", 64, 48), "QImage loaded 64 48 \n", {}, "avif"},
      {"Heif", CaseKind::Reader, SAVED("heif", 64, 48), "QImage loaded 64 48 \n", {}, "heif"},
      {"Ora", CaseKind::Reader, [](const std::string& f) { return LayeredPicture(f, "image/openraster"); }, "QImage loaded 64 48 \n",
       {}, "ora"},
      {"Kra", CaseKind::Reader, [](const std::string& f) { return LayeredPicture(f, "application/x-krita"); },
       "QImage loaded 64 48 \n", {}, "kra"},
      {"Psd", CaseKind::Reader, [](const std::string& f) { return Put(f, Psd(64, 48)); }, "QImage loaded 64 48 \n", {}, "psd"},
      {"Hdr", CaseKind::Reader, [](const std::string& f) { return Put(f, Hdr(64, 48)); }, "QImage loaded 64 48 \n", {}, "hdr"},
      {"Ani", CaseKind::Reader,
       [](const std::string& f) {
         TempDir inner;
         return SaveAs<64, 48>(inner.path(), "ico") && Put(f, Ani(ReadFile(Target(inner.path()))));
       },
       "QImage loaded 64 48 \n", {}, "ani"},
      {"Ras", CaseKind::Reader, [](const std::string& f) { return Put(f, SunRaster(64, 48)); }, "QImage loaded 64 48 \n", {}, "ras"},
      {"Svg", CaseKind::Reader, [](const std::string& f) { return Put(f, SvgNaming("")); }, "QImage loaded 64 48 \n", {}, "svg"},
      // What SVG pictures hold. One with <text> ends the decoder by signal
      // 11 unless its font database has an application object.
      {"SvgWithText", CaseKind::Reader,
       [](const std::string& f) {
         return Put(f, SvgWith("<text x=\"2\" y=\"30\" font-size=\"24\">Logo</text>"));
       },
       "QImage loaded 64 48 \n", {}, "svg"},
      {"SvgNamingAFontFamily", CaseKind::Reader,
       [](const std::string& f) {
         return Put(f, SvgWith("<text x=\"2\" y=\"30\" font-family=\"DejaVu Serif, URW Gothic\" "
                               "font-weight=\"bold\" font-size=\"20\">Ab</text>"));
       },
       "QImage loaded 64 48 \n", {}, "svg"},
      {"SvgWithGradients", CaseKind::Reader,
       [](const std::string& f) {
         return Put(f, SvgWith("<defs><linearGradient id=\"l\"><stop offset=\"0\" stop-color=\"#f00\"/><stop "
                               "offset=\"1\" stop-color=\"#00f\"/></linearGradient><radialGradient id=\"r\"><stop "
                               "offset=\"0\" stop-color=\"#ff0\"/><stop offset=\"1\" stop-color=\"#0f0\"/>"
                               "</radialGradient></defs><rect width=\"64\" height=\"24\" fill=\"url(#l)\"/><circle "
                               "cx=\"32\" cy=\"36\" r=\"12\" fill=\"url(#r)\"/>"));
       },
       "QImage loaded 64 48 \n", {}, "svg"},
      {"SvgHoldingAPng", CaseKind::Reader,
       [](const std::string& f) {
         const QByteArray png = QByteArray::fromStdString(ReadFile(SHIPPED_TEXTURE)).toBase64();
         return Put(f, SvgWith("<image width=\"64\" height=\"48\" xlink:href=\"data:image/png;base64," +
                               png.toStdString() + "\"/>"));
       },
       "QImage loaded 64 48 \n", {}, "svg"},
      // Refused: the SVG reader opens what an <image> names. A device would
      // keep the worker waiting until the wall clock ended it; the picture
      // itself would have the reader recurse until the worker crashed.
      {"SvgNamingADevice", CaseKind::Hostile, [](const std::string& f) { return Put(f, SvgNaming("/dev/ptmx")); },
       "QImage loaded 0 0 \n", {"the reader tried to open another file (\"/dev/ptmx\")"}, "svg"},
      // Inflated whole, it outgrows the worker's memory: the reader's own
      // std::bad_alloc, which nothing catches, reads as too large.
      {"SvgzInflatingToAGigabyte", CaseKind::Hostile, [](const std::string& f) { return Put(f, SvgzBomb()); }, "QImage loaded 0 0 \n",
       {kTooLarge}, "svgz"},
      // The ORA reader decodes the merged picture whole, whatever its size.
      {"OraHoldingA16000x16000Png", CaseKind::Hostile, [](const std::string& f) { return LayeredPicture(f, "image/openraster", true); },
       "QImage loaded 0 0 \n", {kTooLarge}, "ora"},
      {"SvgNamingItself", CaseKind::Hostile, [](const std::string& f) { return Put(f, SvgNaming("Texture.png")); },
       "QImage loaded 0 0 \n", {"the reader tried to open another file"}, "svg"},
      // The size line gives the picture's own size, not what the icon's
      // directory says of it.
      {"IcoSaying16x16HoldingA64x48Png", CaseKind::Hostile,
       [](const std::string& f) {
         TempDir inner;
         return SaveAs<64, 48>(inner.path(), "png") && Put(f, IcoHolding(ReadFile(Target(inner.path()))));
       },
       "QImage loaded 64 48 \n", {}, "ico"},

      // Missing, empty, cut short or corrupt files, and pictures of unusual
      // layouts.
      {"Missing", CaseKind::NotAPlainFile, [](const std::string&) { return true; }, "QImage loaded 0 0 \n", {"no such file"},
       ""},
      {"Empty", CaseKind::Unusual, [](const std::string& f) { return Put(f, ""); }, "QImage loaded 0 0 \n",
       {"Unsupported image format"}, ""},
      {"Truncated", CaseKind::Unusual,
       [](const std::string& f) {
         const std::string png = ReadFile(SHIPPED_TEXTURE);
         return !png.empty() && Put(f, png.substr(0, png.size() / 2));
       },
       "QImage loaded 0 0 \n", {"Unable to read image data"}, ""},
      {"CorruptDataAfterAValidHeader", CaseKind::Unusual, CorruptAfterTheHeader, "QImage loaded 0 0 \n",
       {"Unable to read image data"}, ""},
      {"RandomBytes", CaseKind::Unusual, RandomBytes, "QImage loaded 0 0 \n", {"Unsupported image format"}, ""},
      {"HeaderClaims60000x60000WithNoData", CaseKind::Unusual,
       [](const std::string& f) { return Put(f, PngHeaderOnly(60000, 60000)); }, "QImage loaded 0 0 \n",
       {kTooLarge}, ""},
      {"OnePixel", CaseKind::Unusual, [](const std::string& f) { return SaveIn(f, 1, 1, QImage::Format_RGB32); },
       "QImage loaded 1 1 \n", {}, ""},
      {"SidesNotPowersOfTwo", CaseKind::Unusual,
       [](const std::string& f) { return SaveIn(f, 300, 77, QImage::Format_RGB32); }, "QImage loaded 300 77 \n", {},
       ""},
      {"SixteenBitsAChannel", CaseKind::Unusual,
       [](const std::string& f) { return SaveIn(f, 64, 64, QImage::Format_RGBA64); }, "QImage loaded 64 64 \n", {}, ""},
      {"Grey", CaseKind::Unusual, [](const std::string& f) { return SaveIn(f, 64, 64, QImage::Format_Grayscale8); },
       "QImage loaded 64 64 \n", {}, ""},
      {"Palette", CaseKind::Unusual, [](const std::string& f) { return SaveIn(f, 64, 64, QImage::Format_Indexed8); },
       "QImage loaded 64 64 \n", {}, ""},
      {"Alpha", CaseKind::Unusual, [](const std::string& f) { return SaveIn(f, 64, 64, QImage::Format_ARGB32); },
       "QImage loaded 64 64 \n", {}, ""},

      // Not a regular file, or not readable: refused at once, with the real
      // reason. A FIFO with no writer blocked the viewer for good, full
      // screen with the input grabbed; no read permission said "File not
      // found".
      {"AFifo", CaseKind::NotAPlainFile, [](const std::string& f) { return mkfifo(Target(f).c_str(), 0644) == 0; },
       "QImage loaded 0 0 \n", {"it is a FIFO"}, ""},
      {"ADirectory", CaseKind::NotAPlainFile, [](const std::string& f) { return mkdir(Target(f).c_str(), 0755) == 0; },
       "QImage loaded 0 0 \n", {"it is a directory"}, ""},
      {"ASocket", CaseKind::NotAPlainFile, Socket, "QImage loaded 0 0 \n", {"it is a socket"}, ""},
      {"ALinkToAnEndlessDevice", CaseKind::NotAPlainFile,
       [](const std::string& f) { return symlink("/dev/zero", Target(f).c_str()) == 0; }, "QImage loaded 0 0 \n",
       {"it is a character device"}, ""},
      {"ALinkToAnEmptyDevice", CaseKind::NotAPlainFile,
       [](const std::string& f) { return symlink("/dev/null", Target(f).c_str()) == 0; }, "QImage loaded 0 0 \n",
       {"it is a character device"}, ""},
      {"NoReadPermission", CaseKind::NotAPlainFile,
       [](const std::string& f) { return SaveAs<64, 48>(f, "png") && chmod(Target(f).c_str(), 0) == 0; },
       "QImage loaded 0 0 \n", {"permission denied"}, "", true},
      {"ADanglingLink", CaseKind::NotAPlainFile,
       [](const std::string& f) { return symlink("nowhere.png", Target(f).c_str()) == 0; }, "QImage loaded 0 0 \n",
       {"no such file"}, ""},

      // Huge, and shown scaled down: the readers that scale while reading,
      // and one that holds the whole picture within the budget.
      {"Png16000x16000", CaseKind::Huge, [](const std::string& f) { return WriteFlatPng(Target(f), 16000, 16000, 200, 120, 40); },
       pngScales ? "QImage loaded 16000 16000 \n" : "QImage loaded 0 0 \n",
       pngScales ? std::vector<std::string>{} : std::vector<std::string>{kTooLarge}, ""},
      {"Jpeg16000x16000", CaseKind::Huge, [](const std::string& f) { return Put(f, GreyJpeg(16000, 16000, false)); },
       "QImage loaded 16000 16000 \n", {}, "jpeg"},
      {"BmpRunLength8000x8000", CaseKind::Huge, [](const std::string& f) { return Put(f, BmpHeaderOnly(8000, 8000, true)); },
       "QImage loaded 8000 8000 \n", {}, ""},

      // Refused: a header claiming a huge picture over a few bytes.
      {"PngClaiming65535x65535", CaseKind::Hostile, [](const std::string& f) { return Put(f, PngHeaderOnly(65535, 65535)); },
       "QImage loaded 0 0 \n", {kTooLarge, "Unable to read image data"}, ""},
      {"ProgressiveJpegClaiming65500x65500", CaseKind::Hostile,  // the largest libjpeg takes
       [](const std::string& f) { return Put(f, GreyJpeg(65500, 65500, true, 0, true)); }, "QImage loaded 0 0 \n",
       {kTooLarge}, "jpeg"},
      // The GIF reader allocates its logical screen, which its header gives
      // apart from the frame's size (the only one it reports).
      {"GifScreen65535x65535WithOnePixel", CaseKind::Hostile, [](const std::string& f) { return Put(f, Gif(65535, 65535, 1, 1)); },
       "QImage loaded 0 0 \n", {"Unable to read image data"}, "gif"},  // too large for a QImage at all
      {"GifScreen16000x16000WithOnePixel", CaseKind::Hostile, [](const std::string& f) { return Put(f, Gif(16000, 16000, 1, 1)); },
       "QImage loaded 0 0 \n", {kTooLarge}, "gif"},
      // The BMP reader takes no more than 16384 x 16384.
      {"BmpClaiming16000x16000", CaseKind::Hostile, [](const std::string& f) { return Put(f, BmpHeaderOnly(16000, 16000, false)); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"BmpRunLengthClaiming16000x16000", CaseKind::Hostile,
       [](const std::string& f) { return Put(f, BmpHeaderOnly(16000, 16000, true)); }, "QImage loaded 0 0 \n",
       {kTooLarge}, ""},
      {"PpmClaiming30000x30000", CaseKind::Hostile, [](const std::string& f) { return Put(f, PpmHeaderOnly(30000, 30000)); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"XpmClaiming30000x30000", CaseKind::Hostile, [](const std::string& f) { return Put(f, XpmHeaderOnly(30000, 30000)); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"XbmClaiming30000x30000", CaseKind::Hostile, [](const std::string& f) { return Put(f, XbmHeaderOnly(30000, 30000)); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"TiffClaiming30000x30000", CaseKind::Hostile, [](const std::string& f) { return Put(f, TiffHeaderOnly(30000, 30000)); },
       "QImage loaded 0 0 \n", {kTooLarge}, "tiff"},

      // Refused: readers that claim to scale but first decode everything.
      {"InterlacedPng16000x16000", CaseKind::Huge, [](const std::string& f) { return WritePng(Target(f), 16000, 16000, 8, true); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"SixteenBitPng16000x16000", CaseKind::Huge, [](const std::string& f) { return WritePng(Target(f), 16000, 16000, 16, false); },
       "QImage loaded 0 0 \n", {kTooLarge}, ""},
      {"ProgressiveJpeg16000x16000", CaseKind::Huge, [](const std::string& f) { return Put(f, GreyJpeg(16000, 16000, true)); },
       "QImage loaded 0 0 \n", {kTooLarge}, "jpeg"},
      // A container understating what it holds.
      {"IcoSaying16x16HoldingA16000x16000Png", CaseKind::Hostile,
       [](const std::string& f) {
         TempDir inner;
         return WriteFlatPng(Target(inner.path()), 16000, 16000, 200, 120, 40) &&
                Put(f, IcoHolding(ReadFile(Target(inner.path()))));
       },
       "QImage loaded 0 0 \n", {kTooLarge}, "ico"},
      // Refused for time: every empty scan is one more pass over 1 million blocks.
      {"ProgressiveJpegOf50000Scans", CaseKind::Hostile, [](const std::string& f) { return Put(f, GreyJpeg(8000, 8000, true, 50000)); },
       "QImage loaded 0 0 \n", {kTooLong}, "jpeg"},
  };
  return cases;
}
