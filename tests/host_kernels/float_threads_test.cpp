// The float kernels are reentrant: calls on several threads, each with its
// own arena, give the results of calls one after the other (the first calls
// also race to decide the CPU features and to create the trace facility).
#include <thread>

#include "float_test_support.h"
#include "host_kernels/float/Reference.h"

namespace {

using namespace floattest;
using ZQM4R::Op;

TEST(FloatKernelThreads, ConcurrentCallsMatchTheReference) {
  constexpr int kThreads = 4;
  const int32_t m = 9, k = 70, n = 37;
  std::mt19937 rng(18);
  const Floats constants = randomFloats(size_t(n * k + n), rng, 0);
  std::vector<Floats> arenas, expected;
  for (int t = 0; t < kThreads; ++t) {
    arenas.push_back(randomFloats(size_t(m * k + m * n), rng, 0));
    expected.push_back(arenas.back());
    kalvex::ref::matmulF32(expected.back().data(), constants.data(), constants.data() + n * k,
                           expected.back().data() + m * k, m, k, n);
    kalvex::ref::reluF32(expected.back().data() + m * k, expected.back().data() + m * k, m * n);
    kalvex::ref::maxPoolF32(expected.back().data() + m * k, expected.back().data(), m, n, 1, n);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Floats& a = arenas[size_t(t)];
      run(Op::MATMULF32, a, constants, ZQM4R::MATMULF32(0, 0, at(n * k), at(m * k), m, k, n));
      run(Op::RELUF32, a, {}, ZQM4R::RELUF32(at(m * k), at(m * k), m * n));
      run(Op::MAXPOOLF32, a, {}, ZQM4R::MAXPOOLF32(at(m * k), 0, m, n, 1, n));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(sameBits(expected[size_t(t)], arenas[size_t(t)])) << t;
}

}  // namespace
