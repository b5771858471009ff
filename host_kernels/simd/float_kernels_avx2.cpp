// Depthwise and transposed convolution, pooling and resize, vectorised across
// channels (AVX2/FMA, 8 lanes).

#include "float_kernels_entry.inc"
