// Writes one of the table's files as FOLDER/Texture.png, for scripts/bench:
//   make_texture_case            lists the names of the cases the bench measures that this
//                                machine's readers can run
//   make_texture_case NAME DIR   writes that case's file
#include <cstdio>
#include <cstring>

#include "texture_cases.h"

int main(int argc, char** argv) {
  for (const TextureCase& c : TextureCases()) {
    if (argc < 3) {
      if (Measured(c) && HaveReader(c.format)) std::printf("%s\n", c.name.c_str());
    } else if (c.name == argv[1]) {
      return c.make(argv[2]) ? 0 : 1;
    }
  }
  return argc < 3 ? 0 : 2;
}
