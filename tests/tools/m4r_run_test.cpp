// The test host m4r_run, run as a program against model files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "model_writer/ModelWriter.h"

namespace {

struct Result {
  // The program's exit code, or -1 if it could not be started or did not exit by itself, as after
  // a signal.
  int status;
  std::string output;  // stdout and stderr
};

// Runs m4r_run through the shell and waits for it, so args may hold quoted JSON. The plug-in
// option comes before args: a test that names another plug-in there relies on the later --plugin
// being the one that counts.
Result m4rRun(const std::string& args) {
  const std::string emulator = ZQ_TEST_EMULATOR;
  // An empty emulator path adds nothing in front; otherwise the emulator runs the program. The
  // final redirection puts error text into the same pipe, so tests can search both streams in one
  // string.
  const std::string command = (emulator.empty() ? "" : emulator + " ") + ZQ_M4R_RUN + " --plugin " +
                              ZQ_PLUGIN_PATH + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Called only once the pipe has been read to its end, so the program can write all its output
  // before the pipe closes.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Writes a file into the work folder and returns its full path, ready to be joined into the
// arguments.
std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = zqtest::workDir() + "/" + name;
  zqtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Counts up from first and wraps after 255: iota(4, 10) gives 10, 11, 12, 13.
std::vector<uint8_t> iota(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(M4rRun, RunsTheSampleModel) {
  // A 4x4 image holding 1 to 16 row by row, so a pixel's value is 4 * row + column + 1 and the
  // expected outputs can be worked out by hand.
  const std::string image = file("image.bin", iota(16, 1));
  const Result r = m4rRun("--sample " + zqtest::workDir() + "/sample.m4r --input uint8:1x4x4x1=" + image);
  ASSERT_EQ(r.status, 0) << r.output;
  // Each patch is the 3x3 surroundings of a centre, with zeros outside the image. Around (0,0)
  // that is 0 0 0, 0 1 2, 0 5 6, of which the first eight values are printed. The centres
  // themselves are 1, 3, 9 and 11.
  const char* lines[] = {
      "supported device types (7):\n  M4R  CPU           count 2 flag 1\n",
      "  M4R  TAVI1         count 0 flag 0\n",
      "device status (CPU): [{\"@Index\":0},{\"@Index\":1}]\n",
      "configuration: {\"DEVICE\":[{\"DeviceType\":\"CPU\"}]}\n",
      "output 0 'patches': shape { 4 9 } type uint8 bytes 36\n  first values: 0 0 0 0 1 2 0 5\n",
      // centre pixels (0,0), (0,2), (2,0), (2,2); FNV-1a of {1, 3, 9, 11}
      "output 1 'centres': shape { 4 } type uint8 bytes 4\n  first values: 1 3 9 11\n  checksum: ",
      "output 2 'tag': shape { 4 } type uint8 bytes 4\n  first values: 77 52 82 33\n",
      "statistics: {\"DeviceInferenceDuration_ms\":0.0}\n",
  };
  // Each text is looked for in the whole output, so their order is not tested.
  for (const char* line : lines) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin\n" << r.output;
  // FNV-1a takes each byte by XOR before it multiplies, and relies on 32-bit unsigned wrap-around;
  // a wider type would give another sum.
  uint32_t h = 2166136261u;
  for (uint8_t b : {1, 3, 9, 11}) h = (h ^ b) * 16777619u;
  char checksum[32];
  std::snprintf(checksum, sizeof checksum, "checksum: %08x\n", h);
  EXPECT_NE(r.output.find(checksum), std::string::npos) << r.output;
}

// The device sample on the stand-in plug-in's first TAVI card.
TEST(M4rRun, RunsTheDeviceSampleOnTheStandIn) {
  // The values and the expected sums are exact in binary, so the printed text can be compared
  // digit for digit.
  const float x[8] = {-1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 0.75f, 0.875f, 0.9375f};
  std::vector<uint8_t> bytes(sizeof x);
  std::memcpy(bytes.data(), x, sizeof x);
  const Result r = m4rRun(std::string("--plugin ") + ZQ_STAND_IN_PLUGIN_PATH +
                          " --status TAVI --config '{\"DEVICE\":[{\"DeviceType\":\"TAVI\",\"DeviceMask\":1}]}'"
                          " --sample --network device " + zqtest::workDir() + "/device.m4r" +
                          " --input float32:1x8=" + file("x.bin", bytes));
  ASSERT_EQ(r.status, 0) << r.output;
  // Each result is its input plus 0.046875: -1 becomes -0.953125, and 0.9375 becomes 0.984375. The
  // frequency and temperature are those roadFirmware gives kTavi0; kTavi1 would show 1000 and -5,
  // so the statistics also tell which card ran.
  const char* lines[] = {
      "  M4R  TAVI          count 2 flag 0\n",
      "device status (TAVI): [{\"@Index\":0,\"Device Description\":\"TAVI[ #0, bus 3, dev 0 ]\"",
      "output 0 'y': shape { 1 8 } type float32 bytes 32\n"
      "  first values: -0.953125 -0.453125 0.046875 0.296875 0.546875 0.796875 0.921875 0.984375\n",
      "statistics: {\"DeviceFrequency_MHz\":1200.0,\"DeviceInferenceDuration_ms\":0.0,"
      "\"DeviceTemperature_C\":45.0}\n",
  };
  for (const char* line : lines) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin\n" << r.output;
}

TEST(M4rRun, SeededInputsAreRepeatable) {
  const std::string model = zqtest::workDir() + "/sample.m4r";
  const Result a = m4rRun("--sample " + model + " --seed 5");
  const Result b = m4rRun("--sample " + model + " --seed 5");
  const Result c = m4rRun("--sample " + model + " --seed 6");
  ASSERT_EQ(a.status, 0) << a.output;
  // The full text is compared, so a run without --repeat must print nothing that varies, such as a
  // measured time.
  EXPECT_EQ(a.output, b.output);
  EXPECT_NE(a.output, c.output);
}

// The model has no inputs: its one operation copies the constants to the output. With --values 2
// the line must end after -3, leaving out 8.5.
TEST(M4rRun, PrintsFloatOutputsOfAnyModel) {
  const float k[3] = {0.25f, -3.0f, 8.5f};
  std::vector<uint8_t> constants(12);
  std::memcpy(constants.data(), k, 12);
  m4rw::ModelWriter w;
  w.activationSize(12).constants(constants);
  w.output({.id = 0, .name = "k", .offset = 0, .size = 12, .type = 0, .shape = {{3}}, .quant = std::nullopt});
  w.op(ZQM4R::ACTINIT(0, 0, 12));
  w.batch(ZQM4R::BatchType::SW, 0, 1);
  const Result r = m4rRun("--values 2 " + file("k.m4r", w.finish()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("output 0 'k': shape { 3 } type float32 bytes 12\n  first values: 0.25 -3\n"),
            std::string::npos)
      << r.output;
}

// Input x: 4 bytes, copied to output y by a strided copy.
std::string copyModel() {
  // Activation memory is 8 bytes: x takes bytes 0 to 3, y bytes 4 to 7.
  m4rw::ModelWriter w;
  w.activationSize(8);
  w.input({.id = 1, .name = "x", .offset = 0, .size = 4, .type = 2, .shape = {{1, 4}}, .quant = std::nullopt});
  w.output({.id = 2, .name = "y", .offset = 4, .size = 4, .type = 2, .shape = {{4}}, .quant = std::nullopt});
  // From offset 0 to offset 4, one row of 4 bytes, with both strides 4.
  w.op(ZQM4R::STRIDEDCOPY(0, 4, 1, 4, 4, 4));
  w.batch(ZQM4R::BatchType::SW, 0, 1);
  return file("copy.m4r", w.finish());
}

// The text from "first values: " up to the end of that line, for the first output that has one;
// empty if there is none. If the line has no newline, substr stops at the end of the text.
std::string firstValues(const std::string& output) {
  const size_t at = output.find("first values: ");
  return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

TEST(M4rRun, FillsTheInputsTheModelDeclares) {
  const std::string model = copyModel();
  const Result declared = m4rRun("--seed 7 " + model);
  // Names the type and shape but no file, so the seed must fill it just as it fills an input taken
  // from the model.
  const Result given = m4rRun("--seed 7 --input uint8:1x4 " + model);
  ASSERT_EQ(declared.status, 0) << declared.output;
  ASSERT_EQ(given.status, 0) << given.output;
  // Without this, two outputs lacking the line would compare equal below.
  EXPECT_FALSE(firstValues(declared.output).empty()) << declared.output;
  EXPECT_EQ(firstValues(declared.output), firstValues(given.output));
  const Result file_given = m4rRun("--input uint8:1x4=" + file("x.bin", iota(4, 10)) + " " + model);
  EXPECT_EQ(firstValues(file_given.output), "first values: 10 11 12 13") << file_given.output;
}

TEST(M4rRun, RepeatPrintsTheMedianTimeAndTheOutputsOnce) {
  const Result r = m4rRun("--repeat 3 " + copyModel());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" ms over 3 runs\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("median time per inference: "), std::string::npos) << r.output;
  // The first and the last match are the same place, so the outputs are not printed again for each
  // run.
  EXPECT_EQ(r.output.find("output 0"), r.output.rfind("output 0")) << r.output;
}

TEST(M4rRun, HelpIsNoError) {
  const Result r = m4rRun("--help");
  EXPECT_EQ(r.status, 0) << r.output;
  // rfind from position 0 can match only at the start, so nothing may be printed ahead of the
  // usage text.
  EXPECT_EQ(r.output.rfind("usage: m4r_run ", 0), 0u) << r.output;
}

// Status 1 means that the run failed on a model, device or input; status 2 that the command line
// itself was refused.
TEST(M4rRun, ReportsErrorsWithTheirText) {
  m4rw::ModelWriter device;
  // The only batch is a device trigger, so the model needs a card even though it has no
  // operations.
  device.batch(ZQM4R::BatchType::TAVICMDTRIG, 0xFD000000, 1);
  const std::string device_model = file("device.m4r", device.finish());
  const std::string sample = zqtest::workDir() + "/sample.m4r";
  const std::string fifo = zqtest::workDir() + "/input.fifo";
  // Nobody writes to this pipe, so a plain open for reading would block and hang the test. mkfifo
  // fails if the name is taken.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string args;
    int status;
    std::string text;
  };
  // Some cases sit right at a limit: 4294967296 is one more than a 32-bit seed can hold, and 0 is
  // one below the fewest repeats. The uint8:4x4 input has the 16 bytes the model wants, yet is
  // refused because shapes are compared, not sizes.
  const Case cases[] = {
      {"/nonexistent/model.m4r", 1, "Error reading file /nonexistent/model.m4r\n"},
      {"--config '{\"DEVICE\":[{\"DeviceType\":\"TAVI\"}]}' " + device_model, 1,
       "Loaded m4r contains HW instructions, but no device was found\n"},
      {"--sample " + sample + " --input uint8:1x4x4x1=" + file("short.bin", iota(3, 0)), 1,
       "m4r_run: error: input file " + zqtest::workDir() + "/short.bin has 3 bytes, the tensor 16\n"},
      {"--sample " + sample + " --input uint8:4x4", 1,
       "The shape of the model input tensor #0 does not match provided input tensor shape."},
      {"--sample " + sample + " --input complex:4", 1, "m4r_run: error: unknown element type 'complex'\n"},
      {"--bogus x.m4r", 2, "m4r_run: unknown option --bogus\n"},
      {"--seed abc x.m4r", 2, "m4r_run: bad value 'abc' of --seed: a whole number from 0 to 4294967295\nusage: "},
      {"--seed 4294967296 x.m4r", 2, "m4r_run: bad value '4294967296' of --seed"},
      {"--values x x.m4r", 2, "m4r_run: bad value 'x' of --values"},
      {"--values -1 x.m4r", 2, "m4r_run: bad value '-1' of --values"},
      {"--repeat 0 x.m4r", 2, "m4r_run: bad value '0' of --repeat: a whole number from 1 to 1000000\n"},
      {"--sample " + sample + " --input uint8:1x4q", 2, "m4r_run: bad value '4q' of --input"},
      // Never read without bound: only a regular file of the tensor's size.
      {"--sample " + sample + " --input uint8:1x4x4x1=/dev/zero", 1,
       "m4r_run: error: input file /dev/zero is not a regular file\n"},
      {"--sample " + sample + " --input uint8:1x4x4x1=" + fifo, 1,
       "m4r_run: error: input file " + fifo + " is not a regular file\n"},
      {"--sample " + sample + " --input uint8:1x4x4x1=" + zqtest::workDir(), 1,
       "m4r_run: error: input file " + zqtest::workDir() + " is not a regular file\n"},
      {"", 2, "m4r_run: no model\n"},
  };
  for (const auto& c : cases) {
    const Result r = m4rRun(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
