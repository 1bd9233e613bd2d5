#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "png_writer.h"
#include "texture_cases.h"
#include "viewer.h"
#include "xvfb.h"

namespace {

// What sits at "Texture.png", and what the viewer must make of it.
struct TextureFile {
  const char* name;
  std::function<void(const TempDir&)> make;
  const char* sizeLine;  // the one line on stdout
  bool usable;           // false: drawn untextured, with one stderr line
};

void SaveQt(const TempDir& dir, const QImage& image, const char* format) {
  ASSERT_TRUE(image.save(QString::fromStdString(dir.File("Texture.png")), format));
}

QImage Gradient(int w, int h, QImage::Format format) {
  QImage image(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgba(x * 255 / w, y * 255 / h, 128, 128 + x % 128));
  return image.convertToFormat(format);
}

const TextureFile kFiles[] = {
    {"Missing", [](const TempDir&) {}, "QImage loaded 0 0 \n", false},
    {"Empty", [](const TempDir& d) { d.Write("Texture.png", ""); }, "QImage loaded 0 0 \n", false},
    {"Truncated",
     [](const TempDir& d) {
       const std::string png = ReadFile(SHIPPED_TEXTURE);
       d.Write("Texture.png", png.substr(0, png.size() / 2));
     },
     "QImage loaded 0 0 \n", false},
    {"CorruptDataAfterAValidHeader",
     [](const TempDir& d) {
       std::string png = ReadFile(SHIPPED_TEXTURE);
       std::mt19937 random(7);
       for (size_t i = 40; i + 12 < png.size(); ++i) png[i] = static_cast<char>(random());
       d.Write("Texture.png", png);
     },
     "QImage loaded 0 0 \n", false},
    {"RandomBytes",
     [](const TempDir& d) {
       std::mt19937 random(11);
       std::string bytes(5000, '\0');
       for (char& c : bytes) c = static_cast<char>(random());
       d.Write("Texture.png", bytes);
     },
     "QImage loaded 0 0 \n", false},
    {"ADirectory", [](const TempDir& d) { mkdir(d.File("Texture.png").c_str(), 0755); }, "QImage loaded 0 0 \n",
     false},
    {"JpegUnderThePngName", [](const TempDir& d) { SaveQt(d, Gradient(64, 48, QImage::Format_RGB32), "JPEG"); },
     "QImage loaded 64 48 \n", true},
    {"BmpUnderThePngName", [](const TempDir& d) { SaveQt(d, Gradient(64, 48, QImage::Format_RGB32), "BMP"); },
     "QImage loaded 64 48 \n", true},
    {"OnePixel", [](const TempDir& d) { SaveQt(d, Gradient(1, 1, QImage::Format_RGB32), "PNG"); },
     "QImage loaded 1 1 \n", true},
    {"SidesNotPowersOfTwo", [](const TempDir& d) { SaveQt(d, Gradient(300, 77, QImage::Format_RGB32), "PNG"); },
     "QImage loaded 300 77 \n", true},
    {"SixteenBitsAChannel", [](const TempDir& d) { SaveQt(d, Gradient(64, 64, QImage::Format_RGBA64), "PNG"); },
     "QImage loaded 64 64 \n", true},
    {"Grey", [](const TempDir& d) { SaveQt(d, Gradient(64, 64, QImage::Format_Grayscale8), "PNG"); },
     "QImage loaded 64 64 \n", true},
    {"Palette", [](const TempDir& d) { SaveQt(d, Gradient(64, 64, QImage::Format_Indexed8), "PNG"); },
     "QImage loaded 64 64 \n", true},
    {"Alpha", [](const TempDir& d) { SaveQt(d, Gradient(64, 64, QImage::Format_ARGB32), "PNG"); },
     "QImage loaded 64 64 \n", true},
    {"HeaderClaims60000x60000WithNoData",
     [](const TempDir& d) { d.Write("Texture.png", PngHeaderOnly(60000, 60000)); }, "QImage loaded 0 0 \n", false},
    // Shown scaled down where the PNG reader scales while reading (Qt 5's);
    // Qt 6's decodes it whole (1 GB), and the viewer refuses it as too large.
    {"Valid16000x16000",
     [](const TempDir& d) { ASSERT_TRUE(WriteFlatPng(d.File("Texture.png"), 16000, 16000, 200, 120, 40)); },
     ScalesWhileReading("png") ? "QImage loaded 16000 16000 \n" : "QImage loaded 0 0 \n", ScalesWhileReading("png")},
};

// gtest names the case by this, not by the record's raw bytes.
void PrintTo(const TextureFile& file, std::ostream* os) {
  std::string line = file.sizeLine;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  *os << file.name << " (prints \"" << line << "\", " << (file.usable ? "textured" : "untextured") << ")";
}

class TextureFileTest : public ::testing::TestWithParam<TextureFile> {};

// Whatever the file, the viewer starts, prints the size line, draws frames
// and ends with status 0 after Escape.
TEST_P(TextureFileTest, ViewerStartsDrawsAndQuits) {
  const TextureFile& file = GetParam();
  auto dir = std::make_unique<TempDir>();
  file.make(*dir);
  Viewer v(std::move(dir), {});
  ASSERT_TRUE(v.started()) << v.process().err();
  // The first frame after a 4096 x 4096 upload may take a while on a busy
  // machine: wait for the tube (a watchdog, not a timing).
  EXPECT_TRUE(WaitForTube(15)) << "no tube on the screen";
  ASSERT_TRUE(XDo({"key", "Escape"}));
  ASSERT_TRUE(v.WaitExit(20));
  EXPECT_EQ(v.status(), 0) << v.process().err();
  EXPECT_EQ(v.process().out(), file.sizeLine);

  // One line, the viewer's own report naming the file, and nothing else:
  // libpng's complaints about a corrupt file stay in the worker.
  int reports = 0, lines = 0;
  std::istringstream err(v.process().err());
  for (std::string line; std::getline(err, line);) {
    reports += line.find("\"Texture.png\"") != std::string::npos;
    lines += !line.empty();
  }
  EXPECT_EQ(reports, file.usable ? 0 : 1) << v.process().err();
  EXPECT_EQ(lines, reports) << v.process().err();
}

INSTANTIATE_TEST_SUITE_P(Files, TextureFileTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<TextureFile>& info) { return info.param.name; });

}  // namespace
