#pragma once
// Byte buffers handed on as 32-bit words: used in place when aligned for
// words, otherwise through an aligned copy, so no word is read misaligned.

#include <cstdint>
#include <cstring>
#include <vector>

namespace devif {

inline bool wordAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0; }

// Calls f(const uint32_t* words) over the first nwords words of data.
template <typename F>
void withWordsIn(const void* data, uint32_t nwords, F&& f) {
  if (wordAligned(data)) {
    f(static_cast<const uint32_t*>(data));
    return;
  }
  std::vector<uint32_t> words(nwords);
  std::memcpy(words.data(), data, size_t{nwords} * 4);
  f(static_cast<const uint32_t*>(words.data()));
}

// Calls f(uint32_t* words) to fill the first nwords words of data.
template <typename F>
void withWordsOut(void* data, uint32_t nwords, F&& f) {
  if (wordAligned(data)) {
    f(static_cast<uint32_t*>(data));
    return;
  }
  std::vector<uint32_t> words(nwords);
  f(words.data());
  std::memcpy(data, words.data(), size_t{nwords} * 4);
}

}  // namespace devif
