// Claiming a stand-in card and ending the claim (claim_device, then unlock)
// beside the bare interprocess mutex opened, locked, unlocked and closed; and
// a claim handed to and fro between two processes beside the bare mutex
// handed the same way. A hand-off: the holder tells the other process (a
// byte through a pipe) and lets go; the other, waiting, takes it. One
// iteration is a round trip, two hand-offs. Prints the ratios of the medians.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "ClaimCards.h"
#include "kalvex/DeviceMutexNames.h"
#include "zq_m4r/DeviceClaim.h"

namespace {

constexpr int kWaitMs = 10000;

// Never destroyed: the kept device lists reach the cards until exit.
claimtest::ClaimCards& cards() {
  static auto* made = new claimtest::ClaimCards;
  return *made;
}
const std::string& prefix() {
  static const std::string p = claimtest::uniqueMutexPrefix();
  return p;
}
std::string bareName() { return prefix() + "bare_0"; }

// The generation-1 card #0, listed and brought up.
zq::shared_tavi_handle card() {
  cards();
  zq::shared_tavi_handle h = zq::get_available_devices(ZQ::TAVI, 0).at(0);
  zq::claim_device(h, 0).second->unlock();
  return h;
}

void BM_ClaimDevice(benchmark::State& state) {
  zq::shared_tavi_handle h = card();
  for (auto _ : state) {
    const zq::device_claim claim = zq::claim_device(h, 0);
    if (!claim.second) {
      state.SkipWithError("not claimed");
      break;
    }
    claim.second->unlock();
  }
}
BENCHMARK(BM_ClaimDevice);

void BM_BareMutex(benchmark::State& state) {
  for (auto _ : state) {
    ZQ::InterprocessMutex mutex(bareName());
    if (!mutex.lock(0)) {
      state.SkipWithError("not locked");
      break;
    }
    mutex.unlock();
  }
}
BENCHMARK(BM_BareMutex);

// One side's turn: take the lock (waiting for the other side), then a function
// that lets go of it.
using Take = std::function<std::function<void()>()>;

void handOff(benchmark::State& state, const Take& take) {
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    alarm(120);
    close(toChild[1]);  // so that the parent's close ends the loop
    close(toParent[0]);
    char token;
    while (read(toChild[0], &token, 1) == 1) {
      const std::function<void()> give = take();
      if (write(toParent[1], &token, 1) != 1) _exit(1);
      give();
    }
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  char token = 't';
  for (auto _ : state) {
    const std::function<void()> give = take();
    if (write(toChild[1], &token, 1) != 1) break;
    give();
    if (read(toParent[0], &token, 1) != 1) break;  // the child holds it now
  }
  close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(toParent[0]);
}

void BM_ClaimHandOff(benchmark::State& state) {
  zq::shared_tavi_handle h = card();  // listed by both sides before either holds it
  handOff(state, [h]() mutable -> std::function<void()> {
    const zq::device_claim claim = zq::claim_device(h, kWaitMs);
    if (!claim.second) _exit(2);
    return [mutex = claim.second] { mutex->unlock(); };
  });
}
BENCHMARK(BM_ClaimHandOff)->UseRealTime();

void BM_BareMutexHandOff(benchmark::State& state) {
  handOff(state, []() -> std::function<void()> {
    auto mutex = std::make_shared<ZQ::InterprocessMutex>(bareName());
    if (!mutex->lock(kWaitMs)) _exit(2);
    return [mutex] { mutex->unlock(); };
  });
}
BENCHMARK(BM_BareMutexHandOff)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zq::mutexNamePrefixSet(prefix());
  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  std::printf("\nmedians in microseconds per iteration; the bare mutex does the same\n");
  std::printf("%-22s %10s %10s %8s\n", "", "claim", "bare", "ratio");
  const struct {
    const char* label;
    const char* claim;
    const char* bare;
  } rows[] = {{"claim and unlock", "BM_ClaimDevice", "BM_BareMutex"},
              {"hand-off round trip", "BM_ClaimHandOff/real_time", "BM_BareMutexHandOff/real_time"}};
  for (const auto& row : rows) {
    const double c = r.nanoseconds(row.claim) / 1000, b = r.nanoseconds(row.bare) / 1000;
    std::printf("%-22s %10.2f %10.2f %8.3f\n", row.label, c, b, zqbench::ratio(c, b));
  }
  claimtest::removeMutexes(prefix());
  benchmark::Shutdown();
  return 0;
}
