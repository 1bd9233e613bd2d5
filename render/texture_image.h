#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// Largest side decoded for a texture: nothing on the screen needs more, and
// a small file can claim a huge picture.
constexpr int kMaxTextureSide = 4096;

// The size to decode a picture of the given size at so that neither side
// exceeds limit, keeping the aspect (each side at least 1). Sizes within the
// limit, and invalid ones, come back unchanged.
QSize FitWithin(const QSize& size, int limit);

struct TextureImage {
  int width = 0;   // the picture's own size, as the file gives it; 0 when unreadable
  int height = 0;
  QImage pixels;   // RGBA bytes, bottom row first, at most limit a side; null when unreadable
  QString error;   // why it could not be read; empty on success
};

// Reads any format the toolkit recognises, from the content, not the name.
TextureImage LoadTextureImage(const QString& path, int limit);
