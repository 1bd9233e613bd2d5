#pragma once

#include <memory>
#include <string>

// Largest side decoded for a texture: nothing on the screen needs more, and
// a small file can claim a huge picture.
constexpr int kMaxTextureSide = 4096;

// The texture as GL takes it, in plain types: what the GL set-up needs of
// the picture, with no toolkit header in sight.
struct TextureBytes {
  int width = 0;  // the picture's own size, as the file gives it; 0 when unreadable
  int height = 0;
  int pixelWidth = 0;  // the size of bits: at most limit a side; 0 when unreadable
  int pixelHeight = 0;
  const void* bits = nullptr;         // RGBA bytes, bottom row first; null when unreadable
  std::string error;                  // why it could not be read, in the locale's encoding; empty on success
  bool givenUp = false;               // the viewer quit while the load waited: nothing to report
  std::shared_ptr<const void> owner;  // holds what bits points into
};

// DecodeTexture (texture_decoder.h) of path, a name in the locale's
// encoding, handed out in plain types.
TextureBytes DecodeTextureBytes(const char* path, int limit);
