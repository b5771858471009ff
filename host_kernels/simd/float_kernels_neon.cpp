// Depthwise and transposed convolution, pooling and resize, vectorised across
// channels (NEON, 4 lanes).

#include "float_kernels_entry.inc"
