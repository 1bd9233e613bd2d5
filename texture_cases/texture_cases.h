#pragma once

#include <string>
#include <vector>

// What a case of the table is there to check.
enum class CaseKind {
  Reader,         // each format the toolkit reads here, on a small picture
  Unusual,        // empty, cut short, corrupt, or an unusual layout
  Huge,           // huge pictures: shown scaled down, or refused as too large
  Hostile,        // made to cost a decoder memory or time, or to reach other files
  NotAPlainFile,  // missing, not a regular file, or not readable: refused at
                  // once, the reason in the viewer's own words
};

// The one table of files that the texture tests, the conversion test and
// scripts/bench put at "Texture.png".
struct TextureCase {
  std::string name;
  CaseKind kind;
  // Writes folder/Texture.png; false if it could not. A case whose reader
  // is missing here (see format) does not apply and is not made.
  bool (*make)(const std::string& folder);
  std::string sizeLine;  // the one line expected on stdout
  // Empty: drawn textured, nothing said. Otherwise refused, and the one
  // stderr line about the file holds one of these reasons (a reader's
  // words may be part of a longer text; the viewer's own, NotAPlainFile's,
  // are the whole reason).
  std::vector<std::string> reasons;
  std::string format;  // the reader it needs ("tiff"); empty: always there
  // Run without the power to read past permissions (the tests run as root).
  bool deniedReading = false;
};

const std::vector<TextureCase>& TextureCases();
// Whether scripts/bench measures the case: the readers, huge and hostile
// files, whose cost it reports.
bool Measured(const TextureCase& c);

// Whether the toolkit's reader for format (lower case) decodes a picture
// scaled down while it reads it. Qt 5's PNG reader does; Qt 6's decodes the
// whole picture first, so a huge PNG is refused there.
bool ScalesWhileReading(const char* format);

// Whether the toolkit here has a reader for format (lower case, as
// QImageReader::supportedImageFormats names it).
bool HaveReader(const std::string& format);
