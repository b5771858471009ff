// The model cache over the ring and the stand-in firmware: what reaches the
// device for each load (read off the firmware's log), eviction, clearing,
// verification, and models that cannot be cached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LCL/ModelCache.h"
#include "LCL/TraceGroups.h"
#include "RingFixture.h"

namespace lcltest {
namespace {

using LCL::DeviceMemoryType;
using LCL::MemoryRegion;
using LCL::ModelCache;

// Models built without an address of their own share this place, so loading one overwrites the
// working copy of another. It is a multiple of 16, which caching requires, and asked() compares
// against it to tell which way a move went.
constexpr uint64_t kWork = 0xFD000100;  // the working location, in CSRAM

// An image together with the descriptor that points into it. The descriptor holds a raw pointer,
// so the Model has to stay alive while a load reads from it.
struct Model {
  Model(uint64_t id, size_t size, uint64_t work = kWork) : image(pattern(size, static_cast<uint32_t>(id))) {
    desc.id = id;
    desc.region = MemoryRegion(DeviceMemoryType::CSRAM, work, size);
    desc.data = image.data();
  }
  // A copy describes its own image.
  Model(const Model& other) : image(other.image), desc(other.desc) { desc.data = image.data(); }
  // A default assignment would leave desc.data pointing into the other model's vector.
  Model& operator=(const Model&) = delete;
  std::vector<uint8_t> image;
  LCL::ModelDescriptor desc;
};

// A ring, a DDR allocator and the cache under test, wired together. The allocator counts from 0,
// so the cached regions it gives out are offsets into DDR, and kDdrBase is handed to the cache
// separately.
struct Cached {
  explicit Cached(size_t ddrBytes = 16 * 1024) {
    ddr.init(DeviceMemoryType::DDR, ddrBytes, {}, 16, 0);
    cache = std::make_unique<ModelCache>(r.rpc, &ddr, kDdrBase);
  }
  // The result is the DDR region when the model has a cached copy, else its own CSRAM region.
  MemoryRegion load(const Model& m, bool verify = false) {
    return cache->ensureModelLoaded(m.desc, kLong, verify);
  }
  // What the loads since the last call asked of the device, one word each:
  // "send", "cache" (into DDR), "restore" (out of DDR), "verify".
  std::vector<std::string> asked() {
    const std::vector<LoggedMessage> log = r.log();
    std::vector<std::string> out;
    // The position in the log survives between calls, so each call reports only newer messages.
    // Tests also call this and ignore the result to discard their set-up traffic.
    for (; seen < log.size(); ++seen) {
      const RpcMsg& m = log[seen].message;
      switch (m.opcode & LCL::kRpcOpcodeMask) {
        case LCL::RPC_SEND: out.push_back("send"); break;
        case LCL::RPC_RECV: out.push_back("verify"); break;
        // The device address of a copy into DDR is the working place. This tells the two
        // directions apart only for models that work at kWork.
        case LCL::RPC_MOVE: out.push_back(m.devAddr == kWork ? "cache" : "restore"); break;
        default: out.push_back("?");
      }
    }
    return out;
  }
  std::vector<uint8_t> working(size_t len) {
    std::vector<uint8_t> out(len);
    r.fw->csramRead(kWork, out.data(), len);
    return out;
  }

  // The cache holds pointers into the two members declared before it; reverse destruction order
  // takes it down first.
  Ring r;
  LCL::MemoryAllocator ddr;
  std::unique_ptr<ModelCache> cache;
  size_t seen = 0;
};

using Words = std::vector<std::string>;

// A takes DDR offset 0 and B offset 0x800, each by a send and a copy. Going back to A needs no
// send, since its bytes are still at offset 0, and leaves that copy intact.
TEST(ModelCache, SwitchingBackToACachedModelIsOneMove) {
  Cached c;
  const Model a(0xA, 0x800), b(0xB, 0x400);
  EXPECT_EQ(c.load(a).addr, 0u);
  EXPECT_EQ(c.asked(), (Words{"send", "cache"}));
  EXPECT_EQ(c.working(0x800), a.image);
  EXPECT_EQ(c.ddr.totalFree(), 16 * 1024 - 0x800u);
  const MemoryRegion atB = c.load(b);
  EXPECT_EQ(c.asked(), (Words{"send", "cache"}));
  EXPECT_EQ(atB.addr, 0x800u);
  const MemoryRegion atA = c.load(a);
  EXPECT_EQ(c.asked(), Words{"restore"});
  EXPECT_EQ(c.working(0x800), a.image);
  EXPECT_EQ(atA.type, DeviceMemoryType::DDR);
  EXPECT_EQ(atA.addr, 0u);
  EXPECT_EQ(atA.size, 0x800u);
  EXPECT_EQ(c.r.ddr(0, 0x800), a.image) << "the DDR copy";
  // The same model again costs nothing.
  EXPECT_EQ(c.load(a).addr, 0u);
  EXPECT_TRUE(c.asked().empty());
  EXPECT_EQ(c.cache->activeIdGet(), 0xAu);
}

TEST(ModelCache, ClearingTheActiveModelOrTheCacheSendsItAgain) {
  Cached c;
  const Model a(0xA, 0x800), b(0xB, 0x800);
  c.load(a);
  c.load(b);
  c.asked();
  // This forgets only which model is in the working place, so the next load cannot be skipped but
  // still finds the DDR copy. clear() below gives up the DDR slots too, hence the full resend.
  c.cache->activeIdClear();
  c.load(b);
  EXPECT_EQ(c.asked(), Words{"restore"}) << "the copy is still in DDR";
  c.cache->clear();
  EXPECT_EQ(c.ddr.totalFree(), 16 * 1024u);
  EXPECT_EQ(c.cache->activeIdGet(), ModelCache::kNoModel);
  c.load(a);
  c.load(b);
  EXPECT_EQ(c.asked(), (Words{"send", "cache", "send", "cache"}));
}

TEST(ModelCache, EvictsTheLeastRecentlyUsedModel) {
  Cached c(0x1000);  // room for two of 0x800
  const Model a(1, 0x800), b(2, 0x800), x(3, 0x800);
  c.load(a);
  c.load(b);
  // Using A again makes B the oldest, although A entered first. Eviction by order of entry would
  // drop A and fail the restore expected below.
  c.load(a);
  c.asked();
  c.load(x);  // B was used longest ago
  EXPECT_EQ(c.asked(), (Words{"send", "cache"}));
  c.load(a);
  EXPECT_EQ(c.asked(), Words{"restore"});
  c.load(b);
  EXPECT_EQ(c.asked(), (Words{"send", "cache"})) << "B comes from the host again";
  EXPECT_TRUE(c.ddr.check());
}

TEST(ModelCache, WithRoomForOneModelTheOtherOneEvictsIt) {
  // 0xC00 holds one model of 0x800 and leaves 0x400, too little for the second, so each load
  // evicts the model before it.
  Cached c(0xC00);
  const Model a(1, 0x800), b(2, 0x800);
  c.load(a);
  c.load(b);
  c.load(a);
  EXPECT_EQ(c.asked(), (Words{"send", "cache", "send", "cache", "send", "cache"}));
  EXPECT_EQ(c.working(0x800), a.image);
}

TEST(ModelCache, ModelsThatCannotBeCachedStillLoad) {
  struct Case {
    const char* name;
    Model model;
    Words asked;
  };
  // 0x7F8 is 2040, half a granule short of a multiple of 16, and 0x5000 is 20480 bytes against a
  // DDR of 16384. The empty model asks nothing of the device but still displaces A as the active
  // one, as the restore at the end of the round shows.
  const std::vector<Case> cases = {
      {"size not a multiple of 16", Model(5, 0x7F8), {"send"}},
      {"working address not a multiple of 16", Model(5, 0x800, kWork + 8), {"send"}},
      {"empty", Model(5, 0), {}},
      {"larger than the whole DDR", Model(5, 0x5000), {"send"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cached c;
    // A is cached first so that the later restore proves nothing was evicted, not even for the
    // model that could never fit.
    const Model a(1, 0x800);
    c.load(a);
    c.asked();
    const MemoryRegion at = c.load(k.model);
    EXPECT_EQ(at.type, DeviceMemoryType::CSRAM);
    EXPECT_EQ(at.addr, k.model.desc.region.addr);
    EXPECT_EQ(at.size, k.model.desc.region.size);
    EXPECT_EQ(c.asked(), k.asked);
    EXPECT_EQ(c.load(k.model).addr, at.addr);
    EXPECT_TRUE(c.asked().empty()) << "it is at its place already";
    c.load(a);
    EXPECT_EQ(c.asked(), Words{"restore"}) << "the cached model was left alone";
  }
  // A DDR that manages no memory caches nothing.
  Cached none(0);
  none.load(Model(1, 0x800));
  EXPECT_EQ(none.asked(), Words{"send"});
}

TEST(ModelCache, AFailedCopyIntoDdrGivesItsSlotBack) {
  Cached c;
  const Model a(1, 0x800);
  // The send succeeds and the copy answers with an error, so the failure strikes once a slot is
  // already taken.
  c.r.fw->script(LCL::RPC_MOVE, Reply{.error = 9});
  EXPECT_EQ(failureOf([&] { c.load(a); }).code, ZQErrorID::OPERATION_FAILED);
  EXPECT_EQ(c.ddr.totalFree(), 16 * 1024u);
  EXPECT_TRUE(c.ddr.check());
  EXPECT_EQ(c.cache->activeIdGet(), ModelCache::kNoModel) << "not loaded";
  c.asked();
  c.load(a);
  EXPECT_EQ(c.asked(), (Words{"send", "cache"}));
}

TEST(ModelCache, VerificationFindsTheCopyThatDiffers) {
  struct Case {
    const char* name;
    bool ddr;  // corrupt the DDR copy, else the working copy
    std::string message;
  };
  const std::vector<Case> cases = {
      {"DDR", true,
       "Model cache verification failed. Data corruption detected in DDR memory (see details in trace)"},
      {"CSRAM", false,
       "Model cache verification failed. Data corruption detected in CSRAM memory (but DDR is OK; see "
       "details in trace)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cached c;
    const Model a(1, 0x800);
    c.load(a, true);
    EXPECT_EQ(c.asked(), (Words{"send", "cache", "verify", "verify"}));
    // Flipping one bit guarantees a byte that differs from the image.
    uint8_t byte = a.image[0x123] ^ 0x40;
    if (k.ddr)
      c.r.chip->ddrWrite(0x123, &byte, 1);
    else
      c.r.fw->csramWrite(kWork + 0x123, &byte, 1);
    // The model is already active, so this load sends nothing and only reads back.
    EXPECT_EQ(failureOf([&] { c.load(a, true); }), (Failure{k.message, ZQErrorID::INCONSISTENT_DATA}));
    EXPECT_EQ(ZQ::ErrorHandling::get_error_collection().records().back().type,
              static_cast<uint32_t>(ZQ::ErrorType::ERROR));
    // The DDR copy is read first: a mismatch there ends the check after one read, while a bad
    // working copy is found by the second.
    EXPECT_EQ(c.asked(), (k.ddr ? Words{"verify"} : Words{"verify", "verify"}));
    // 0x3FF000 is the 4 MiB buffer less the 0x1000 kept for the ring.
    EXPECT_EQ(c.r.held().freeBytes, 0x3FF000u) << "the read-back blocks are back";
    c.load(a);
    EXPECT_TRUE(c.asked().empty()) << "unverified, it is taken as it is";
  }
}

TEST(ModelCache, VerificationRunsWhileItsTraceGroupIsOn) {
  Cached c;
  const Model a(1, 0x800);
  __zq_trace_LCL_ModelCacheVerification = 1;
  c.load(a);
  // The level is global and is put back before the check, or later tests would verify as well.
  __zq_trace_LCL_ModelCacheVerification = 0;
  EXPECT_EQ(c.asked(), (Words{"send", "cache", "verify", "verify"}));
}

TEST(ModelCache, VerificationRefusesAnotherSizeUnderTheSameIdentifier) {
  Cached c;
  c.load(Model(1, 0x800));
  c.asked();
  // The identifier matches the cached model, but 0x400 is 1024 bytes against the 2048 held. The
  // sizes are compared before anything is read back, so no message follows.
  EXPECT_EQ(failureOf([&] { c.load(Model(1, 0x400), true); }),
            (Failure{"Actual model size 1024 does not match cache size 2048", ZQErrorID::INCONSISTENT_DATA}));
  EXPECT_TRUE(c.asked().empty());
}

}  // namespace
}  // namespace lcltest
