// An image with 64 MiB of sections: the verifier against libcrypto digesting
// the whole image in one call, and parseFiles of the cached file against
// sha256sum of it, in one run of interleaved repetitions. Prints bytes per
// second of each (medians) and the two ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "FwImageBuilder.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/Tavi1p1FwImageVerifier.h"

// Handed to posix_spawnp so that the child runs with this process's environment.
extern char** environ;

namespace {

// Built once, on the first call, and shared. The section step 0x01000000 equals the section size
// 16 << 20, so the four sections adjoin without overlapping and add up to 64 MiB.
const fwtest::Image& image() {
  static const fwtest::Image img = [] {
    fwtest::ImageSpec spec;
    for (uint32_t i = 0; i < 4; ++i)
      spec.sections.push_back({0x01000000 * i, fwtest::pattern(16 << 20, static_cast<uint8_t>(i))});
    spec.ddr = fwtest::pattern(0x1000, 9);
    return fwtest::build(spec);
  }();
  return img;
}

// Writes the image on the first call and returns the same path afterwards. The process id in the
// name keeps parallel runs apart; main deletes the file.
const std::string& imageFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("fw_image_bench." + std::to_string(getpid()) + ".fi"))
                              .string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone reads it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(image().bytes.data()),
               static_cast<std::streamsize>(image().bytes.size()));
    return p;
  }();
  return path;
}

void BM_VerifyCfgHeader(benchmark::State& state) {
  const auto& b = image().bytes;
  const char magic[4] = {'\x91', '\x7E', '\x3C', '\x5A'};
  for (auto _ : state) {
    bool ok = LCL::Tavi1p1FwImageVerifier::VerifyCfgHeader(b.data(), b.size(), magic, 0);
    benchmark::DoNotOptimize(ok);
    // An image turned down early would otherwise pass for a very fast verification.
    if (!ok) state.SkipWithError("image refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
// Wall time is the basis of the rate here, and it adds /real_time to the name, which main relies
// on.
BENCHMARK(BM_VerifyCfgHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibcryptoOneShot(benchmark::State& state) {
  const auto& b = image().bytes;
  // 32 bytes is the length of a SHA-256 digest.
  unsigned char md[32];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_LibcryptoOneShot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseFiles(benchmark::State& state) {
  LCL::Tavi1p1FwImage parser(imageFile(), "");
  // This first pass also keeps the disk out of the timing, as does creating the file in the line
  // above.
  parser.parseFiles();  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(parser.parseFiles());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image().bytes.size()));
}
BENCHMARK(BM_ParseFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Sends the child's standard output away so that the digests do not mix with the report.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "sha256sum", arg1 = imageFile();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // Each iteration waits for its child, so the time includes starting the process. A status
    // other than 0 covers a failing exit as well as death by a signal.
    if (posix_spawnp(&pid, "sha256sum", &quiet, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&quiet);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image().bytes.size()));
}
// Wall time is essential here: the hashing happens in a child, and this process spends almost no
// CPU time itself.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Must follow the runs, which read the file. If a filter left out both file benchmarks, this
  // call creates the file first and then removes it.
  std::remove(imageFile().c_str());
  const auto ratio = [&](const char* a, const char* b) {
    const auto rate = [&](const char* name) {
      return reporter.counter(std::string(name) + "/real_time", "bytes_per_second");
    };
    const double x = rate(a), y = rate(b);
    // Prints nothing for a pair unless both sides have a rate, which also avoids dividing by zero.
    if (x > 0 && y > 0)
      std::printf("%-20s %8.3f GB/s  %-20s %8.3f GB/s  ratio %.2f\n", a, x / 1e9, b, y / 1e9,
                  zqbench::ratio(x, y));
  };
  ratio("BM_VerifyCfgHeader", "BM_LibcryptoOneShot");
  ratio("BM_ParseFiles", "BM_Sha256sum");
  return 0;
}
