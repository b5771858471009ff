#pragma once
// The structure-aware mutator of the model fuzz target. Besides libFuzzer's
// byte mutations it edits a model through the flatbuffers object API: words
// of operation parameter structs, operation codes, offsets, added and removed
// operations, input and output tensors, batches, tasks and the sizes of the
// activation area and the constants, then builds the image again.

#include <cstddef>
#include <cstdint>

namespace zqfuzz {

// Mutates the image in data (size bytes, room for max_size) in place and
// returns its new size; the same seed makes the same choices.
size_t mutateModel(uint8_t* data, size_t size, size_t max_size, unsigned seed);

}  // namespace zqfuzz
