#include "gl_rgba.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QGuiApplication>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "texture_cases.h"
#include "texture_image.h"

#ifdef TWISTVIEW_QT5_GL_REFERENCE
#include <QGLWidget>
#endif

namespace {

// The bytes of a 32-bit image, row after row.
std::vector<unsigned char> Bytes(const QImage& image) {
  std::vector<unsigned char> bytes;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    bytes.insert(bytes.end(), row, row + 4 * image.width());
  }
  return bytes;
}

// A picture of 3 x 2 with every colour and alpha level apart, in ARGB32.
// The formats the readers give (Qt's image plug-ins, the toolkit's own).
const QImage::Format kFormats[] = {
    QImage::Format_ARGB32,      QImage::Format_ARGB32_Premultiplied,
    QImage::Format_RGB32,       QImage::Format_RGB888,
    QImage::Format_RGB16,       QImage::Format_RGBA8888,
    QImage::Format_Indexed8,    QImage::Format_Grayscale8,
    QImage::Format_RGBA64,      QImage::Format_Mono,
    QImage::Format_Grayscale16, QImage::Format_RGBA64_Premultiplied,
};

QImage ThreeByTwo() {
  QImage image(3, 2, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(0xff, 0x00, 0x00, 0xff));
  image.setPixel(1, 0, qRgba(0x00, 0xff, 0x00, 0x80));
  image.setPixel(2, 0, qRgba(0x00, 0x00, 0xff, 0x00));
  image.setPixel(0, 1, qRgba(0x10, 0x20, 0x30, 0x40));
  image.setPixel(1, 1, qRgba(0x50, 0x60, 0x70, 0x80));
  image.setPixel(2, 1, qRgba(0x90, 0xa0, 0xb0, 0xc0));
  return image;
}

TEST(ToGlRgba, GivesRedGreenBlueAlphaBytesWithTheBottomRowFirst) {
  const QImage gl = ToGlRgba(ThreeByTwo());
  ASSERT_EQ(gl.size(), QSize(3, 2));
  const std::vector<unsigned char> expected = {
      0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0,  // the picture's bottom row
      0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00,  // its top row
  };
  EXPECT_EQ(Bytes(gl), expected);
}

// Whatever the picture's format, the bytes are its colours as the toolkit
// reads them back pixel by pixel, not premultiplied.
TEST(ToGlRgba, GivesEachFormatsColoursAsTheToolkitReadsThem) {
  for (const QImage::Format format : kFormats) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format));
    const QImage picture = ThreeByTwo().convertToFormat(format);
    ASSERT_FALSE(picture.isNull());
    const QImage gl = ToGlRgba(picture);
    ASSERT_EQ(gl.size(), picture.size());
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
        const QColor c = picture.pixelColor(x, y);
        const uchar* b = gl.constScanLine(picture.height() - 1 - y) + 4 * x;
        EXPECT_EQ(b[0], c.red());
        EXPECT_EQ(b[1], c.green());
        EXPECT_EQ(b[2], c.blue());
        EXPECT_EQ(b[3], c.alpha());
      }
  }
}

TEST(ToGlRgba, GivesANullImageForANullPicture) { EXPECT_TRUE(ToGlRgba(QImage()).isNull()); }

#ifdef TWISTVIEW_QT5_GL_REFERENCE

// Qt 5's QGLWidget::convertToGLFormat, which the viewer used before Qt 6
// dropped it, gives the same bytes: on the shipped picture and on every
// picture of the texture table that the viewer shows, as the viewer decodes
// it, and on pictures of each format the readers hand out.
struct Picture {
  std::string name;
  std::string file;  // the shipped picture; else one of the table's, by name
};
void PrintTo(const Picture& p, std::ostream* out) { *out << p.name; }

std::vector<Picture> Pictures() {
  std::vector<Picture> pictures = {{"Shipped", SHIPPED_TEXTURE}};
  for (const TextureCase& c : TextureCases())
    if (c.reasons.empty()) pictures.push_back({c.name, ""});
  return pictures;
}

class SameBytesAsQt5 : public testing::TestWithParam<Picture> {};

TEST_P(SameBytesAsQt5, AsTheViewerReadsThePicture) {
  const Picture& p = GetParam();
  TempDir dir;
  // Qt draws SVG <text> only with an application object of the GUI kind,
  // as the viewer and its decoder have (each test is a process of its own).
  static int argc = 1;
  static char name[] = "texture_tests";
  static char* argv[] = {name, nullptr};
  ASSERT_EQ(mkdir(dir.File("runtime").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", dir.File("runtime").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const QGuiApplication app(argc, argv);
  std::string path = p.file;
  if (path.empty()) {
    const auto& cases = TextureCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const TextureCase& t) { return t.name == p.name; });
    ASSERT_NE(c, cases.end());
    if (!HaveReader(c->format)) GTEST_SKIP() << "no " << c->format << " reader here";
    ASSERT_TRUE(c->make(dir.path()));
    path = dir.File("Texture.png");
  }
  // The picture as the viewer decodes it: at most kMaxTextureSide a side.
  QImageReader reader(QString::fromStdString(path));
  const QSize size = reader.size();
  if (FitWithin(size, kMaxTextureSide) != size) reader.setScaledSize(FitWithin(size, kMaxTextureSide));
  QImage picture = reader.read();
  ASSERT_FALSE(picture.isNull()) << reader.errorString().toStdString();
  if (picture.width() > kMaxTextureSide || picture.height() > kMaxTextureSide)
    picture =
        picture.scaled(FitWithin(picture.size(), kMaxTextureSide), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QImage qt5 = QGLWidget::convertToGLFormat(picture);
  ASSERT_FALSE(qt5.isNull());

  const QImage ours = ToGlRgba(picture);
  ASSERT_EQ(ours.size(), qt5.size());
  EXPECT_TRUE(Bytes(ours) == Bytes(qt5)) << "ToGlRgba differs from convertToGLFormat";

  // And what the viewer's load gives.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const TextureImage loaded = ReadTextureImage(fd, kMaxTextureSide);
  close(fd);
  ASSERT_TRUE(loaded.error.isEmpty()) << loaded.error.toStdString();
  ASSERT_EQ(loaded.pixels.size(), qt5.size());
  EXPECT_TRUE(Bytes(loaded.pixels) == Bytes(qt5)) << "the load differs from convertToGLFormat";
}

INSTANTIATE_TEST_SUITE_P(Pictures, SameBytesAsQt5, testing::ValuesIn(Pictures()),
                         [](const testing::TestParamInfo<Picture>& info) { return info.param.name; });

TEST(SameBytesAsQt5, OnEachFormatTheReadersGive) {
  // Every colour and alpha level the picture can hold, at an odd size.
  QImage gradient(67, 45, QImage::Format_ARGB32);
  for (int y = 0; y < gradient.height(); ++y)
    for (int x = 0; x < gradient.width(); ++x)
      gradient.setPixel(x, y, qRgba(x * 255 / 66, y * 255 / 44, (x * y) % 256, (x + 3 * y) % 256));
  for (const QImage::Format format : kFormats) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format));
    const QImage picture = gradient.convertToFormat(format);
    ASSERT_FALSE(picture.isNull());
    const QImage qt5 = QGLWidget::convertToGLFormat(picture);
    const QImage ours = ToGlRgba(picture);
    ASSERT_EQ(ours.size(), qt5.size());
    EXPECT_TRUE(Bytes(ours) == Bytes(qt5));
  }
}

#endif  // TWISTVIEW_QT5_GL_REFERENCE

}  // namespace
