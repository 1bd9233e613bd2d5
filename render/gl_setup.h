#pragma once

// Fits viewport and projection to a window of width x height pixels, then
// runs InitGL. Leaves GL_MODELVIEW as the current matrix.
void Reshape(int width, int height);

// The fixed GL state of the viewer, and the texture loaded afresh from
// "Texture.png" in the working directory; prints its size on stdout.
void InitGL();

// The texture name the last InitGL left bound (0 before the first).
unsigned int CurrentTextureName();
