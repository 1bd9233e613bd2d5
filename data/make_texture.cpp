// Writes the viewer's Texture.png: a checkerboard with soft bands, made here
// so the project ships a picture of its own. Usage: make_texture OUT.png [SIZE]
//
// Across the image (s, once around the sweep) there are 8 tiles; down it
// (t, once around the cross-section) 6, two to each side of the triangle.
// The tube closes on itself moved on by one side, a third of t: two tiles,
// so the checkerboard meets itself at the seam.
#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [SIZE]\n", argv[0]);
    return 2;
  }
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  if (size < 8 || size > 4096) {
    std::fprintf(stderr, "SIZE must be 8 to 4096\n");
    return 2;
  }
  const int columns = 8, rows = 6;
  QImage image(size, size, QImage::Format_RGB32);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int column = x * columns / size, row = y * rows / size;
      const bool light = (column + row) % 2 == 0;
      const bool edge = x * columns % size < columns || y * rows % size < rows;
      // A gentle wave along s keeps the surface from looking flat.
      const double wave = 0.5 + 0.5 * std::sin(2 * 6.283185307179586 * x / size);
      int r, g, b;
      if (edge) {
        r = g = b = 40;
      } else if (light) {
        r = 255;
        g = static_cast<int>(235 + 20 * wave);
        b = static_cast<int>(190 + 50 * wave);
      } else {
        r = static_cast<int>(120 + 40 * wave);
        g = static_cast<int>(150 + 40 * wave);
        b = 255;
      }
      image.setPixel(x, y, qRgb(r, g, b));
    }
  }
  if (!image.save(argv[1], "PNG")) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
