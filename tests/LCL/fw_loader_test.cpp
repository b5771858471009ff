// The boot-ROM upload, against the boot-ROM stand-in over a register block:
// the host's register writes are asserted against the protocol's sequence,
// and what the boot ROM took against the parsed image.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BootRomEmulator.h"
#include "Eventually.h"
#include "Failure.h"
#include "FwImageBuilder.h"
#include "LCL/BootRomRegisters.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/Tavi1p1FwLoader.h"
#include "RegisterDevice.h"
#include "TestEnv.h"

namespace {

using namespace LCL::bootrom;
using fwtest::pattern;
using lcltest::eventually;
using lcltest::Failure;
using lcltest::failureOf;
using lcltest::loadFailed;
using zqtest::BootRomConfig;
using zqtest::BootRomEmulator;
using zqtest::BootRomEvent;
using zqtest::RegisterAccess;

// Where the tests expect the status block. The loader finds it through kStatusBlockPointer, and
// the value has to lie between 0xF20CC000 and 0xF20CFFFC to be accepted.
constexpr uint32_t S = 0xF20CC100;
constexpr uint32_t W = 0xF20D0000;

std::vector<std::string> texts(const std::vector<RegisterAccess>& accesses) {
  std::vector<std::string> out;
  for (const auto& a : accesses) out.push_back(zqtest::toString(a));
  return out;
}

class FwLoader : public ::testing::Test {
 protected:
  // A memory section that takes three chunks of a 0x1000-byte window, one
  // whose destination needs the high word, and a DDR section.
  static fwtest::ImageSpec threeSections() {
    fwtest::ImageSpec spec;
    // 0x2800 bytes split into 0x1000, 0x1000 and 0x800. The second address, 0x10000000, becomes
    // 0x100000000 once 0xF0000000 is added, which no longer fits the low destination word.
    spec.sections = {{0x00010000, pattern(0x2800, 1)}, {0x10000000, pattern(0x10, 2)}};
    spec.ddr = pattern(0x30, 3);
    return spec;
  }

  std::string writeImage(const fwtest::ImageSpec& spec) {
    // The built image is kept so that tests can look up its offsets and version, or damage its
    // bytes and write the file again.
    image_ = fwtest::build(spec);
    zqtest::writeFile(path_, std::string(image_.bytes.begin(), image_.bytes.end()));
    return path_;
  }
  // The version word at offset 100 goes into the high half and the hash at 104 into the low half,
  // the form firmwareUpload compares with: 0x01020003 and 0xC0FFEE01 give 0x01020003C0FFEE01.
  uint64_t imageVersion() const {
    return uint64_t{fwtest::get32(image_.bytes, 100)} << 32 | fwtest::get32(image_.bytes, 104);
  }
  // Reads the file at path_ afresh, so it reflects whatever was written there last. The CFG
  // section comes at the end of the list, after the memory and DDR sections.
  std::vector<LCL::FwSection> parsed() const {
    LCL::Tavi1p1FwImage image(path_, "");
    image.parseFiles();
    return image.sections();
  }

  // The start hook also runs for a firmware that the configuration declares as running, so starts_
  // reaches 2 when such a firmware is replaced. The stop hook counts resets of a running firmware.
  void startBootRom(BootRomConfig config = {}) {
    boot_rom_ = std::make_unique<BootRomEmulator>(
        block_, config,
        [this](uint32_t version, uint32_t hash) {
          started_version_ = version;
          started_hash_ = hash;
          ++starts_;
        },
        [this] { ++stops_; });
  }

  // The host's writes other than the window's data.
  std::vector<std::string> controlWrites(uint32_t window = W, uint32_t size = 0x1000) const {
    // The end of the window is computed in 64 bits, so a window reaching the top of the 32-bit
    // range would not wrap round to 0.
    std::vector<RegisterAccess> found;
    for (const auto& a : device_.writes())
      if (a.address < window || a.address >= uint64_t{window} + size) found.push_back(a);
    return texts(found);
  }
  // Reads of the loader state after the last write to `address`.
  size_t pollsAfterLastWriteTo(uint64_t address) const {
    // Each write to the address sets the count back to zero, so only the reads behind the last one
    // remain. If the address was never written, all reads of the state are counted.
    size_t polls = 0;
    for (const auto& a : device_.accesses) {
      if (a.op == 'W' && a.address == address) polls = 0;
      if (a.op == 'R' && a.address == S + kLoaderState) ++polls;
    }
    return polls;
  }

  // The order matters: device_ refers to block_ and loader_ to device_, so each must be
  // constructed after the one it uses.
  zqtest::RegisterBlock block_;
  zqtest::RegisterDevice device_{block_};
  LCL::Tavi1p1FwLoader loader_{device_};
  std::string path_ = zqtest::workDir() + "/tavi-1.1.fi";
  fwtest::Image image_;
  std::atomic<uint32_t> started_version_{0}, started_hash_{0};
  std::atomic<int> starts_{0}, stops_{0};
  std::unique_ptr<BootRomEmulator> boot_rom_;  // last: stopped before the rest goes
};

std::string w(uint64_t address, uint32_t value) {
  return zqtest::toString({'W', address, value});
}

TEST_F(FwLoader, CreatedForGeneration1p1CardsOnly) {
  for (auto type : {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA}) {
    zqtest::RegisterDevice device(block_, type);
    auto loader = LCL::FwLoader::create(device);
    EXPECT_EQ(loader != nullptr, type == ZQ::TAVI_1P1) << type;
    EXPECT_EQ(dynamic_cast<LCL::Tavi1p1FwLoader*>(loader.get()) != nullptr, type == ZQ::TAVI_1P1)
        << type;
  }
}

TEST_F(FwLoader, StatusBlockAddressMustLieInTheBootRom) {
  // The rows take the first and last accepted word and the words directly outside them, 0xF20CBFFC
  // and 0xF20D0000, so a bound that is off by one word shows up.
  struct Row {
    uint32_t s;
    bool accepted;
  } rows[] = {{0xF20CC000, true}, {0xF20CFFFC, true},  {0xF20D0000, false},
              {0xF20CBFFC, false}, {0, false},          {0xFFFFFFFF, false}};
  for (const Row& row : rows) {
    // One loader serves all rows, so it has to read the pointer anew on each check. A value kept
    // from an accepted row would hide the refusals that follow.
    block_.store(kStatusBlockPointer, row.s);
    const Failure expected =
        row.accepted ? Failure{} : loadFailed("Firmware loader address is invalid");
    EXPECT_EQ(failureOf([&] { loader_.isFirmwareLoaded(); }), expected) << std::hex << row.s;
  }
}

TEST_F(FwLoader, LoadedWhenAStatusBitIsSetAndACommandStands) {
  // One status bit is enough: 0x1000 in the first word, 0x10000 in the second or 0x1000 in the
  // loader state. A nonzero command is needed as well, and a loader state of 1 overrides both. The
  // last row sets the bit just below each of the three, which must not count.
  struct Row {
    uint32_t s0, s4, s8, s24;
    bool loaded;
  } rows[] = {
      {0, 0, 0x1000, 0x100, true},   // as after a start
      {0x1000, 0, 0, 0x100, true},
      {0, 0x10000, 0, 0x100, true},
      {0x1000, 0x10000, 2, 0x20, true},
      {0, 0, 0x1000, 0, false},      // no command standing
      {0x1000, 0, 1, 0x100, false},  // the loader's first state rules it out
      {0, 0, 2, 0x100, false},       // no status bit
      {0x0800, 0x8000, 0x0800, 0x100, false},
  };
  block_.store(kStatusBlockPointer, S);
  for (const Row& row : rows) {
    block_.store(S + kStatus0, row.s0);
    block_.store(S + kStatus1, row.s4);
    block_.store(S + kLoaderState, row.s8);
    block_.store(S + kCommand, row.s24);
    EXPECT_EQ(loader_.isFirmwareLoaded(), row.loaded)
        << std::hex << row.s0 << " " << row.s4 << " " << row.s8 << " " << row.s24;
  }
}

TEST_F(FwLoader, UploadFollowsTheProtocol) {
  writeImage(threeSections());
  startBootRom();
  // No firmware runs, so the running version is 0. It cannot equal the image's version, and the
  // upload goes ahead.
  EXPECT_TRUE(loader_.firmwareUpload(0, path_, ""));

  const uint32_t cfgSize = static_cast<uint32_t>(fwtest::expectedCfg(image_).size());
  // Each chunk is four writes: destination low, destination high, size, command. The command comes
  // last because the boot ROM acts on it, and by then the other three must be in place. The high
  // word is written even when it is 0, or the fourth chunk's 1 would still stand for the DDR
  // section. CFG goes up with its own command and destination 0, and the start flag is set before
  // the start command.
  const std::vector<std::string> expected = {
      w(kUploadSetup, 0x70000),  // no firmware runs: no reset
      w(S + 0x18, 0xF0010000), w(S + 0x1C, 0), w(S + 0x20, 0x1000), w(S + 0x24, 0x20),
      w(S + 0x18, 0xF0011000), w(S + 0x1C, 0), w(S + 0x20, 0x1000), w(S + 0x24, 0x20),
      w(S + 0x18, 0xF0012000), w(S + 0x1C, 0), w(S + 0x20, 0x800),  w(S + 0x24, 0x20),
      w(S + 0x18, 0x00000000), w(S + 0x1C, 1), w(S + 0x20, 0x10),   w(S + 0x24, 0x20),
      w(S + 0x18, 0xFD000000), w(S + 0x1C, 0), w(S + 0x20, 0x30),   w(S + 0x24, 0x20),
      w(S + 0x18, 0),          w(S + 0x1C, 0), w(S + 0x20, cfgSize), w(S + 0x24, 0x10),
      w(kStartFlag, 1),        w(S + 0x24, 0x100),
  };
  EXPECT_EQ(controlWrites(), expected);
  // The window is read once per section.
  EXPECT_EQ(device_.readsOf(S + kWindowAddress), 4u);
  EXPECT_EQ(device_.readsOf(S + kWindowSize), 4u);

  // What the boot ROM took is the parsed image.
  const auto sections = parsed();
  // Two memory sections, the DDR section and the CFG section, in the order in which they were
  // sent.
  ASSERT_EQ(sections.size(), 4u);
  // Joins the chunks the boot ROM took under one command from a start address and compares them
  // with the section, so a gap, an overlap or a wrong destination makes it fail.
  const auto took = [&](uint32_t command, uint64_t from, const LCL::FwSection& section) {
    return boot_rom_->reassembled(command, from, section.size) == section.data;
  };
  EXPECT_TRUE(took(kCommandLoadMemory, 0xF0010000, sections[0]));
  EXPECT_TRUE(took(kCommandLoadMemory, 0x100000000, sections[1]));
  EXPECT_TRUE(took(kCommandLoadMemory, 0xFD000000, sections[2]));
  EXPECT_TRUE(took(kCommandLoadCfg, 0, sections[3]));
  EXPECT_EQ(sections[3].data, fwtest::expectedCfg(image_));

  const auto events = boot_rom_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, BootRomEvent::Kind::Start);
  EXPECT_EQ(starts_.load(), 1);
  EXPECT_EQ(started_version_.load(), 0x01020003u);
  EXPECT_EQ(started_hash_.load(), 0xC0FFEE01u);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_TRUE(loader_.isFirmwareLoaded());
}

TEST_F(FwLoader, ARunningFirmwareIsResetFirst) {
  writeImage(threeSections());
  // Bits 10 and 11 are set too and must survive: 0x2C04 without bits 2 and 13 is 0x0C00, and with
  // bits 8, 9 and 31 it becomes 0x80000F00.
  block_.store(kResetControl, 0x00002C04);  // bits 2 and 13 go, 8, 9 and 31 come
  // Only bit 31 is pulsed. The 5 already there must be kept both when the bit is set, 0x80000005,
  // and when it is taken back.
  block_.store(kResetPulse, 0x00000005);
  block_.store(kFirmwareContext, 0x01010001);  // the old firmware's context
  BootRomConfig config;
  config.firmwareRunning = true;
  config.version = 0x01010001;
  startBootRom(config);

  EXPECT_TRUE(loader_.firmwareUpload(uint64_t{0x01010001} << 32, path_, ""));
  const auto writes = controlWrites();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 4),
            (std::vector<std::string>{w(kUploadSetup, 0x70000), w(kResetControl, 0x80000F00),
                                      w(kResetPulse, 0x80000005), w(kResetPulse, 0x00000005)}));
  EXPECT_EQ(writes[4], w(S + 0x18, 0xF0010000));
  EXPECT_EQ(boot_rom_->events().front().kind, BootRomEvent::Kind::Reset);
  // The boot ROM cleared the bits it acted on, and the old context with the firmware.
  EXPECT_EQ(block_.load(kResetControl), 0x00000C00u);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_EQ(starts_.load(), 2);  // the old firmware, then the uploaded one
  EXPECT_EQ(started_version_.load(), 0x01020003u);
}

TEST_F(FwLoader, TheRunningFirmwareIsNotUploadedAgain) {
  writeImage(threeSections());
  BootRomConfig config;
  config.firmwareRunning = true;
  startBootRom(config);
  // False means that nothing was sent. The comparison needs only the file and the version passed
  // in, so it comes before the first register access and leaves the running firmware undisturbed.
  EXPECT_FALSE(loader_.firmwareUpload(imageVersion(), path_, ""));
  EXPECT_TRUE(device_.accesses.empty());
  EXPECT_TRUE(boot_rom_->events().empty());
}

TEST_F(FwLoader, RefusedImagesReachNoRegister) {
  fwtest::ImageSpec old = threeSections();
  // Just under the supported range, which begins at 0x01010000. The message prints versions in hex
  // without leading zeros, hence 1000000.
  old.version = 0x01000000;
  struct Row {
    const char* name;
    std::function<void()> prepare;
    Failure expected;
  } rows[] = {
      {"corrupt section",
       [&] {
         writeImage(threeSections());
         // Flipping a single bit in the second section's data is enough for the whole file to be
         // refused, before the intact first section is sent.
         image_.bytes[image_.sectionOffsets[1]] ^= 1;
         zqtest::writeFile(path_, std::string(image_.bytes.begin(), image_.bytes.end()));
       },
       loadFailed("Firmware image file '" + path_ + "' is invalid or corrupt")},
      {"old version", [&] { writeImage(old); },
       loadFailed("Version incompatible. Got Firmware version 1000000. Supported versions 1010000 "
                  "through 1ffffff.")},
      {"no file", [&] { std::remove(path_.c_str()); },
       Failure{"Error reading file " + path_, ZQ::ZQErrorID::FILE_READ_FAILURE}},
  };
  startBootRom();
  for (const Row& row : rows) {
    // Each row rewrites or removes the file itself, so no row depends on what the one before it
    // left behind.
    row.prepare();
    EXPECT_EQ(failureOf([&] { loader_.firmwareUpload(0, path_, ""); }), row.expected) << row.name;
    // The log is not cleared between rows, so it must stay empty over all of them.
    EXPECT_TRUE(device_.accesses.empty()) << row.name;
  }
}

TEST_F(FwLoader, WindowSizeMustBeWholeWords) {
  writeImage(threeSections());
  // A size of 0 leaves no room for any chunk, and 6 and 0x1002 both leave 2 bytes over when
  // divided into 4-byte words.
  for (uint32_t size : {0u, 6u, 0x1002u}) {
    zqtest::RegisterBlock block;
    zqtest::RegisterDevice device(block);
    LCL::Tavi1p1FwLoader loader(device);
    BootRomConfig config;
    config.windowSize = size;
    BootRomEmulator bootRom(block, config);
    EXPECT_EQ(failureOf([&] { loader.firmwareUpload(0, path_, ""); }),
              loadFailed("Firmware loader window size is invalid"))
        << size;
    // The upload has been set up by the time the window size is read, but the refusal comes before
    // any chunk register or window word is written.
    EXPECT_EQ(texts(device.writes()), std::vector<std::string>{w(kUploadSetup, 0x70000)}) << size;
  }
}

TEST_F(FwLoader, ALastPartialWordIsPaddedWithZeros) {
  fwtest::ImageSpec spec;
  // One full window of 0x1000 bytes and 3 bytes more. The second chunk goes to 0xF0021000 and
  // fills one word, of which the top byte has no data.
  spec.sections = {{0x00020000, pattern(0x1003, 9)}};
  spec.cfgTail = 21;  // and a CFG of odd size
  writeImage(spec);
  // A window that still holds words from before.
  for (uint32_t i = 0; i < 0x1000; i += 4) block_.store(W + i, 0xFFFFFFFF);
  startBootRom();
  EXPECT_TRUE(loader_.firmwareUpload(0, path_, ""));

  const auto sections = parsed();
  const auto& data = sections[0].data;
  std::vector<RegisterAccess> chunk2;
  bool second = false;
  for (const auto& a : device_.writes()) {
    // Every new destination decides again whether the second chunk is under way, so the window
    // writes of the CFG section that follows are left out.
    if (a.address == S + kChunkDestLow) second = a.value == 0xF0021000;
    if (second && a.address >= W && a.address < W + 0x1000) chunk2.push_back(a);
  }
  // Bytes are packed lowest first. The missing fourth byte has to go out as 0 and not as the 0xFF
  // the window held before.
  EXPECT_EQ(texts(chunk2), std::vector<std::string>{w(W, uint32_t{data[0x1000]} |
                                                             uint32_t{data[0x1001]} << 8 |
                                                             uint32_t{data[0x1002]} << 16)});
  EXPECT_EQ(boot_rom_->reassembled(kCommandLoadMemory, 0xF0020000, data.size()), data);
  const LCL::FwSection& cfg = sections.back();
  EXPECT_EQ(cfg.size % 4, 1u);
  EXPECT_EQ(boot_rom_->reassembled(kCommandLoadCfg, 0, cfg.size), cfg.data);
}

TEST_F(FwLoader, ASectionOfNoBytesIsRefused) {
  block_.store(kStatusBlockPointer, S);
  // uploadFwSection is called here without the usual preparation, so this check is what makes the
  // loader look up the status block first.
  loader_.isFirmwareLoaded();
  LCL::FwSection empty;
  EXPECT_EQ(failureOf([&] { loader_.uploadFwSection(empty); }),
            loadFailed("Wrong size of firmware section"));
}

// Each wait polls 1000 times, 1 ms apart, before it gives up.
TEST_F(FwLoader, BootRomNeverReadyAfterTheReset) {
  writeImage(threeSections());
  BootRomConfig config;
  config.firmwareRunning = true;
  startBootRom(config);
  // The outcome has to be scripted before the upload, since the reset happens inside it.
  boot_rom_->scriptReset(zqtest::ResetOutcome::NeverReady);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { loader_.firmwareUpload(0, path_, ""); }),
            loadFailed("Bootrom is not ready to upload firmware"));
  // 1000 polls have 999 pauses of 1 ms between them, so a shorter time would mean that pauses were
  // cut short.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(999));
  EXPECT_EQ(pollsAfterLastWriteTo(kResetPulse), 1000u);
  EXPECT_EQ(controlWrites().back(), w(kResetPulse, 0));
}

// Signals arriving all the time do not shorten the pauses between polls.
TEST_F(FwLoader, AWaitOutlastsSignals) {
  block_.store(kStatusBlockPointer, S);  // a boot ROM that never gets ready
  // Makes the loader look up the status block. It also reads the loader state once, which is the
  // extra read in the count below.
  loader_.isFirmwareLoaded();
  struct sigaction action {};
  // The handler does nothing, but it must be in place before the timer starts: by default SIGALRM
  // would end the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);  // no SA_RESTART
  // The timer fires every 200 microseconds, about five times in a 1 ms pause. If a signal ended
  // the pause, the whole wait would take around 0.2 s instead of 1 s.
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  const auto began = std::chrono::steady_clock::now();
  const bool ready = loader_.waitFwExtLoaderReady();
  const auto took = std::chrono::steady_clock::now() - began;
  // A zeroed value disarms the timer, so the checks and later tests run without signals.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_EQ(device_.readsOf(S + kLoaderState), 1000u + 1);
  EXPECT_GE(took, std::chrono::milliseconds(999));
}

TEST_F(FwLoader, AChunkNeverTaken) {
  writeImage(threeSections());
  startBootRom();
  // Outcomes are used up in order: the first chunk goes through and the second hangs, which shows
  // that the wait is made for each chunk.
  boot_rom_->scriptChunk(zqtest::ChunkOutcome::Take);
  boot_rom_->scriptChunk(zqtest::ChunkOutcome::NeverTaken);
  EXPECT_EQ(failureOf([&] { loader_.firmwareUpload(0, path_, ""); }),
            loadFailed("No respond from bootloader"));
  // The command of the hanging chunk is the last write: neither another chunk nor a start follows
  // it.
  EXPECT_EQ(controlWrites().back(), w(S + kCommand, kCommandLoadMemory));
  EXPECT_EQ(pollsAfterLastWriteTo(S + kCommand), 1000u);
  EXPECT_EQ(boot_rom_->events().size(), 2u);
}

TEST_F(FwLoader, StartOutcomes) {
  struct Row {
    const char* name;
    zqtest::StartOutcome outcome;
    uint32_t heartbeat;  // what the started firmware writes into the start flag
    bool confirmed;
    bool stateWaitRunsOut;
    bool flagWaitRunsOut;
  } rows[] = {
      {"started", zqtest::StartOutcome::Run, 0, true, false, false},
      {"refused", zqtest::StartOutcome::Refused, 0, false, false, false},
      {"never completes", zqtest::StartOutcome::NeverCompletes, 0, false, true, false},
      // The flag is the context's heartbeat word: a firmware that has advanced
      // it is not confirmed.
      {"heartbeat", zqtest::StartOutcome::Run, 7, false, false, true},
  };
  fwtest::ImageSpec spec;
  spec.sections = {{0x00010000, pattern(0x20, 1)}};
  writeImage(spec);
  for (const Row& row : rows) {
    zqtest::RegisterBlock block;
    zqtest::RegisterDevice device(block);
    LCL::Tavi1p1FwLoader loader(device);
    // The hook runs when the firmware starts and overwrites the 1 that the loader put into the
    // start flag. A 0 confirms the start, while 7 keeps the loader polling until it gives up.
    BootRomEmulator bootRom(block, {}, [&](uint32_t, uint32_t) {
      block.store(kStartFlag, row.heartbeat);
    });
    bootRom.scriptStart(row.outcome);
    LCL::Tavi1p1FwImage image(path_, "");
    image.parseFiles();
    // The steps of firmwareUpload are made one by one, because it returns true even for an
    // unconfirmed start and so hides the result of completeFwUpload.
    loader.firmwareUploadPrepare();
    for (const auto& s : image.sections()) loader.uploadFwSection(s);
    // Drops the accesses of preparation and chunks, which poll the loader state too, so that the
    // counts below belong to the completion alone.
    device.accesses.clear();
    EXPECT_EQ(loader.completeFwUpload(), row.confirmed) << row.name;
    const size_t statePolls = device.readsOf(S + kLoaderState);
    const size_t flagPolls = device.readsOf(kStartFlag);
    // Exactly 1000 polls mean that the wait ran out. A refused start must end with fewer, as the
    // boot ROM has given its answer.
    EXPECT_EQ(statePolls == 1000, row.stateWaitRunsOut) << row.name << " " << statePolls;
    EXPECT_EQ(flagPolls == 1000, row.flagWaitRunsOut) << row.name << " " << flagPolls;
    // The flag is polled only once the boot ROM has confirmed the start.
    EXPECT_EQ(flagPolls != 0, row.outcome == zqtest::StartOutcome::Run) << row.name;
  }
}

TEST_F(FwLoader, AnUnconfirmedStartStillCountsAsUploaded) {
  writeImage(threeSections());
  startBootRom();
  boot_rom_->scriptStart(zqtest::StartOutcome::NeverCompletes);
  EXPECT_TRUE(loader_.firmwareUpload(0, path_, ""));
  EXPECT_EQ(starts_.load(), 0);
}

// The scripts that the device tests build on: what the firmware hook is given.
TEST_F(FwLoader, FirmwareHookAfterTheStart) {
  writeImage(threeSections());
  struct Row {
    zqtest::StartOutcome outcome;
    bool atOnce;
    uint32_t version;
  } rows[] = {
      {zqtest::StartOutcome::Run, true, 0x01020003},
      {zqtest::StartOutcome::OtherVersion, true, 0x01020004},
      {zqtest::StartOutcome::ContextLate, false, 0x01020003},
      {zqtest::StartOutcome::ContextNever, false, 0},
  };
  for (const Row& row : rows) {
    zqtest::RegisterBlock block;
    zqtest::RegisterDevice device(block);
    LCL::Tavi1p1FwLoader loader(device);
    std::atomic<uint32_t> version{0};
    BootRomConfig config;
    // Long enough that a late context is still missing when the upload returns, which the version
    // check right after it relies on.
    config.contextDelay = std::chrono::milliseconds(500);
    BootRomEmulator bootRom(block, config,
                            [&](uint32_t v, uint32_t) { version = v; });
    bootRom.scriptStart(row.outcome);
    EXPECT_TRUE(loader.firmwareUpload(0, path_, ""));
    // Holds for a late or missing context as well, since the answer comes from the status block
    // and not from the firmware's context.
    EXPECT_TRUE(loader.isFirmwareLoaded());
    // For the late and the missing context the hook has not run yet, so the version is still 0
    // here.
    EXPECT_EQ(version.load(), row.atOnce ? row.version : 0u);
    if (row.outcome == zqtest::StartOutcome::ContextLate) {
      eventually([&] { return version.load() != 0; }, std::chrono::seconds(10));
      EXPECT_EQ(version.load(), row.version);
    }
  }
}

}  // namespace
