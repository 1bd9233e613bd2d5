#pragma once

#include <QImage>

// The picture as OpenGL takes it with GL_RGBA and GL_UNSIGNED_BYTE: 4 bytes
// a pixel in the order red, green, blue, alpha (not premultiplied), rows
// packed, the picture's bottom row first. The same size as the picture, in
// QImage::Format_RGBA8888; a null image when the picture is null or there is
// no memory for either copy.
QImage ToGlRgba(const QImage& picture);
