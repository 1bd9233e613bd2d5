#include "gl_rgba.h"

QImage ToGlRgba(const QImage& picture) {
  // Every format goes through non-premultiplied ARGB32 first, so that what
  // each one holds (a palette, grey levels, 16 bits a channel, premultiplied
  // alpha) is turned into 8-bit colours once, by the toolkit.
  const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
  if (argb.isNull()) return QImage();
  QImage gl(argb.size(), QImage::Format_RGBA8888);
  if (gl.isNull()) return QImage();
  const int w = argb.width(), h = argb.height();
  for (int y = 0; y < h; ++y) {
    const QRgb* from = reinterpret_cast<const QRgb*>(argb.constScanLine(h - 1 - y));
    uchar* to = gl.scanLine(y);
    for (int x = 0; x < w; ++x, to += 4) {
      to[0] = static_cast<uchar>(qRed(from[x]));
      to[1] = static_cast<uchar>(qGreen(from[x]));
      to[2] = static_cast<uchar>(qBlue(from[x]));
      to[3] = static_cast<uchar>(qAlpha(from[x]));
    }
  }
  return gl;
}
