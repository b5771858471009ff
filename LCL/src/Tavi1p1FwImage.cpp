/*
 * Turns a firmware image file into the list of sections that the loader sends to the device.
 * parseFiles refuses a file that fails the size, digest or version checks, copies the memory
 * sections out, then edits the header in its own copy of the image and recomputes the CFG digest.
 * The edited header and CFG become the last section, so the edits must be finished before that
 * copy is made. The file itself is not changed.
 */
#include "LCL/Tavi1p1FwImage.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "LCL/Tavi1p1FwImageVerifier.h"
#include "LCL/TraceGroups.h"
#include "LCL/sha2.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/FileHelper.h"

namespace LCL {

using namespace fw1p1;
using ZQ::ErrorType;
using ZQ::ZQErrorID;

namespace {

constexpr const char* kTraceName = "Tavi1p1FwImage::Tavi1p1FwImage::parseFiles";

// No offset or size word of the header reaches past this.
constexpr uint64_t kLargestImage = 0xFFFFFFFF;

// Callers pass 32-bit header words, and the 64-bit sum keeps them from wrapping: 0x10 + 0xFFFFFFFF
// gives 0x10000000F, not 0xF.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset + length <= size; }

// What the boot ROM relies on beyond the verifier's checks: the DDR section
// lies in the file, and the demotion block that is cut out lies in the CFG.
bool cutsInside(const std::vector<uint8_t>& image) {
  const uint8_t* h = image.data();
  const uint64_t ddrSize = le32(h + kDdrSize);
  if (ddrSize != 0 && !inside(le32(h + kDdrOffset), ddrSize, image.size())) return false;
  if (le32(h + kControl) & kControlDemotion) {
    const uint64_t cfgEnd = uint64_t{kCfgStart} + le32(h + kCfgLength);
    // The block's first word is its length, counted from that word. The limit is the end of the
    // CFG, not of the file, because parseFiles moves the bytes between the two ends and that count
    // must not go below zero.
    if (!inside(kHeaderSize, le32(h + kHeaderSize), cfgEnd)) return false;
  }
  return true;
}

char flag(uint32_t control, uint32_t bit) { return (control & bit) ? '+' : '-'; }

}  // namespace

Tavi1p1FwImage::Tavi1p1FwImage(std::string imagePath, std::string secondPath)
    : image_path_(std::move(imagePath)), second_path_(std::move(secondPath)) {}

uint64_t Tavi1p1FwImage::parseFiles() {
  ZQ_TRACE_SCOPE(Tavi1p1FwImage, ZQTrace::Basic, kTraceName);
  const auto invalid = [this] {
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FIRMWARE_LOAD_FAILED,
             "Firmware image file '" + image_path_ + "' is invalid or corrupt");
  };

  // A file too large for the header's offsets is refused before it is read.
  struct stat st {};
  if (::stat(image_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kLargestImage)
    invalid();
  std::vector<uint8_t> image = ZQ::FileHelper::file2vector<unsigned char>(image_path_);
  const uint8_t magic[4] = {
      static_cast<uint8_t>(fw1p1_magic_word), static_cast<uint8_t>(fw1p1_magic_word >> 8),
      static_cast<uint8_t>(fw1p1_magic_word >> 16), static_cast<uint8_t>(fw1p1_magic_word >> 24)};
  // The order matters: cutsInside reads header words that the verifier has to bound first. The
  // size is tested again because stat may have failed or the path may not be a regular file.
  if (image.size() > kLargestImage ||
      !Tavi1p1FwImageVerifier::VerifyCfgHeader(image.data(), image.size(),
                                               reinterpret_cast<const char*>(magic), 0) ||
      !cutsInside(image))
    invalid();

  uint8_t* h = image.data();
  const uint32_t version = le32(h + kVersion);
  const uint32_t buildHash = le32(h + kBuildHash);
  if (version < kVersionMin || version > kVersionMax)
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FIRMWARE_LOAD_FAILED,
             fmt::format("Version incompatible. Got Firmware version {:x}. Supported versions {:x} "
                         "through {:x}.",
                         version, kVersionMin, kVersionMax));

  const uint32_t control = le32(h + kControl);
  const uint32_t ddrOffset = le32(h + kDdrOffset);
  const uint32_t ddrSize = le32(h + kDdrSize);
  ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Basic, kTraceName, "Firmware version: %d.%d.%d-0x%x",
               static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
               static_cast<int>(version & 0xFFFF), buildHash);
  ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Detailed, kTraceName,
               "Control word:     0x%x : single %c security %c demotion %c tamv %c", control,
               flag(control, kControlSingle), flag(control, kControlSecurity),
               flag(control, kControlDemotion), flag(control, kControlTamv));
  ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Detailed, kTraceName,
               "DDR Table:        Offset 0x%x size 0x%x", ddrOffset, ddrSize);

  // No bounds test here: the ranges were checked above. Offset and size are added to the iterator
  // one after the other, so no 32-bit sum can wrap.
  const auto copyOf = [&image](uint32_t offset, uint32_t size) {
    return std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + size);
  };
  sections_.clear();
  // Walks the table the same way as the verifier. File offsets are computed, each section starting
  // at the first multiple of 8 at or after the previous end: one at 0x100 of 0x15 bytes ends at
  // 0x115, so the next starts at 0x118.
  uint32_t at = le32(h + kFirstSection);
  for (uint32_t i = 0; i < kSectionCount; ++i) {
    const uint8_t* record = h + kSectionTable + i * kSectionRecordSize;
    const uint32_t address = le32(record);
    const uint32_t size = le32(record + 4);
    if (sectionTableEnds(address, size)) break;
    ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Detailed, kTraceName,
                 "Section:          Address 0x%x size 0x%x offset 0x%x", address, size, at);
    sections_.push_back({FwSectionType::MEMORY, address, size, copyOf(at, size)});
    // Verified: the next start stays inside the file, so it fits 32 bits.
    at = static_cast<uint32_t>((uint64_t{at} + size + 7) & ~uint64_t{7});
  }

  if (ddrSize != 0) {
    ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Detailed, kTraceName,
                 "DDR Section:      Address 0x%x size 0x%x offset 0x%x", kDdrAddress, ddrSize,
                 ddrOffset);
    sections_.push_back({FwSectionType::MEMORY, kDdrAddress, ddrSize, copyOf(ddrOffset, ddrSize)});
    putLe32(h + kDdrOffset, kDdrOffsetUploaded);
  }
  if (le32(h + kWordB) != 0) {
    putLe32(h + kWordA, 0);
    putLe32(h + kWordB, 0);
  }
  uint32_t cfgLength = le32(h + kCfgLength);
  // Cuts the demotion block out by moving the rest of the CFG down to the header's end. With a
  // block of 0x40 bytes and 0x100 bytes from the header's end to the CFG's end, 0xC0 bytes move
  // and the CFG length drops by 0x40. The ranges can overlap, hence memmove.
  if (control & kControlDemotion) {
    const uint32_t demotion = le32(h + kHeaderSize);
    std::memmove(h + kHeaderSize, h + kHeaderSize + demotion,
                 kCfgStart + cfgLength - (kHeaderSize + demotion));
    putLe32(h + kControl, control & ~kControlDemotion);
    cfgLength -= demotion;
    putLe32(h + kCfgLength, cfgLength);
  }
  // Taken after the last cut and over the shortened length, since the digest from the file need
  // not match the bytes changed above.
  const sha2::sha256_digest digest =
      sha2::sha256_impl(sha2::sha256_initial, h + kCfgStart, cfgLength);
  std::memcpy(h + kCfgDigest, digest.data(), digest.size());
  ZQ_TRACE_MSG(Tavi1p1FwImage, ZQTrace::Detailed, kTraceName,
               "CFG Section:      Address 0x0 size 0x%x offset 0x0", cfgLength + kCfgStart);
  sections_.push_back(
      {FwSectionType::CFG, 0, kCfgStart + cfgLength, copyOf(0, kCfgStart + cfgLength)});
  // Version in the high word, build hash in the low: 0x01020003 and 0xABCD give
  // 0x010200030000ABCD.
  return uint64_t{version} << 32 | buildHash;
}

}  // namespace LCL
