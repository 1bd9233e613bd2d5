#include <gtest/gtest.h>

#include "texture_decoder.h"

// The decoder the tests start is this program again, in the decoder role.
int main(int argc, char** argv) {
  RunTextureDecoderIfAsked();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
