#pragma once
// Ordering between host memory that a device reaches by DMA and the device's
// registers, as a Linux driver's dma_wmb() and dma_rmb(). The 32-bit BAR
// accessors already order themselves (release stores, acquire loads); these
// extend that order to the outer-shareable domain the device lives in. On
// x86-64 stores and loads keep their order, so only the compiler is held back.
//
//   write the request into host memory; cda_dma_wmb(); publish the index;
//   read the completion word;           cda_dma_rmb(); read the rest.

#include <atomic>

// Host writes before it become visible to the device before any later write.
inline void cda_dma_wmb() {
#if defined(__aarch64__)
  __asm__ __volatile__("dmb oshst" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Host reads after it see what the device wrote before the word just read.
inline void cda_dma_rmb() {
#if defined(__aarch64__)
  __asm__ __volatile__("dmb oshld" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}
