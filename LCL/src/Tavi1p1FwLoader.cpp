/*
 * Uploads a firmware image to the boot ROM's loader through device registers. firmwareUpload
 * parses the file before it touches the device, then prepares the loader, sends the sections in
 * the image's order and starts the firmware. The steps share status_block_, which isFirmwareLoaded
 * reads from the device, so firmwareUploadPrepare has to come first. Load commands are a
 * handshake: the host writes kCommand and waits until it reads 0 again.
 */
#include "LCL/Tavi1p1FwLoader.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "LCL/BootRomRegisters.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

using namespace bootrom;
using ZQ::ErrorType;
using ZQ::ZQErrorID;

#define ZQ_FW_LOAD_FAIL(text) ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FIRMWARE_LOAD_FAILED, (text))

void Tavi1p1FwLoader::pollPause() {
  // One millisecond. nanosleep puts the time still to go into left, so after a signal only the
  // rest is slept.
  timespec left{0, 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint32_t Tavi1p1FwLoader::status(uint32_t offset) {
  return device_.regRead(uint64_t{status_block_} + offset);
}

void Tavi1p1FwLoader::statusSet(uint32_t offset, uint32_t value) {
  device_.regWrite(uint64_t{status_block_} + offset, value);
}

// Also refreshes status_block_, which the later status reads and writes need. An address outside
// the allowed range is an error, not the answer false.
bool Tavi1p1FwLoader::isFirmwareLoaded() {
  ZQ_TRACE_SCOPE(Tavi1p1FwLoader, ZQTrace::Detailed,
                 "Tavi1p1FwLoader::Tavi1p1FwLoader::isFirmwareLoaded");
  status_block_ = device_.regRead(kStatusBlockPointer);
  if (status_block_ < kStatusBlockMin || status_block_ > kStatusBlockMax)
    ZQ_FW_LOAD_FAIL("Firmware loader address is invalid");
  const uint32_t s0 = status(kStatus0);
  const uint32_t s1 = status(kStatus1);
  const uint32_t state = status(kLoaderState);
  const uint32_t command = status(kCommand);
  const bool running = (s0 & kStatus0Running) || (s1 & kStatus1Running) || (state & kLoaderRunning);
  // A running bit alone is not enough: with the command word at 0, or the loader in its first
  // ready state, the answer is false and firmwareUploadPrepare makes no reset.
  return running && command != 0 && state != kLoaderReadyFirst;
}

bool Tavi1p1FwLoader::waitFwExtLoaderReady() {
  ZQ_TRACE_SCOPE(Tavi1p1FwLoader, ZQTrace::Full,
                 "Tavi1p1FwLoader::Tavi1p1FwLoader::waitFwExtLoaderReady");
  return pollUntil([this] {
    const uint32_t state = status(kLoaderState);
    const uint32_t command = status(kCommand);
    return (state == kLoaderReadyFirst || state == kLoaderReadyNext) && command == 0;
  });
}

void Tavi1p1FwLoader::firmwareUploadPrepare() {
  ZQ_TRACE_SCOPE(Tavi1p1FwLoader, ZQTrace::Detailed,
                 "Tavi1p1FwLoader::Tavi1p1FwLoader::firmwareUploadPrepare");
  device_.regWrite(kUploadSetup, kUploadSetupValue);
  if (isFirmwareLoaded()) {
    const uint32_t control = device_.regRead(kResetControl);
    device_.regWrite(kResetControl, (control & kResetControlKeep) | kResetControlSet);
    // The bit is raised for a millisecond and lowered again; both writes start from the value read
    // here, so the other bits are written back as they were.
    const uint32_t pulse = device_.regRead(kResetPulse);
    device_.regWrite(kResetPulse, pulse | kResetPulseBit);
    pollPause();
    device_.regWrite(kResetPulse, pulse & ~kResetPulseBit);
  }
  if (!waitFwExtLoaderReady()) ZQ_FW_LOAD_FAIL("Bootrom is not ready to upload firmware");
  ZQ_TRACE_MSG(Tavi1p1FwLoader, ZQTrace::Detailed,
               "Tavi1p1FwLoader::Tavi1p1FwLoader::firmwareUploadPrepare",
               "Bootrom is ready to upload firmware");
}

// Each pass fills the window with one chunk, then issues a command for it. A section of 0x2500
// bytes and a window of 0x1000 give chunks of 0x1000, 0x1000 and 0x500.
void Tavi1p1FwLoader::uploadFwSection(const FwSection& section) {
  ZQ_TRACE_SCOPE(Tavi1p1FwLoader, ZQTrace::Detailed,
                 "Tavi1p1FwLoader::Tavi1p1FwLoader::uploadFwSection");
  if (section.size == 0 || section.data.size() < section.size)
    ZQ_FW_LOAD_FAIL("Wrong size of firmware section");
  const bool cfg = section.type == FwSectionType::CFG;
  uint64_t destination = 0;
  // Addresses up to the limit are shifted by the view offset, higher ones are used as they stand;
  // CFG chunks count from 0.
  if (!cfg)
    destination =
        section.address <= kMemoryViewLimit ? section.address + kMemoryViewOffset : section.address;
  const uint64_t window = status(kWindowAddress);
  const uint32_t windowSize = status(kWindowSize);
  // A window of 0 bytes would never advance; one of a partial word would
  // misplace every later word.
  if (windowSize == 0 || windowSize % 4 != 0)
    ZQ_FW_LOAD_FAIL("Firmware loader window size is invalid");

  const uint8_t* data = section.data.data();
  for (uint32_t offset = 0; offset < section.size;) {
    const uint32_t chunk = std::min(section.size - offset, windowSize);
    const uint64_t to = destination + offset;
    statusSet(kChunkDestLow, static_cast<uint32_t>(to));
    statusSet(kChunkDestHigh, static_cast<uint32_t>(to >> 32));
    statusSet(kChunkLength, chunk);
    // Whole words, the last one padded with zeros.
    for (uint32_t i = 0; i < chunk; i += 4) {
      // Built low byte first, whatever the host's byte order: a last chunk of 11 22 33 44 55 goes
      // out as 0x44332211 and 0x00000055.
      uint32_t word = 0;
      for (uint32_t b = 0; b < 4 && i + b < chunk; ++b)
        word |= uint32_t{data[offset + i + b]} << (8 * b);
      device_.regWrite(window + i, word);
    }
    // Written last, when destination, length and data are in place. The wait below must succeed
    // before the next pass overwrites the window.
    statusSet(kCommand, cfg ? kCommandLoadCfg : kCommandLoadMemory);
    offset += chunk;
    if (!waitFwExtLoaderReady()) ZQ_FW_LOAD_FAIL("No respond from bootloader");
  }
}

bool Tavi1p1FwLoader::completeFwUpload() {
  ZQ_TRACE_SCOPE(Tavi1p1FwLoader, ZQTrace::Detailed,
                 "Tavi1p1FwLoader::Tavi1p1FwLoader::completeFwUpload");
  // Set before the start command, because the last wait takes its return to 0 as the sign of
  // success.
  device_.regWrite(kStartFlag, 1);
  statusSet(kCommand, kCommandStart);
  // A command taken back without a running firmware is a refused start.
  bool started = false;
  pollUntil([&] {
    const uint32_t state = status(kLoaderState);
    const uint32_t command = status(kCommand);
    started = (state & kLoaderRunning) != 0;
    return started || command == 0;
  });
  if (!started) return false;
  return pollUntil([this] { return device_.regRead(kStartFlag) == 0; });
}

bool Tavi1p1FwLoader::firmwareUpload(uint64_t current, const std::string& imagePath,
                                     const std::string& secondPath) {
  // The format reads a 32-bit value: the low word of current.
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_Tavi1p1FwLoader,
                        "Tavi1p1FwLoader::Tavi1p1FwLoader::firmwareUpload", ZQTrace::Basic,
                        "%08ux -> %s", static_cast<unsigned>(current), imagePath.c_str());
  Tavi1p1FwImage image(imagePath, secondPath);
  const uint64_t version = image.parseFiles();
  // A current value of 0 forces the upload. False means that none was needed, true that the
  // sections were sent.
  if (current == version && current != 0) return false;
  firmwareUploadPrepare();
  for (const FwSection& section : image.sections()) uploadFwSection(section);
  completeFwUpload();  // a failed start shows in the firmware context
  return true;
}

}  // namespace LCL
