// Firmware image files: what parseFiles makes of sound images, and the images
// it refuses. Images come from the test-side builder; the patched CFG that the
// boot ROM must receive is computed by the builder's own route.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Failure.h"
#include "FwImageBuilder.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/Tavi1p1FwImageVerifier.h"
#include "TestEnv.h"

namespace {

using fwtest::get32;
using fwtest::pattern;
using fwtest::put32;
using lcltest::Failure;
using lcltest::failureOf;
using LCL::FwSection;
using LCL::FwSectionType;

// All the tests share this one path, so each row overwrites the previous row's file and must write
// its image before it parses.
std::string imagePath() { return zqtest::workDir() + "/tavi-1.1.fi"; }

void writeImage(const std::string& path, const std::vector<uint8_t>& bytes) {
  zqtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Nearly every refusal gives this same message, so a match cannot tell which check fired. That is
// why each row of RefusedImages has to damage one thing only and leave the other checks satisfied.
Failure invalid(const std::string& path) {
  return lcltest::loadFailed("Firmware image file '" + path + "' is invalid or corrupt");
}

// The base image that the tests reshape: two memory sections, a DDR section and a set word B. Rows
// take a new copy each time, so a change made by one row never reaches the next.
fwtest::ImageSpec sectionsAndDdr() {
  fwtest::ImageSpec spec;
  // 0x45 bytes: the next section starts at the following multiple of 8.
  spec.sections = {{0x00010000, pattern(0x300, 1)}, {0x00200000, pattern(0x45, 2)}};
  spec.ddr = pattern(0x40, 3);
  spec.wordB = 0x0B0B0B0B;
  return spec;
}

// Compares the stored size as well as the data, so a section whose size field disagrees with its
// bytes fails too. The where text names the row, since the tests loop over many images.
void expectSection(const FwSection& s, FwSectionType type, uint64_t address,
                   const std::vector<uint8_t>& data, const std::string& where) {
  EXPECT_EQ(s.type, type) << where;
  EXPECT_EQ(s.address, address) << where;
  EXPECT_EQ(s.size, data.size()) << where;
  EXPECT_EQ(s.data, data) << where;
}

// Each row reshapes the base spec, builds and parses it, then compares the sections with the spec
// in a fixed order: table sections, DDR if present, CFG. The row with four sections fills the
// whole table, 112 + 4 * 40 = 272, so the parser has to stop by count and not at an end record.
TEST(FwImage, SectionsInOrderAndThePatchedCfgLast) {
  struct Row {
    const char* name;
    std::function<void(fwtest::ImageSpec&)> shape;
  } rows[] = {
      {"sections only, word B clear", [](fwtest::ImageSpec& s) { s.ddr.clear(); s.wordB = 0; }},
      {"sections, DDR, word B set", [](fwtest::ImageSpec&) {}},
      {"demotion block", [](fwtest::ImageSpec& s) { s.demotion = pattern(0x1C, 4); }},
      {"demotion and security blocks",
       [](fwtest::ImageSpec& s) {
         s.demotion = pattern(0x1A, 5);
         s.security = pattern(0x30, 6);
       }},
      {"four sections, no end record",
       [](fwtest::ImageSpec& s) {
         s.sections.push_back({0x00300000, pattern(8, 7)});
         s.sections.push_back({0x00400000, pattern(1, 8)});
       }},
      {"DDR section only", [](fwtest::ImageSpec& s) { s.sections.clear(); }},
      {"CFG of odd length", [](fwtest::ImageSpec& s) { s.cfgTail = 21; }},
  };
  for (const Row& row : rows) {
    fwtest::ImageSpec spec = sectionsAndDdr();
    row.shape(spec);
    const fwtest::Image img = fwtest::build(spec);
    writeImage(imagePath(), img.bytes);

    LCL::Tavi1p1FwImage image(imagePath(), "unused");
    // The version sits in the upper half and the build hash in the lower. The device's fwVersion
    // in firmware_load_test.cpp has them the other way round: version 0x01010007 with build
    // 0x0000BBBB is 0x010100070000BBBB here and 0x0000BBBB01010007 there.
    EXPECT_EQ(image.parseFiles(), uint64_t{spec.version} << 32 | spec.buildHash) << row.name;
    const auto& sections = image.sections();
    // The negated empty() adds one for a DDR section, and the last one is the CFG. This is an
    // ASSERT because the indexing below would run past the vector if the count were short.
    ASSERT_EQ(sections.size(), spec.sections.size() + !spec.ddr.empty() + 1) << row.name;
    size_t k = 0;
    for (const auto& s : spec.sections)
      expectSection(sections[k++], FwSectionType::MEMORY, s.address, s.data, row.name);
    if (!spec.ddr.empty())
      expectSection(sections[k++], FwSectionType::MEMORY, 0xFD000000, spec.ddr, row.name);
    // The CFG carries address 0, and its data is the patched CFG with its header, not the bytes as
    // they stand in the file.
    expectSection(sections[k], FwSectionType::CFG, 0, fwtest::expectedCfg(img), row.name);
  }
}

// Checks field by field what the cut does, without relying on expectedCfg: the demotion block
// leaves the CFG, and the length, flag and digest are brought into line with the shorter data.
TEST(FwImage, DemotionCutShortensTheCfg) {
  fwtest::ImageSpec spec = sectionsAndDdr();
  spec.demotion = pattern(0x1C, 4);
  const fwtest::Image img = fwtest::build(spec);
  writeImage(imagePath(), img.bytes);
  LCL::Tavi1p1FwImage image(imagePath(), "");
  image.parseFiles();
  const FwSection& cfg = image.sections().back();
  // The block's length counts its own length word: 4 + 0x1C = 0x20. The size and length
  // expectations below depend on this number.
  ASSERT_EQ(img.demotionLength, 0x20u);
  // The section holds the 48-byte header and the CFG, while the length word at offset 4 counts the
  // CFG alone. Both shrink by the same 0x20.
  EXPECT_EQ(cfg.size, img.cfgLength + 48 - 0x20);
  EXPECT_EQ(get32(cfg.data, 4), img.cfgLength - 0x20);
  // Bit 2 of the first CFG word announces a demotion block, so it has to be cleared once the block
  // is gone.
  EXPECT_EQ(get32(cfg.data, 48) & 4u, 0u);
  // The digest at bytes 16 to 47 covers everything from byte 48 on, so it must be computed after
  // both the cut and the cleared flag.
  const auto digest = sha2::sha256_impl(sha2::sha256_initial, cfg.data.data() + 48, cfg.size - 48);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), cfg.data.begin() + 16));
}

TEST(FwImage, EndRecordsEndTheSectionTable) {
  struct Row {
    const char* name;
    size_t record;
    uint32_t word;
    size_t memorySections;
  } rows[] = {
      {"first record all zeros", 0, 0, 0},
      {"first record all ones", 0, 0xFFFFFFFF, 0},
      {"second record all ones", 1, 0xFFFFFFFF, 1},
  };
  for (const Row& row : rows) {
    fwtest::ImageSpec spec = sectionsAndDdr();
    fwtest::Image img = fwtest::build(spec);
    // Records are 40 bytes each from offset 112, so record 1 starts at 152.
    const size_t at = 112 + 40 * row.record;
    put32(img.bytes, at, row.word);
    put32(img.bytes, at + 4, row.word);
    // Behind the end record: a record that no check would pass.
    put32(img.bytes, at + 40, 0x1234);
    put32(img.bytes, at + 44, 0);
    // The section table lies inside the CFG, so without a new digest the image would be refused
    // before the end record mattered.
    fwtest::redigestCfg(img.bytes);
    writeImage(imagePath(), img.bytes);
    LCL::Tavi1p1FwImage image(imagePath(), "");
    image.parseFiles();
    // The two extra sections are the DDR section and the CFG: ending the table early does not drop
    // the DDR section, which is described outside the table.
    ASSERT_EQ(image.sections().size(), row.memorySections + 2) << row.name;
    EXPECT_EQ(image.sections()[row.memorySections].address, 0xFD000000u) << row.name;
  }
}

// Each row turns a sound image into one that must be refused; mutations inside
// the CFG redigest it, so the check of the row is the one that fails.
TEST(FwImage, RefusedImages) {
  // Offsets used by the rows: 4 CFG length, 16 its digest, 48 the first CFG word with flag 4 for
  // demotion and 2 for security, 52 and 56 the DDR offset and size, 108 the first section's
  // offset, 112 the section records (size at +4, digest at +8), 272 the first optional block. With
  // both blocks present, demotion comes first.
  struct Row {
    std::string name;
    std::function<void(fwtest::ImageSpec&)> shape;
    std::function<void(fwtest::Image&)> mutate;
    std::string versionText;  // empty: the invalid-image error
  };
  const auto noShape = [](fwtest::ImageSpec&) {};
  const auto withDemotion = [](fwtest::ImageSpec& s) { s.demotion = pattern(0x1C, 4); };
  const auto withSecurity = [](fwtest::ImageSpec& s) { s.security = pattern(0x10, 5); };
  // The CFG [48, 272) alone, then one byte, so a block's length word would
  // lie past the end.
  const auto bare = [](fwtest::ImageSpec& s) {
    s.sections.clear();
    s.ddr.clear();
    s.cfgTail = 0;
  };
  // Turns a change of raw bytes into a change of an image followed by a new CFG digest. The
  // function is copied into the result, because the rows run it long after this call has returned.
  const auto inCfg = [](std::function<void(std::vector<uint8_t>&)> f) {
    return [f](fwtest::Image& img) {
      f(img.bytes);
      fwtest::redigestCfg(img.bytes);
    };
  };
  // Leaves the digest alone on purpose: a flipped CFG byte or digest byte must be caught by the
  // digest comparison itself.
  const auto flip = [](size_t at) { return [at](fwtest::Image& img) { img.bytes[at] ^= 0x01; }; };
  const auto word = [](size_t at, uint32_t v) {
    return [at, v](std::vector<uint8_t>& b) { put32(b, at, v); };
  };

  // The rows that wrap pick lengths whose end looks small in 32 bits: a CFG at 48 with length
  // 0xFFFFFFF0 would end at 0x20, inside the file. They fail unless the end is computed without
  // overflow.
  std::vector<Row> rows = {
      {"271 bytes", noShape, [](fwtest::Image& img) { img.bytes.resize(271); }, ""},
      {"CFG byte", noShape, flip(200), ""},
      {"CFG digest", noShape, flip(16 + 31), ""},
      {"first section's data", noShape,
       [](fwtest::Image& img) { img.bytes[img.sectionOffsets[0] + 0x2FF] ^= 0x80; }, ""},
      {"second section's data", noShape,
       [](fwtest::Image& img) { img.bytes[img.sectionOffsets[1]] ^= 0x80; }, ""},
      {"section digest", noShape, inCfg([](std::vector<uint8_t>& b) { b[112 + 40 + 8] ^= 1; }), ""},
      {"byte 51 is 0x80", noShape, inCfg([](std::vector<uint8_t>& b) { b[51] = 0x80; }), ""},
      {"byte 51 is 0x00", noShape, inCfg([](std::vector<uint8_t>& b) { b[51] = 0x00; }), ""},
      {"byte 51 is 0xC0", noShape, inCfg([](std::vector<uint8_t>& b) { b[51] = 0xC0; }), ""},
      {"CFG length 0", noShape, [](fwtest::Image& img) { put32(img.bytes, 4, 0); }, ""},
      {"CFG up to the last byte", noShape,
       [](fwtest::Image& img) {
         // Puts the CFG's end exactly at the end of the file, which is refused;
         // AcceptedAtTheLimits uses one byte less and passes. The length word is outside the CFG
         // but decides what the digest covers, hence the new digest.
         put32(img.bytes, 4, static_cast<uint32_t>(img.bytes.size() - 48));
         fwtest::redigestCfg(img.bytes);
       },
       ""},
      {"CFG length wraps", noShape,
       [](fwtest::Image& img) { put32(img.bytes, 4, 0xFFFFFFF0); }, ""},
      {"first section offset off a word", noShape,
       [=](fwtest::Image& img) { inCfg(word(108, img.firstSection + 2))(img); }, ""},
      {"section size 0", noShape, inCfg(word(112 + 4, 0)), ""},
      {"section past the end", noShape,
       [=](fwtest::Image& img) {
         // One byte too many: in a file of 2000 bytes with the section at 600, the size becomes
         // 1401 and the end 2001. The value depends on the built image, so it is computed when the
         // row runs.
         inCfg(word(112 + 4, static_cast<uint32_t>(img.bytes.size() - img.firstSection + 1)))(img);
       },
       ""},
      {"section end wraps", noShape, inCfg(word(112 + 4, 0xFFFFFFF8)), ""},
      {"demotion length 0", withDemotion, inCfg(word(272, 0)), ""},
      {"demotion past the end", withDemotion,
       [=](fwtest::Image& img) {
         inCfg(word(272, static_cast<uint32_t>(img.bytes.size() - 272 + 1)))(img);
       },
       ""},
      {"demotion length wraps", withDemotion, inCfg(word(272, 0xFFFFFF00)), ""},
      {"demotion block ends after the CFG", withDemotion,
       [=](fwtest::Image& img) { inCfg(word(272, img.cfgLength + 48 - 272 + 4))(img); }, ""},
      {"demotion length word past the end", bare,
       [=](fwtest::Image& img) {
         // The 273rd byte keeps the CFG's end at 272 clear of the end of the file, which would be
         // refused by itself. The flag set next then promises a length word at 272 to 275, of
         // which only one byte exists.
         img.bytes.resize(273);
         inCfg(word(48, 0x40000004))(img);
       },
       ""},
      {"security length 0", withSecurity, inCfg(word(272, 0)), ""},
      {"security past the end", withSecurity,
       [=](fwtest::Image& img) {
         inCfg(word(272, static_cast<uint32_t>(img.bytes.size() - 272 + 1)))(img);
       },
       ""},
      {"security length wraps", withSecurity, inCfg(word(272, 0xFFFFFFFC)), ""},
      {"security block off a word",
       [](fwtest::ImageSpec& s) {
         // Both blocks are needed here: a demotion length of 0x1E moves the security block to 272
         // + 30 = 302, which is not a multiple of 4.
         s.demotion = pattern(0x1C, 4);
         s.security = pattern(0x10, 5);
       },
       inCfg(word(272, 0x1E)), ""},
      {"security length word past the end", bare,
       [=](fwtest::Image& img) {
         img.bytes.resize(273);
         inCfg(word(48, 0x40000002))(img);
       },
       ""},
      {"DDR section past the end", noShape,
       [=](fwtest::Image& img) {
         inCfg(word(56, static_cast<uint32_t>(img.bytes.size() - img.ddrOffset + 1)))(img);
       },
       ""},
      {"DDR offset past the end", noShape,
       [=](fwtest::Image& img) { inCfg(word(52, static_cast<uint32_t>(img.bytes.size())))(img); },
       ""},
      {"DDR end wraps", noShape, inCfg(word(56, 0xFFFFFFF0)), ""},
      {"version below", [](fwtest::ImageSpec& s) { s.version = 0x01000000; }, {},
       "Version incompatible. Got Firmware version 1000000. Supported versions 1010000 through "
       "1ffffff."},
      {"version above", [](fwtest::ImageSpec& s) { s.version = 0x02000000; }, {},
       "Version incompatible. Got Firmware version 2000000. Supported versions 1010000 through "
       "1ffffff."},
      {"version of no release", [](fwtest::ImageSpec& s) { s.version = 0; }, {},
       "Version incompatible. Got Firmware version 0. Supported versions 1010000 through 1ffffff."},
  };
  // One row for each of the four magic bytes, so a comparison that skips one of them is noticed.
  for (size_t k = 0; k < 4; ++k)
    rows.push_back({"magic byte " + std::to_string(k), noShape, flip(k), ""});

  for (const Row& row : rows) {
    fwtest::ImageSpec spec = sectionsAndDdr();
    row.shape(spec);
    fwtest::Image img = fwtest::build(spec);
    // The version rows have no mutation, and calling an empty std::function would throw. Their
    // images are sound apart from the version.
    if (row.mutate) row.mutate(img);
    writeImage(imagePath(), img.bytes);
    LCL::Tavi1p1FwImage image(imagePath(), "");
    const Failure expected =
        row.versionText.empty() ? invalid(imagePath()) : lcltest::loadFailed(row.versionText);
    EXPECT_EQ(failureOf([&] { image.parseFiles(); }), expected) << row.name;
    // A refused image must leave no sections behind, not even those that passed before the failing
    // check.
    EXPECT_TRUE(image.sections().empty()) << row.name;
  }
}

// The counterpart of RefusedImages: values right at the edge that must still pass. Byte 51 is
// accepted at 0x40 and 0x7F, while 0x00, 0x80 and 0xC0 are refused there.
TEST(FwImage, AcceptedAtTheLimits) {
  struct Row {
    const char* name;
    std::function<void(fwtest::ImageSpec&)> shape;
    std::function<void(std::vector<uint8_t>&)> mutate;
  } rows[] = {
      {"byte 51 is 0x40", {}, [](std::vector<uint8_t>& b) { b[51] = 0x40; }},
      {"byte 51 is 0x7F", {}, [](std::vector<uint8_t>& b) { b[51] = 0x7F; }},
      {"lowest version", [](fwtest::ImageSpec& s) { s.version = 0x01010000; }, {}},
      {"highest version", [](fwtest::ImageSpec& s) { s.version = 0x01FFFFFF; }, {}},
      {"CFG up to one byte before the end", {},
       [](std::vector<uint8_t>& b) { put32(b, 4, static_cast<uint32_t>(b.size() - 49)); }},
      {"demotion block up to the CFG's end",
       [](fwtest::ImageSpec& s) {
         s.demotion = pattern(0x1C, 4);
         // With no tail after it, the demotion block ends exactly where the CFG does; four bytes
         // more is a refused row above.
         s.cfgTail = 0;
       },
       {}},
  };
  for (const Row& row : rows) {
    fwtest::ImageSpec spec = sectionsAndDdr();
    if (row.shape) row.shape(spec);
    fwtest::Image img = fwtest::build(spec);
    if (row.mutate) {
      row.mutate(img.bytes);
      fwtest::redigestCfg(img.bytes);
    }
    writeImage(imagePath(), img.bytes);
    LCL::Tavi1p1FwImage image(imagePath(), "");
    // An empty Failure means that nothing was thrown; the sections themselves are not compared
    // here.
    EXPECT_EQ(failureOf([&] { image.parseFiles(); }), Failure{}) << row.name;
  }
}

// The type that counts is that of the link's target: a link to a regular file is read, links to a
// folder, a device or nothing are not. The FIFO has no writer, so a plain blocking open for
// reading would hang the test instead of failing it.
TEST(FwImage, OnlyRegularFilesAreRead) {
  const std::string dir = zqtest::workDir();
  const std::string good = dir + "/good.fi";
  writeImage(good, fwtest::build(sectionsAndDdr()).bytes);
  std::filesystem::create_directory(dir + "/folder");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(good, dir + "/link");
  std::filesystem::create_symlink(dir + "/gone", dir + "/dangling");
  std::filesystem::create_symlink("/dev/null", dir + "/device");
  std::filesystem::create_symlink(dir + "/folder", dir + "/folderlink");
  // The message names the path as it was passed in, not the target of a link, and the error is a
  // read failure, not an invalid image.
  const auto readError = [](const std::string& path) {
    return Failure{"Error reading file " + path, ZQ::ZQErrorID::FILE_READ_FAILURE};
  };

  for (const char* name : {"/missing", "/folder", "/fifo", "/dangling", "/device", "/folderlink"}) {
    LCL::Tavi1p1FwImage image(dir + name, "");
    EXPECT_EQ(failureOf([&] { image.parseFiles(); }), readError(dir + name)) << name;
  }
  LCL::Tavi1p1FwImage linked(dir + "/link", "");
  EXPECT_EQ(failureOf([&] { linked.parseFiles(); }), Failure{});
}

TEST(FwImage, TooLargeForItsOffsetsIsRefusedUnread) {
  // A sound image at the front of a sparse file of 4 GiB: reading it would
  // take that much memory.
  const std::string path = imagePath();
  writeImage(path, fwtest::build(sectionsAndDdr()).bytes);
  // 0x100000000 is one more than the largest 32-bit value. Extending the file leaves the image at
  // its front unchanged, so only the size can be the reason for the refusal.
  ASSERT_EQ(truncate(path.c_str(), 0x100000000), 0);
  LCL::Tavi1p1FwImage image(path, "");
  EXPECT_EQ(failureOf([&] { image.parseFiles(); }), invalid(path));
}

TEST(FwImage, VerifierArguments) {
  fwtest::Image img = fwtest::build(sectionsAndDdr());
  const auto verify = [&](const uint8_t* data, size_t size, const char* magic, uint32_t offset) {
    return LCL::Tavi1p1FwImageVerifier::VerifyCfgHeader(data, size, magic, offset);
  };
  // Four bytes with no terminator, so the verifier must compare exactly four and not treat them as
  // a C string. The other magic differs in its last byte only.
  const char magic[4] = {'\x91', '\x7E', '\x3C', '\x5A'};
  const char other[4] = {'\x91', '\x7E', '\x3C', '\x5B'};
  EXPECT_TRUE(verify(img.bytes.data(), img.bytes.size(), magic, 0));
  EXPECT_FALSE(verify(img.bytes.data(), img.bytes.size(), other, 0));
  EXPECT_FALSE(verify(img.bytes.data(), img.bytes.size(), magic, 2));
  EXPECT_FALSE(verify(nullptr, img.bytes.size(), magic, 0));
  // Without a magic, any first word passes.
  img.bytes[3] = 0;
  // The changed byte lies in front of the digested range, which starts at 48, so the CFG digest
  // still matches and only the magic comparison could have refused it.
  EXPECT_TRUE(verify(img.bytes.data(), img.bytes.size(), nullptr, 0));
}

}  // namespace
