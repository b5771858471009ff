// The ring's, the bounce buffer's and the model cache's trace records, read
// back from this process's trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LCL/ModelCache.h"
#include "LCL/TraceGroups.h"
#include "RingFixture.h"
#include "TraceOutput.h"

namespace lcltest {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Every record of that name so far (each case runs as a process of its own).
Lines traced(const std::string& name) { return zqtest::TraceOutput().messages(name); }

// The group levels for one case, back to 0 afterwards.
struct Levels {
  // The levels are process globals, so where this object is built decides what is recorded: built
  // before the Ring, the set-up is traced as well; built after it, only what the case does next.
  // The trailing groups default to 0, so a case names only those it needs.
  Levels(unsigned rpc, unsigned dma, unsigned use = 0, unsigned cache = 0, unsigned verify = 0) {
    set(rpc, dma, use, cache, verify);
  }
  ~Levels() { set(0, 0, 0, 0, 0); }
  // Writes all five levels at each call, so a group that should stay on must be passed again.
  // Being static, it can change the levels in the middle of a case while the destructor still
  // clears them.
  static void set(unsigned rpc, unsigned dma, unsigned use, unsigned cache, unsigned verify) {
    __zq_trace_TaviRPC = rpc;
    __zq_trace_TaviDMA = dma;
    __zq_trace_TaviRPC_Utilization = use;
    __zq_trace_LCL_ModelCache = cache;
    __zq_trace_LCL_ModelCacheVerification = verify;
  }
};

TEST(RingTrace, SetUpReportsTheFirmwareTheBufferAndTheControlBlock) {
  // Has to come before the Ring, whose construction writes the initialize records checked below.
  Levels on(2, 2);
  Ring r;
  EXPECT_EQ(traced("TaviRPC::initialize : version"), Lines{"[2] FW version: 1.2.3:5eed1234"});
  EXPECT_EQ(traced("TaviDMA::initialize : buf"), Lines{"[2] DMA locked buffer = 0x400000 bytes"});
  EXPECT_EQ(traced("TaviDMA::initialize : udma"),
            Lines{"[2] UDMA buffer CSRAM address = 0xfd100000, size = 0x1400 bytes"});
  EXPECT_EQ(traced("TaviRPC::checkAndReinit"), Lines{"[2] base=0x0 head=0, tail=0, size=16"});
  std::vector<uint8_t> data(0x100);
  r.rpc->hostTransfer(TaviRPC::Direction::SEND, data.data(), data.size(), kDdrBase, kLong);
  EXPECT_EQ(traced("TaviRPC::hostTransfer : sizes"), Lines{"[2] buf_size = 0x100"});
}

TEST(RingTrace, MessagesAreTracedWithTheirWords) {
  Ring r;
  Levels on(3, 0);
  // The notify comes ahead of the completion, and the 20 ms between them give the polling host
  // time to read it as a state of its own.
  r.fw->script(Reply{.delay = 20ms, .notifyFirst = true});
  r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, nullptr);
  EXPECT_EQ(traced("TaviRPC::messagePost : message"),
            Lines{"[3] EXEC[0]: dev[0xfd000000], len=0x10, flags=0x0"});
  EXPECT_EQ(traced("TaviRPC::messageWrite"), Lines{"[3] @0: 3 (0) [3 fd000000 0 10 0 0 0 0]"});
  const Lines reads = traced("TaviRPC::messageRead");
  // How often the wait polls depends on timing, so only a lower bound holds: one read for the
  // notify and one for the completion.
  ASSERT_GE(reads.size(), 2u);
  // The notify is seen once (the host clears it), the completion last.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "[2] @0: 3 (0) [10003 fd000000 0 10 0 0 0 0]"), 1);
  // The wait ends on the completion, so no read follows it. Its first word 0x8003 is opcode 3 with
  // the done bit 0x8000 set.
  EXPECT_EQ(reads.back(), "[2] @0: 3 (1) [8003 0 0 0 0 0 7530 0]");
  // The rest at level 3; while the firmware writes its answer, a read may show
  // some of it before the done bit.
  for (size_t i = 0; i + 1 < reads.size(); ++i)
    if (reads[i].rfind("[2]", 0) != 0) {
      // rfind with position 0 is a starts-with test. The prefix stops after the opcode word
      // because the later words may already belong to the answer.
      EXPECT_EQ(reads[i].rfind("[3] @0: 3 (0) [3 ", 0), 0u) << reads[i];
    }
  EXPECT_EQ(traced("TaviRPC::messageReceiveAll : read"), Lines{"[3] slot 0: msg 0, status 0"});
}

TEST(RingTrace, UtilisationIsTracedAtEveryClose) {
  Ring r;
  Levels on(0, 0, 1);
  for (int i = 0; i < 3; ++i)
    r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, nullptr);
  const Lines lines = traced("TaviRPC_Utilization::percent");
  ASSERT_EQ(lines.size(), 3u);
  // The percentage is padded to three places before the point and has one after it, so both "
  // 0.0" and "100.0" match.
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(\[1\] [ 0-9]{3}\.[0-9])"))) << l;
}

// A post refused as full was never in flight: afterwards the ring's busy and
// idle times grow again.
TEST(RingTrace, ARefusedPostLeavesTheUtilisationGoing) {
  Ring r;
  std::vector<int> tickets;
  // A fatal assertion inside the helper only returns from the helper; this wrapper stops the case
  // too, so the waits below never run on a partly filled ring.
  ASSERT_NO_FATAL_FAILURE(r.fillSlots(tickets));
  ASSERT_EQ(failureOf([&] { r.rpc->processingStart(0xFD000000, 0x10); }).code, ZQErrorID::DEVICE_BUSY);
  // Raised only now, so the records counted below come from the 16 waits, one for each ticket.
  Levels on(0, 0, 1);
  for (int t : tickets) r.rpc->processingWait(t, kLong, nullptr, nullptr);
  const Lines before = traced("TaviRPC_Utilization::percent");
  ASSERT_EQ(before.size(), 16u);
  std::this_thread::sleep_for(50ms);
  r.fw->script(Reply{.delay = 20ms});
  r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, nullptr);
  const Lines after = traced("TaviRPC_Utilization::percent");
  ASSERT_EQ(after.size(), 17u);
  // If neither time had grown since the ring was emptied, the seventeenth record would repeat the
  // sixteenth.
  EXPECT_NE(after.back(), before.back()) << "50 ms idle and 20 ms busy went uncounted";
}

TEST(RingTrace, DescriptorsAreTracedOneByOne) {
  // The chain is only built and read back from the trace, never run, so no firmware has to answer.
  Ring r({.firmware = false});
  Levels on(0, 3);
  // Page alignment makes the three pages give exactly three descriptors; a buffer starting inside
  // a page would touch four.
  alignas(4096) static uint8_t user[3 * 4096];
  const LCL::MemoryRegionPtr chain =
      r.dma().memoryPrepareSGList(0, LCL::TaviDMA::RECEIVE, user, kDdrBase, sizeof user, nullptr, nullptr);
  EXPECT_EQ(traced("TaviDMA"), Lines{"[3] Preparing 3 descriptors for receive"});
  const Lines lines = traced("TaviDMA::descriptor");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(
      R"(\[3\] @0x[0-9a-f]+: sys_addr=0x[0-9a-f]{10}, ext_addr=0x[0-9a-f]{16}, dma_size=0x[0-9a-f]{8}, )"
      R"(send_irq=[01], use_next=[01], next_desc=0x[0-9a-f]{10})");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  // The last descriptor covers the third page, so its address is kDdrBase advanced by 2 * 4096 =
  // 0x2000.
  EXPECT_NE(lines.back().find("sys_addr=0x0080002000, "), std::string::npos) << lines.back();
  // The end of the chain: the last descriptor raises the interrupt and links to no other.
  EXPECT_NE(lines.back().find("send_irq=1, use_next=0, next_desc=0x0000000000"), std::string::npos);
  r.dma().memoryWrapupSGList(chain);
}

TEST(RingTrace, TheCacheTracesCopiesAndMismatches) {
  Ring r;
  // A pool of 0x1000 bytes holds the first model of 0x800 but can never hold the second of 0x2000.
  LCL::MemoryAllocator ddr(LCL::DeviceMemoryType::DDR, 0x1000, {}, 16, 0);
  LCL::ModelCache cache(r.rpc, &ddr, kDdrBase);
  const std::vector<uint8_t> image = pattern(0x800);
  LCL::ModelDescriptor model;
  model.id = 4;
  model.region = LCL::MemoryRegion(LCL::DeviceMemoryType::CSRAM, 0xFD000100, image.size());
  // The descriptor gets a bare pointer, so the image has to outlive each load that uses it.
  model.data = image.data();
  Levels on(0, 0, 0, 2);
  cache.ensureModelLoaded(model, kLong, false);
  EXPECT_EQ(traced("LCL_ModelCache::loadToCache : cache_add"), Lines{"[2] @0x0: 0x800"});
  // Flipping one bit with XOR makes each byte differ from the image whatever the pattern holds
  // there. Both offsets lie inside the 0x800 bytes cached at DDR offset 0.
  const uint8_t bad[2] = {static_cast<uint8_t>(image[0x12] ^ 1), static_cast<uint8_t>(image[0x345] ^ 0x80)};
  r.chip->ddrWrite(0x12, &bad[0], 1);
  r.chip->ddrWrite(0x345, &bad[1], 1);
  // Verification was off for the first load. With it on, loading the same id again compares the
  // cached copy with the image and fails on the two changed bytes.
  Levels::set(0, 0, 0, 2, 2);
  EXPECT_EQ(failureOf([&] { cache.ensureModelLoaded(model, kLong, false); }).code,
            ZQErrorID::INCONSISTENT_DATA);
  // Verification ends here, but the cache group stays at 2, so that a missing cache_fail record
  // below means something.
  Levels::set(0, 0, 0, 2, 0);
  char line1[40], line2[40];
  // Address in ten hex digits, then the image's byte, then the device's: the first line starts
  // with "[2] 0000000012".
  snprintf(line1, sizeof line1, "[2] %010llx  %02x %02x", 0x12ull, image[0x12], bad[0]);
  snprintf(line2, sizeof line2, "[2] %010llx  %02x %02x", 0x345ull, image[0x345], bad[1]);
  EXPECT_EQ(traced("LCL_ModelCacheVerification::mismatch"),
            (Lines{"[1] Data in DDR is corrupted", "[2] Address     Ref Dev", line1, line2}));
  // A model larger than the whole DDR is not cached at all.
  const std::vector<uint8_t> big(0x2000);
  // A new id, so that the load cannot be answered from the entry made for model 4.
  model.id = 5;
  model.region.size = big.size();
  model.data = big.data();
  cache.ensureModelLoaded(model, kLong, false);
  EXPECT_TRUE(traced("LCL_ModelCache::loadToCache : cache_fail").empty());
}

}  // namespace
}  // namespace lcltest
