// m4r_run: a host for libzq_m4r.so. It loads the plug-in with dlopen, resolves
// its six functions and drives a model through the agent interface, the way a
// host framework does: only the public headers and the exported symbols.
//
//   m4r_run [--plugin LIB] [--config JSON] [--status TYPE] [--seed N] [--values N]
//           [--repeat N] [--input TYPE:DIMS[=FILE]]... (MODEL | --sample [--network NAME] [MODEL])
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelInputs.h"
#include "SampleModel.h"
#include "zq_m4r/Plugin.h"

namespace {

// Filled by parse and handed to run, which completes model and inputs itself for a sample. The
// config text is kept as given and parsed only after the agent exists, so malformed JSON shows up
// late, as an error from run.
struct Options {
  std::string plugin = ZQ_DEFAULT_PLUGIN;
  std::string config = R"({"DEVICE":[{"DeviceType":"CPU"}]})";
  std::string status = "CPU";
  std::string model;
  // Matched to the model's inputs by position, in the order of the --input options.
  std::vector<std::string> inputs;
  uint32_t seed = 1;
  size_t values = 8;
  size_t repeat = 1;  // Forward calls; more than one prints the median time
  bool sample = false;
  std::string network = "datamove";  // which sample --sample writes
};

constexpr const char* kUsage =
    "usage: m4r_run [--plugin LIB] [--config JSON] [--status TYPE] [--seed N]\n"
    "               [--values N] [--repeat N] [--input TYPE:DIMS[=FILE]]...\n"
    "               (MODEL | --sample [--network datamove|float|q8|device] [MODEL])\n"
    "Inputs not given with --input are made from the model's own input tensors,\n"
    "filled with a pattern from --seed; an input FILE holds exactly the tensor's bytes.\n"
    "--repeat N runs the model N times and prints the median time per inference.\n";

// Ends the process with status 2, while errors that reach main end it with 1. Callers rely on it
// not returning and go on without a check.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "m4r_run: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// A whole decimal number from lo to hi; anything else is a usage error.
uint64_t number(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space, plus sign or, for an unsigned type, minus sign, and reports
  // overflow. Text such as 12a stops early, which the comparison of stop with end catches.
  const auto [stop, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || stop != end || v < lo || v > hi)
    usage("bad value '" + text + "' of " + option + ": a whole number from " + std::to_string(lo) + " to " +
          std::to_string(hi));
  return v;
}

// Options are read from left to right. A repeated option replaces its earlier value, except
// --input, which adds one more input.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not see it as an argument of its own; a value
    // may therefore begin with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value of " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--plugin") o.plugin = value();
    else if (a == "--config") o.config = value();
    else if (a == "--status") o.status = value();
    else if (a == "--seed") o.seed = static_cast<uint32_t>(number(a, value(), 0, UINT32_MAX));
    else if (a == "--values") o.values = number(a, value(), 0, 1u << 30);
    else if (a == "--repeat") o.repeat = number(a, value(), 1, 1000000);
    else if (a == "--input") o.inputs.push_back(value());
    else if (a == "--sample") o.sample = true;
    else if (a == "--network") o.network = value();
    else if (!a.empty() && a[0] == '-') usage("unknown option " + a);
    else if (o.model.empty()) o.model = a;
    else usage("more than one model");
  }
  // A sample may go without a path because run then picks one beside the executable.
  if (o.model.empty() && !o.sample) usage("no model");
  return o;
}

struct ElementType {
  const char* name;
  ZQType type;
};
constexpr ElementType kTypes[] = {
    {"float32", FLOAT32}, {"uint8", UINT8},   {"int8", INT8},     {"uint16", UINT16},
    {"int16", INT16},     {"int32", INT32},   {"int64", INT64},   {"float64", FLOAT64},
    {"uint32", UINT32},   {"uint64", UINT64},
};

// Throws rather than calling usage, so an unknown type ends the program with status 1.
ZQType typeOf(const std::string& name) {
  for (const auto& t : kTypes)
    if (name == t.name) return t.type;
  throw std::invalid_argument("unknown element type '" + name + "'");
}

// The pattern of input `index` for the seed: small values of every type.
void fillSeeded(ZQ::BasicTensor& t, ZQType type, size_t index, uint32_t seed) {
  auto* bytes = static_cast<uint8_t*>(t.data);
  // The index is mixed in so that inputs of equal shape get different patterns under one seed.
  uint32_t s = seed * 2654435761u + static_cast<uint32_t>(index);
  for (size_t i = 0; bytes != nullptr && i < t.element_count; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top byte is used because the high bits of this kind of sequence vary best.
    const uint8_t byte = static_cast<uint8_t>(s >> 24);
    // Floats run from -1 to just below 1: byte 64 gives -0.5 and 255 gives 0.9921875. Other types
    // are zeroed and get the byte at their lowest address, on a little-endian machine a value from
    // 0 to 255, which int8 shows as negative from 128 on.
    if (type == FLOAT32) static_cast<float*>(t.data)[i] = static_cast<float>(byte) / 128.0f - 1.0f;
    else if (type == FLOAT64) static_cast<double*>(t.data)[i] = static_cast<double>(byte) / 128.0 - 1.0;
    else std::memset(bytes + i * t.element_size, 0, t.element_size), bytes[i * t.element_size] = byte;
  }
}

// One input from "TYPE:D1xD2x...[=FILE]"; without a file, a pattern from the seed.
ZQ::BasicTensor makeInput(const std::string& arg, size_t index, uint32_t seed) {
  const size_t colon = arg.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("input '" + arg + "' has no ':'");
  // Only the first equals sign after the colon separates, so a file name may itself contain colons
  // and equals signs.
  const size_t eq = arg.find('=', colon);
  const ZQType type = typeOf(arg.substr(0, colon));
  const std::string dims = arg.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
  std::vector<size_t> shape;
  // Splits at each x: 1x8x8x1 gives {1, 8, 8, 1}. An empty part, as in 1xx8, is refused by number,
  // and empty dims give an empty shape.
  for (size_t pos = 0; pos < dims.size();) {
    const size_t x = dims.find('x', pos);
    shape.push_back(number("--input", dims.substr(pos, x == std::string::npos ? std::string::npos : x - pos), 0,
                           UINT32_MAX));
    if (x == std::string::npos) break;
    pos = x + 1;
  }
  ZQ::BasicTensor t;
  t.alloc(static_cast<int>(index), "input" + std::to_string(index), shape, type,
          ZQ::BasicTensor::quant_params_t{}, nullptr);
  // The file has to hold exactly this many bytes, so the copy below fits the tensor.
  const size_t n = t.element_count * t.element_size;
  if (eq != std::string::npos) {
    const std::vector<uint8_t> file = m4r_run::readExactly(arg.substr(eq + 1), n);
    // An empty tensor may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(t.data, file.data(), n);
  } else {
    fillSeeded(t, type, index, seed);
  }
  return t;
}

// An input the model declares, of its shape and type, filled from the seed.
ZQ::BasicTensor declaredInput(const m4r_run::DeclaredInput& in, size_t index, uint32_t seed) {
  ZQ::BasicTensor t;
  t.alloc(static_cast<int>(index), in.name, in.shape, in.type, ZQ::BasicTensor::quant_params_t{}, nullptr);
  fillSeeded(t, in.type, index, seed);
  return t;
}

std::string elementText(const ZQ::BasicTensor& t, size_t i) {
  const auto* p = static_cast<const uint8_t*>(t.data) + i * t.element_size;
  const std::string type = ZQ::BasicTensor::typeName(t.element_type);
  char buf[64];
  // The argument only supplies the type; its value is overwritten. Copying the bytes avoids
  // reading through a pointer that may not be aligned for that type.
  auto get = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (type == "float32") std::snprintf(buf, sizeof buf, "%g", get(0.0f));
  else if (type == "float64") std::snprintf(buf, sizeof buf, "%g", get(0.0));
  else if (type == "uint8") std::snprintf(buf, sizeof buf, "%u", get(uint8_t{}));
  else if (type == "int8") std::snprintf(buf, sizeof buf, "%d", get(int8_t{}));
  else if (type == "uint16") std::snprintf(buf, sizeof buf, "%u", get(uint16_t{}));
  else if (type == "int16") std::snprintf(buf, sizeof buf, "%d", get(int16_t{}));
  else if (type == "int32") std::snprintf(buf, sizeof buf, "%" PRId32, get(int32_t{}));
  else if (type == "uint32") std::snprintf(buf, sizeof buf, "%" PRIu32, get(uint32_t{}));
  else if (type == "int64") std::snprintf(buf, sizeof buf, "%" PRId64, get(int64_t{}));
  else if (type == "uint64") std::snprintf(buf, sizeof buf, "%" PRIu64, get(uint64_t{}));
  else return "?";
  return buf;
}

// FNV-1a over the tensor's bytes.
uint32_t checksum(const ZQ::BasicTensor& t) {
  // An empty tensor, or one without data, leaves this start value, so its checksum prints as
  // 811c9dc5.
  uint32_t h = 2166136261u;
  const auto* p = static_cast<const uint8_t*>(t.data);
  for (size_t i = 0; p != nullptr && i < t.element_count * t.element_size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The limit on values shortens only the printed list. The checksum covers the whole tensor, so
// runs can be compared even with --values 0.
void printOutput(size_t i, const ZQ::BasicTensor& t, size_t values) {
  std::string shape;
  for (size_t d : t.shape) shape += (shape.empty() ? "" : " ") + std::to_string(d);
  std::printf("output %zu '%s': shape { %s } type %s bytes %zu\n", i, t.name.c_str(), shape.c_str(),
              ZQ::BasicTensor::typeName(t.element_type), t.element_count * t.element_size);
  std::string first;
  for (size_t k = 0; k < t.element_count && k < values && t.data != nullptr; ++k)
    first += (k ? " " : "") + elementText(t, k);
  std::printf("  first values: %s\n", first.c_str());
  std::printf("  checksum: %08x\n", checksum(t));
}

// The type F is taken on trust from the caller; dlsym knows only the name.
template <typename F>
F resolve(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) throw std::runtime_error(std::string("the plug-in has no ") + name);
  return reinterpret_cast<F>(sym);
}

std::string exeDir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the current directory is used instead.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Takes the options by value because the sample branch fills in the model path and input. A sample
// is written to disk first and then loaded like any other model.
int run(Options o) {
  if (o.sample) {
    if (o.model.empty()) o.model = exeDir() + "/sample.m4r";
    const m4r_run::Sample sample = m4r_run::sampleModel(o.network);
    if (sample.image.empty()) usage("unknown network " + o.network);
    const std::vector<uint8_t>& image = sample.image;
    std::ofstream out(o.model, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Flushing here brings out write errors, and puts the whole image in the file before the
    // plug-in opens it.
    if (!out.flush()) throw std::runtime_error("cannot write " + o.model);
    // The sample's own input is used only when the command line gives none.
    if (o.inputs.empty()) o.inputs.push_back(sample.input);
    std::printf("sample model written to %s\n", o.model.c_str());
  }

  // The library is not unloaded: the agent's deleter and the status deleter are functions inside
  // it and still run when this function returns.
  void* lib = dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
  std::printf("plug-in: %s\n", o.plugin.c_str());
  // All six functions are resolved before the first is called, so a plug-in lacking one is refused
  // at the start.
  const auto create = resolve<ZQ::CreateRuntimeAgentFn>(lib, "createRuntimeAgent");
  const auto destroy = resolve<ZQ::FreeRuntimeAgentFn>(lib, "freeRuntimeAgent");
  const auto count = resolve<ZQ::GetNumberOfSupportedDeviceTypesFn>(lib, "getNumberOfSupportedDeviceTypes");
  const auto types = resolve<ZQ::GetSupportedDeviceTypesFn>(lib, "getSupportedDeviceTypes");
  const auto status = resolve<ZQ::GetDeviceStatusFn>(lib, "getDeviceStatus");
  const auto free_status = resolve<ZQ::FreeDeviceStatusFn>(lib, "freeDeviceStatus");

  const int n = count();
  const ZQ::SupportedDeviceType* rows = types();
  std::printf("supported device types (%d):\n", n);
  for (int i = 0; i < n; ++i)
    std::printf("  %-4s %-13s count %d flag %u\n", rows[i].runtime_agent.c_str(), rows[i].device_type.c_str(),
                rows[i].count, rows[i].flag);
  // The text comes from the plug-in, so it goes back through the plug-in's own function and not
  // through free or delete.
  std::unique_ptr<char, ZQ::FreeDeviceStatusFn> text(status(o.status.c_str()), free_status);
  std::printf("device status (%s): %s\n", o.status.c_str(), text.get());

  std::printf("model: %s\n", o.model.c_str());
  std::unique_ptr<ZQ::RuntimeAgentIf, ZQ::FreeRuntimeAgentFn> agent(create(o.model.c_str()), destroy);
  const ZQ::json config = ZQ::json::parse(o.config);
  std::printf("configuration: %s\n", config.dump().c_str());
  agent->Configure(config);

  // The inputs given, then those the model declares beyond them.
  ZQ::BasicTensorVector inputs;
  for (size_t i = 0; i < o.inputs.size(); ++i) inputs.push_back(makeInput(o.inputs[i], i, o.seed));
  const std::vector<m4r_run::DeclaredInput> declared = m4r_run::declaredInputs(o.model);
  // Starts after the inputs given: with one --input and a model declaring three, inputs 1 and 2
  // are made here. Nothing is added when as many or more were given, or when the model could not
  // be read.
  for (size_t i = inputs.size(); i < declared.size(); ++i) inputs.push_back(declaredInput(declared[i], i, o.seed));

  ZQ::json stats = ZQ::json::object();
  // Locals are destroyed in reverse order, so the outputs are released before the agent only
  // because they are declared after it.
  ZQ::BasicTensorVector outputs;
  std::vector<double> ms;
  for (size_t run = 0; run < o.repeat; ++run) {
    // Statistics start afresh for each run, so those printed belong to the last run, as do the
    // outputs.
    stats = ZQ::json::object();
    const auto start = std::chrono::steady_clock::now();
    outputs = agent->Forward(inputs, &stats);
    // The measured time includes the assignment to outputs, and with it the release of the
    // previous run's tensors.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (size_t i = 0; i < outputs.size(); ++i) printOutput(i, outputs[i], o.values);
  std::printf("statistics: %s\n", stats.dump().c_str());
  if (o.repeat > 1) {
    std::sort(ms.begin(), ms.end());
    const size_t h = ms.size() / 2;
    // An even count averages the two middle values: 1, 2, 3 and 10 ms give h = 2 and (2 + 3) / 2 =
    // 2.5, so one slow run hardly matters.
    const double median = ms.size() % 2 ? ms[h] : (ms[h - 1] + ms[h]) / 2;
    std::printf("median time per inference: %.4f ms over %zu runs\n", median, ms.size());
  }
  // The outputs point into the agent's memory: drop them before the agent.
  return 0;
}

}  // namespace

// Parsing stays outside the try block because its errors end the process in usage. Plug-in errors
// have their own handler, placed first so that they are told apart from the host's errors; both
// give status 1.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const ZQException& e) {
    std::fprintf(stderr, "m4r_run: plug-in error:\n%s", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "m4r_run: error: %s\n", e.what());
  }
  return 1;
}
