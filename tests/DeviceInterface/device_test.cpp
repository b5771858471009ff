/*
 * Checks the device layer from three sides: the register accesses LCLDeviceAdapter makes for a
 * Device call, the virtual table slots the interfaces occupy, and the presence of a trace group in
 * the registry. An adapter test arms the recording device, wraps it in an adapter, makes the call,
 * and then compares the recorded accesses, the buffer or the error text. The call list and the
 * armed failure belong to the recording device, so a failure has to be armed before the access
 * that should meet it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "DeviceInterface/DeviceBase.h"
#include "DeviceInterface/DeviceInterface.h"
#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/lcl_device_adapter.h"
#include "DevifTest.h"
#include "ErrorText.h"
#include "IdleDevice.h"
#include "Utilities/Trace.h"

namespace {

using zqtest::messageOf;
using zqtest::devif::codeAndFile;
using zqtest::devif::textOf;

// The accelerator device's register and block accesses, recorded; each one
// can be made to throw. Block buffers are recorded with their alignment.
struct RegisterDouble : zqtest::IdleDevice {
  enum class Throw { None, Std, ZQ, Foreign };
  // One-shot: fail() clears it before throwing, so one armed failure meets one access and the next
  // access succeeds.
  Throw next = Throw::None;
  uint32_t fill = 0x11111111;  // value of each word read: fill, fill * 2, ...
  std::vector<std::string> calls;

  void fail() {
    const Throw t = next;
    next = Throw::None;
    if (t == Throw::Std) throw std::runtime_error("bus error");
    if (t == Throw::ZQ) throw ZQException("[ERROR]Device access error\ncard gone\nhere: 1 [f]\n");
    if (t == Throw::Foreign) throw 7;
  }
  static std::string words(const uint32_t* w, uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) text += fmt::format(" {:#x}", w[i]);
    return text;
  }
  // The word is added to the recorded line, so a misaligned buffer breaks an exact comparison:
  // address 0x1001 gives " misaligned", 0x1004 gives nothing.
  static const char* aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 ? " misaligned" : ""; }

  void regWrite(uint64_t address, uint32_t value) override {
    // Recorded before fail() runs, so an access that throws still appears in calls.
    calls.push_back(fmt::format("regWrite {:#x} {:#x}", address, value));
    fail();
  }
  uint32_t regRead(uint64_t address) override {
    calls.push_back(fmt::format("regRead {:#x}", address));
    fail();
    // The count includes this call and earlier writes too: a read that is first in the list
    // answers 0x11111111, one that is second 0x22222222.
    return fill * static_cast<uint32_t>(calls.size());
  }
  void regBlockWrite(uint64_t address, const uint32_t* w, uint32_t count) override {
    calls.push_back(fmt::format("regBlockWrite {:#x} {}{}{}", address, count, aligned(w), words(w, count)));
    fail();
  }
  void regBlockRead(uint64_t address, uint32_t* w, uint32_t count) override {
    calls.push_back(fmt::format("regBlockRead {:#x} {}{}", address, count, aligned(w)));
    fail();
    for (uint32_t i = 0; i < count; ++i) w[i] = fill * (i + 1);
  }
};

TEST(Adapter, ForwardsEachAccessWithItsFailures) {
  using T = RegisterDouble::Throw;
  struct Case {
    const char* name;
    T fails;
    std::function<void(Device&, uint8_t*)> call;
    std::string calls;     // the device's calls, joined by '|'
    std::string message;   // "" when it succeeds
    std::string code = "[ERROR]Incorrect value";
  };
  const std::string notImplemented = "[ERROR]Functionality is not implemented";
  // The buffer holds bytes 0, 1, 2, ..., so on a little-endian host its first word prints as
  // 0x3020100. In the table, 10 bytes to BypassWrite8 give two word writes at 0x40 and 0x44 with
  // the last two bytes dropped, and 3 bytes to BypassRead8 give no access. The address 0xFFFFFFFC
  // would be recorded as 0xfffffffffffffffc if it were widened with its sign.
  const Case cases[] = {
      {"Read8", T::None, [](Device& d, uint8_t* b) { d.Read8(0x100, 8, b); }, "regBlockRead 0x100 2", ""},
      {"Read8 of 0 bytes", T::None, [](Device& d, uint8_t* b) { d.Read8(0x100, 0, b); }, "regBlockRead 0x100 0",
       ""},
      {"Read8 of 6 bytes", T::None, [](Device& d, uint8_t* b) { d.Read8(0x100, 6, b); }, "",
       "READ8 not implemented for non-multiples of 4", notImplemented},
      {"Read8 fails", T::Std, [](Device& d, uint8_t* b) { d.Read8(0x100, 4, b); }, "regBlockRead 0x100 1",
       "READ8 failed.bus error"},
      {"Write8", T::None, [](Device& d, uint8_t* b) { d.Write8(0xFD000000, 8, b); },
       "regBlockWrite 0xfd000000 2 0x3020100 0x7060504", ""},
      {"Write8 of 2 bytes", T::None, [](Device& d, uint8_t* b) { d.Write8(0x100, 2, b); }, "",
       "WRITE8 not implemented", notImplemented},
      {"Write8 fails", T::Std, [](Device& d, uint8_t* b) { d.Write8(0x100, 4, b); },
       "regBlockWrite 0x100 1 0x3020100", "WRITE8 failed.bus error"},
      {"ReadRegister widens without sign", T::None, [](Device& d, uint8_t*) { d.ReadRegister(0xFFFFFFFC); },
       "regRead 0xfffffffc", ""},
      {"ReadRegister fails", T::Std, [](Device& d, uint8_t*) { d.ReadRegister(0x20); }, "regRead 0x20",
       "READREGISTER failed.bus error"},
      {"ReadRegister keeps a ZQException's text", T::ZQ, [](Device& d, uint8_t*) { d.ReadRegister(0x20); },
       "regRead 0x20", "READREGISTER failed.[ERROR]Device access error\ncard gone\nhere: 1 [f]\n"},
      {"WriteRegister", T::None, [](Device& d, uint8_t*) { d.WriteRegister(0xF8000010, 5); },
       "regWrite 0xf8000010 0x5", ""},
      {"WriteRegister fails", T::Std, [](Device& d, uint8_t*) { d.WriteRegister(0x10, 5); }, "regWrite 0x10 0x5",
       "WRITEREGISTER failed.bus error"},
      {"BypassWriteConfigRegs", T::None,
       [](Device& d, uint8_t*) {
         const uint32_t w[4] = {};
         d.BypassWriteConfigRegs(0, 1, 2, 4, w);
       },
       "", "BYPASSWRITECONFIGREGS not implemented", notImplemented},
      // The defaults of the interface, as the adapter inherits them.
      {"BypassRead8 of 3 bytes", T::None, [](Device& d, uint8_t* b) { d.BypassRead8(0x40, 3, b); }, "", ""},
      {"BypassWrite8 of 10 bytes", T::None, [](Device& d, uint8_t* b) { d.BypassWrite8(0x40, 10, b); },
       "regWrite 0x40 0x3020100|regWrite 0x44 0x7060504", ""},
      {"run_e24_cmds", T::None, [](Device& d, uint8_t*) { d.run_e24_cmds(0xFD000000, 4); }, "",
       "run_e24_cmds not supported by this device", "[ERROR]Functionality is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterDouble lcl;
    lcl.next = c.fails;
    LCLDeviceAdapter adapter(&lcl);
    uint8_t buffer[16];
    for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(i);
    const std::string text = textOf([&] { c.call(adapter, buffer); });
    std::string joined;
    for (const std::string& call : lcl.calls) joined += (joined.empty() ? "" : "|") + call;
    EXPECT_EQ(joined, c.calls);
    EXPECT_EQ(zqtest::errorMessage(text), c.message);
    if (!c.message.empty()) {
      // The default comes from the interface's own source, so the error names DeviceBase.cpp. The
      // row is picked by its name, so renaming it in the table changes the expected file.
      const bool fromDefault = std::string(c.name) == "run_e24_cmds";
      EXPECT_EQ(codeAndFile(text), c.code + "|" + (fromDefault ? "DeviceBase.cpp" : "lcl_device_adapter.cpp"));
    }
  }
}

TEST(Adapter, BlockBuffersReachTheDeviceAlignedAndComeBackWhereAsked) {
  RegisterDouble lcl;
  LCLDeviceAdapter adapter(&lcl);
  // Aligned at its start so that buffer + 1 and buffer + 3 are certain to be misaligned for words.
  alignas(4) uint8_t buffer[13] = {};
  adapter.Read8(0x200, 8, buffer + 1);
  uint32_t words[2];
  std::memcpy(words, buffer + 1, 8);
  EXPECT_EQ(words[0], 0x11111111u);
  EXPECT_EQ(words[1], 0x22222222u);
  // Bytes 0 and 9 border the 8 bytes read into 1 to 8; they show that nothing spilled over on
  // either side.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[9], 0);

  for (int i = 0; i < 13; ++i) buffer[i] = static_cast<uint8_t>(i);
  // Bytes 3 to 6 form 0x6050403 and bytes 7 to 10 form 0xa090807 on a little-endian host.
  adapter.Write8(0x300, 8, buffer + 3);
  ASSERT_EQ(lcl.calls.size(), 2u);
  EXPECT_EQ(lcl.calls[0], "regBlockRead 0x200 2");
  EXPECT_EQ(lcl.calls[1], "regBlockWrite 0x300 2 0x6050403 0xa090807");
}

TEST(Adapter, BypassDefaultsMoveWholeWordsAndStopAtAFailure) {
  RegisterDouble lcl;
  LCLDeviceAdapter adapter(&lcl);
  uint8_t buffer[10];
  // The filler differs from the words read, so bytes the call leaves alone can be told apart. Of
  // 10 bytes two whole words are read, and bytes 8 and 9 keep 0xEE.
  std::memset(buffer, 0xEE, sizeof(buffer));
  adapter.BypassRead8(0x40, 10, buffer);
  uint32_t words[2];
  std::memcpy(words, buffer, 8);
  EXPECT_EQ(words[0], 0x11111111u);
  EXPECT_EQ(words[1], 0x22222222u);
  EXPECT_EQ(buffer[8], 0xEE);
  EXPECT_EQ(buffer[9], 0xEE);

  // The second word fails: the first has been read, the third is not asked.
  struct SecondFails : RegisterDouble {
    uint32_t regRead(uint64_t a) override {
      // One recorded call means that this is the second read; the failure is armed here and thrown
      // by the base version after it records the call.
      if (calls.size() == 1) next = Throw::Std;
      return RegisterDouble::regRead(a);
    }
  } failing;
  LCLDeviceAdapter second(&failing);
  // Without the refill, the 0x11111111 from the first half would still be there and the check of
  // words[0] would prove nothing.
  std::memset(buffer, 0xEE, sizeof(buffer));
  EXPECT_EQ(messageOf([&] { second.BypassRead8(0x40, 12, buffer); }), "READREGISTER failed.bus error");
  EXPECT_EQ(failing.calls.size(), 2u);
  std::memcpy(words, buffer, 8);
  EXPECT_EQ(words[0], 0x11111111u);
  EXPECT_EQ(words[1], 0xEEEEEEEEu);
}

TEST(Adapter, ExceptionsOfOtherKindsPassThrough) {
  RegisterDouble lcl;
  LCLDeviceAdapter adapter(&lcl);
  uint8_t buffer[4];
  lcl.next = RegisterDouble::Throw::Foreign;
  EXPECT_THROW(adapter.ReadRegister(0), int);
  // Armed again because the first throw cleared it.
  lcl.next = RegisterDouble::Throw::Foreign;
  EXPECT_THROW(adapter.Read8(0, 4, buffer), int);
}

// The slot of a virtual member function, from its pointer-to-member
// representation: Itanium keeps 1 + byte offset in the pointer, the Arm ABIs
// the offset in the pointer and the virtual flag in the adjustment.
template <typename M>
long slotOf(M m) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // The copy below is meaningful when the pointer-to-member has exactly this two-field layout;
  // another size stops the build.
  static_assert(sizeof(M) == sizeof(Rep));
  std::memcpy(&rep, &m, sizeof(rep));
#if defined(__aarch64__) || defined(__arm__)
  if ((rep.adj & 1) == 0) return -1;
  return static_cast<long>(rep.ptr / sizeof(void*));
#else
  // An even value is a plain function address, and -1 matches no expected slot. Slot 2 with 8-byte
  // pointers is kept as 17, and (17 - 1) / 8 gives 2.
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

// A compiled virtual call holds a slot number, not a name, so code built against one order calls
// the wrong function after a member is moved or inserted. Slots start at 2 here; in the Itanium
// C++ ABI a virtual destructor declared first fills slots 0 and 1.
TEST(Slots, KeepTheInterfaceOrder) {
  static_assert(std::is_abstract_v<Device>);
  const std::pair<long, long> device[] = {
      {slotOf(&Device::Write8), 2},        {slotOf(&Device::Read8), 3},
      {slotOf(&Device::BypassWriteConfigRegs), 4}, {slotOf(&Device::WriteRegister), 5},
      {slotOf(&Device::ReadRegister), 6},  {slotOf(&Device::run_e24_cmds), 7},
      {slotOf(&Device::BypassWrite8), 8},  {slotOf(&Device::BypassRead8), 9},
      {slotOf(&Device::Time), 10},         {slotOf(&Device::Idle), 11},
      {slotOf(&Device::CollectStat), 12},  {slotOf(&Device::AddStatLayer), 13},
      {slotOf(&Device::DumpStat), 14},     {slotOf(&Device::DumpLayerStat), 15},
  };
  for (size_t i = 0; i < std::size(device); ++i) EXPECT_EQ(device[i].first, device[i].second) << "Device row " << i;

  using T = TaviDevice;
  // The position in this array is the expected slot minus 2: write_csram at index 1 must be in
  // slot 3. A new row therefore belongs at the place where the function is declared.
  const long tavi[] = {
      slotOf(&T::run_e24_cmds), slotOf(&T::write_csram), slotOf(&T::write_pe_sram),
      slotOf(&T::write_pe_cfg_sram), slotOf(&T::write_dma_desc), slotOf(&T::write_tavi_dram),
      slotOf(&T::read_csram), slotOf(&T::read_pe_sram), slotOf(&T::read_pe_cfg_sram),
      slotOf(&T::read_tavi_dram), slotOf(&T::post_pe_cmd), slotOf(&T::post_pe_cmd_4s),
      slotOf(&T::wait_for_done_gr), slotOf(&T::wait_for_done_sr), slotOf(&T::wait_for_done_sr_dmo_fix),
      slotOf(&T::wait_for_done_sr_2stage), slotOf(&T::wait_for_done_sr_4s),
      slotOf(&T::wait_for_done_sr_4s_dmo_fix), slotOf(&T::sr2gr_cleanup_cmd), slotOf(&T::post_dma_wr_cmd),
      slotOf(&T::post_pdma_cmd), slotOf(&T::post_pdma_vp_cmd), slotOf(&T::post_pdma_vp_cfg),
      slotOf(&T::post_dma_wr_cmd_4s), slotOf(&T::post_dma_wr_cmd_4s2), slotOf(&T::post_dma_rd_cmd),
      slotOf(&T::post_dma_rd_cmd_4s), slotOf(&T::post_dma_rd_cmd_4s2), slotOf(&T::wait_for_done_pdma),
      slotOf(&T::wait_for_done_dma_wr), slotOf(&T::wait_for_done_dma_wr_4s),
      slotOf(&T::wait_for_done_dma_wr_half), slotOf(&T::wait_for_done_dma_wr_half_4s),
      slotOf(&T::wait_for_done_dma_rd), slotOf(&T::wait_for_done_dma_rd_4s),
      slotOf(&T::wait_for_done_dma_rd_half), slotOf(&T::wait_for_done_dma_rd_half_4s), slotOf(&T::reset_aiss),
      slotOf(&T::set_poll_timeout), slotOf(&T::enable_dma_fetch), slotOf(&T::post_dma_fetch_wr_cmd),
      slotOf(&T::post_dma_fetch_rd_cmd), slotOf(&T::wait_for_done_dma_fetch_wr),
      slotOf(&T::wait_for_done_dma_fetch_rd), slotOf(&T::RunPollAccumRegTask),
      slotOf(&T::RunPollRegisterTask), slotOf(&T::RunPollRegisterTask_wfi), slotOf(&T::RunPollLowerRegTask),
      slotOf(&T::RunPollLowerRegTask_wfi), slotOf(&T::RunPollNRegisterTask), slotOf(&T::wfi),
      slotOf(&T::Time), slotOf(&T::delay),
  };
  for (size_t i = 0; i < std::size(tavi); ++i) EXPECT_EQ(tavi[i], static_cast<long>(i) + 2) << "TaviDevice row " << i;

  EXPECT_EQ(slotOf(&DeviceInterface::Initialize), 2);
}

TEST(TraceGroup, LegacyTraceIsRegisteredAtLoad) {
  const ZQTrace::TraceGroupsRegistry* registry = ZQTrace::getTraceGroupsRegistry();
  int found = 0;
  for (uint64_t i = 0; i < registry->groupCount; ++i) {
    if (std::string(registry->groups[i].name) == "LegacyTrace") ++found;
  }
  // Exactly one, so a group registered twice fails as well as a missing one.
  EXPECT_EQ(found, 1);
}

}  // namespace
