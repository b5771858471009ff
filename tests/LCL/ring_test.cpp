// The firmware message ring against the stand-in firmware of a fake card:
// what is posted, how completions are found, full rings, firmware replies,
// restarts and broken control blocks, tickets, timeouts, moves and host
// transfers, and that a failure leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "RingFixture.h"

namespace lcltest {
namespace {

using LCL::RPC_EXEC;
using LCL::RPC_MOVE;
using LCL::RPC_RECV;
using LCL::RPC_SEND;
using zqtest::restartedControl;
using Dir = TaviRPC::Direction;
using namespace std::chrono_literals;

// Drives the RPC ring from the host side and compares three views of it: the firmware's log of
// what it received, the control block in the card, and the host's own count of busy slots and
// uncollected completions. A typical test scripts the next replies, posts through processingStart,
// dataMove or hostTransfer, and then waits. Scripts must come before the post they are meant for,
// as the firmware may take a message at once. Snapshots from held() before and after an operation
// show that it returned what it took. Most tests build a fresh Ring, so tickets and slots count
// from 0.
constexpr uint32_t kIrq = LCL::FW_CAP_IRQ;

// Builds the full text of a firmware error. The two numbers are passed as the text expected, which
// is hexadecimal without a prefix, such as "ffffffff".
std::string failedText(const Ring& r, const std::string& message, const std::string& error,
                       const std::string& status) {
  return r.desc() + ": RPC command <" + message + "> failed with error " + error +
         " extended status: " + status;
}

// ---------------------------------------------------------------------------
// What each operation posts, as the firmware found it in the ring, and its text.

struct KindCase {
  const char* name;
  bool transfer;  // needs the host ring's bounce buffer
  // Has to post exactly one message and wait for it, because the test reads the first log entry
  // and expects no other.
  std::function<void(Ring&)> run;
  // Compared byte by byte with the slot's contents, so fields the operation does not use must
  // match too.
  RpcMsg posted;
  const char* text;
};

// The table is a local static, built at the first call, so the returned reference stays valid for
// the whole run. The MOVE rows also pin the channel choice: a source inside CSRAM, its first byte
// included, gives channel 0, and a DDR source gives channel 1.
const std::vector<KindCase>& kindCases() {
  static const std::vector<KindCase> cases = {
      {"EXEC", false,
       [](Ring& r) {
         const int t = r.rpc->processingStart(0xFD000100, 0x40);
         r.rpc->processingWait(t, kLong, nullptr, nullptr);
       },
       [] {
         // EXEC carries its length in execLen, so the common length argument stays 0 and the field
         // is set afterwards.
         RpcMsg m = message(RPC_EXEC, 0xFD000100, 0, 0, 0, 0);
         m.execLen = 0x40;
         return m;
       }(),
       "EXEC[0]: dev[0xfd000100], len=0x40, flags=0x0"},
      {"MOVE from CSRAM", false, [](Ring& r) { r.rpc->dataMove(0x20, 0xFD000010, 0x40, kLong); },
       message(RPC_MOVE, 0xFD000010, 0x40, 0x20, 0, 0),
       "MOVE[0]: src[0xfd000010] -> dst[0x40], len=0x20, flags=0x0, ch=0"},
      {"MOVE from the start of CSRAM", false, [](Ring& r) { r.rpc->dataMove(0x20, 0xFD000000, 0, kLong); },
       message(RPC_MOVE, 0xFD000000, 0, 0x20, 0, 0),
       "MOVE[0]: src[0xfd000000] -> dst[0x0], len=0x20, flags=0x0, ch=0"},
      {"MOVE from DDR", false, [](Ring& r) { r.rpc->dataMove(0x20, 0x1000, 0xFD000000, kLong); },
       message(RPC_MOVE, 0x1000, 0xFD000000, 0x20, 0, 1),
       "MOVE[0]: src[0x1000] -> dst[0xfd000000], len=0x20, flags=0x0, ch=1"},
      {"SEND", true,
       [](Ring& r) {
         // The host address expected is not that of this vector but of the bounce block. The
         // ring's slots lie at the start of the buffer and the block begins 0x1000 bytes in, hence
         // 0x81001000.
         std::vector<uint8_t> data = pattern(16);
         r.rpc->hostTransfer(Dir::SEND, data.data(), data.size(), kDdrBase + 0x100, kLong);
       },
       message(RPC_SEND, kDdrBase + 0x100, kBufferBus + 0x1000, 0x10, 0x10, 0),
       "SEND[0]: host[0x81001000] -> dev[0x80000100], len=0x10, flags=0x10"},
      {"RECV", true,
       [](Ring& r) {
         std::vector<uint8_t> data(16);
         r.rpc->hostTransfer(Dir::RECV, data.data(), data.size(), kDdrBase + 0x100, kLong);
       },
       message(RPC_RECV, kDdrBase + 0x100, kBufferBus + 0x1000, 0x10, 0x10, 0),
       "RECV[0]: dev[0x80000100] -> host[0x81001000], len=0x10, flags=0x10"},
  };
  return cases;
}

struct RingKind {
  const char* name;
  uint32_t caps;
  int row;
};
// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const RingKind& c, std::ostream* os) { *os << c.name; }

class MessageKinds : public ::testing::TestWithParam<RingKind> {};

// The same table runs over each ring kind. Host transfers are skipped where the ring lies in the
// device, since such a ring has no bounce buffer.
TEST_P(MessageKinds, ArePostedWhole) {
  for (const KindCase& c : kindCases()) {
    if (c.transfer && !(GetParam().caps & LCL::FW_CAP_HOST_RING)) continue;
    SCOPED_TRACE(c.name);
    // A new ring for each operation makes slot 0, ticket 0 and a tail of 1 the right expectation
    // for every row.
    Ring r({.caps = GetParam().caps, .row = GetParam().row});
    c.run(r);
    const std::vector<LoggedMessage> log = r.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(log[0].bytes.begin(), log[0].bytes.end()), bytesOf(c.posted));
    EXPECT_EQ(log[0].slot, 0u);
    EXPECT_EQ(log[0].hostRing, (GetParam().caps & LCL::FW_CAP_HOST_RING) != 0);
    EXPECT_TRUE(log[0].answered);
    // The text is rebuilt from the message the firmware logged, with ticket 0 supplied by hand, so
    // it also shows that the logged fields decode as they were meant.
    EXPECT_EQ(r.impl().messagePrint({0, log[0].message, {}}), c.text);
    // The doorbell is counted on the firmware's side in its own time and may trail the answer the
    // host has already seen.
    EXPECT_TRUE(eventually([&] { return r.fw->doorbells() == 1; })) << "one doorbell";
    EXPECT_EQ(r.control().tail, 1u);
    // The firmware moves its head on after it answered.
    EXPECT_TRUE(eventually([&] { return r.control().head == 1u; }));
    // Slot and completion are separate records: a reaped message frees its slot, and its
    // completion goes away only when its own wait collects it. Both must be gone here.
    EXPECT_EQ(r.impl().busySlotsGet(), 0u);
    EXPECT_EQ(r.impl().completedGet(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, MessageKinds,
                         ::testing::Values(RingKind{"HostRing", kHostRingCaps, 0},
                                           RingKind{"HostRingIrq", kHostRingCaps | kIrq, 0},
                                           RingKind{"DeviceRing", kDeviceRingCaps, 0},
                                           RingKind{"DeviceRingIrq", kDeviceRingCaps | kIrq, 0},
                                           // CSRAM out of the card's BARs; generation 1.1 windows
                                           RingKind{"Gen11HostRing", kHostRingCaps, 4},
                                           RingKind{"Gen11DeviceRing", kDeviceRingCaps, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageKinds, TextsOfOtherOperationsAreEmpty) {
  // Without firmware nothing is answered, which is enough here because only texts are formed.
  Ring r({.firmware = false});
  EXPECT_EQ(r.impl().messagePrint({3, message(0, 1, 2, 3, 4, 5), {}}), "");
  EXPECT_EQ(r.impl().messagePrint({3, message(7, 1, 2, 3, 4, 5), {}}), "");
  // Ticket 12 was never given out, so the lookup finds neither a message in flight nor a stored
  // completion.
  EXPECT_EQ(r.rpc->messageDetails(12), "<unknown message>");
}

// ---------------------------------------------------------------------------
// Waits: an interrupt card is waited for through the driver with the poll's
// timeout value (seconds, when it lies in [0, 1]); without interrupts polls spin.

struct WaitCase {
  const char* name;
  uint32_t caps;
  double timeout;
  int64_t driverWait;  // microseconds the driver was asked to wait; 0: no waits
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class RingWaits : public ::testing::TestWithParam<WaitCase> {};

// The driver's log of requested timeouts tells the two ways of waiting apart: it stays empty when
// the host spins.
TEST_P(RingWaits, GoThroughTheDriverOnlyWithInterrupts) {
  const WaitCase& c = GetParam();
  Ring r({.caps = c.caps});
  // The delay keeps the first poll from finding the answer, so a card with interrupts really has
  // to go to the driver.
  r.fw->script(Reply{.delay = 3ms});
  double duration = -1;
  r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), c.timeout, nullptr, &duration);
  // The duration matches the scripted delay exactly, which a measurement of the host's own waiting
  // time could not do.
  EXPECT_DOUBLE_EQ(duration, 3.0);
  const std::vector<int64_t> waits = r.fake.waitTimeouts();
  if (c.driverWait == 0) {
    EXPECT_TRUE(waits.empty());
  } else {
    ASSERT_FALSE(waits.empty());
    // One wait may ask the driver several times, so the count is left open and each request is
    // checked. A timeout of 0.5 asks for 500000 microseconds; a long or negative one asks for a
    // full second at a time.
    for (int64_t w : waits) EXPECT_EQ(w, c.driverWait);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, RingWaits,
    ::testing::Values(WaitCase{"Spinning", kHostRingCaps, kLong, 0},
                      WaitCase{"SpinningDeviceRing", kDeviceRingCaps, kLong, 0},
                      WaitCase{"LongTimeout", kHostRingCaps | kIrq, kLong, 1000000},
                      WaitCase{"NoLimit", kHostRingCaps | kIrq, -1.0, 1000000},
                      WaitCase{"SubSecondValue", kDeviceRingCaps | kIrq, 0.5, 500000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Slots: at most 15 messages in flight, and a slot is free only once reaped.

struct SlotCase {
  // Both are slot indexes below 16, written into the control block before the host posts.
  uint32_t tail, head;
  bool posted;
};

// A post is refused when (tail + 1) % 16 equals head, so a full ring is never mistaken for an
// empty one. With tail 15 and head 0 the next tail would be 0, which is refused; with tail 15 and
// head 3 it wraps to 0 and is posted. Equal indexes, as in 3 and 3, mean empty.
TEST(RingSlots, TheSlotBeforeTheHeadStaysFree) {
  for (const SlotCase& c : {SlotCase{14, 0, true}, SlotCase{15, 0, false}, SlotCase{3, 4, false},
                            SlotCase{3, 3, true}, SlotCase{15, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.tail) + "/" + std::to_string(c.head));
    // No firmware runs, so head stays where the test puts it and the posted slot can be inspected.
    Ring r({.firmware = false});
    // The block is read, changed and written back so that its base remains the host's; a different
    // base would count as a restart.
    LCL::RpcControl block = r.control();
    block.tail = c.tail;
    block.head = c.head;
    r.chip->put(r.at.control, block);
    EXPECT_FALSE(r.rpc->checkAndReinit());
    const Failure f = failureOf([&] { r.rpc->processingStart(0xFD000000, 0x20); });
    // Slots are 32 bytes each from the start of the buffer, and the first byte of a message is its
    // operation.
    const auto* slot = static_cast<const uint8_t*>(r.dma().bufferGet().vaddr) + 32 * c.tail;
    if (c.posted) {
      EXPECT_EQ(f, Failure{});
      // For tail 15 the expected value is 0, which covers the wrap.
      EXPECT_EQ(r.control().tail, (c.tail + 1) % 16);
      EXPECT_EQ(slot[0], RPC_EXEC);
      EXPECT_EQ(r.impl().busySlotsGet(), 1u);
    } else {
      EXPECT_EQ(f, (Failure{r.desc() + ": cannot post RPC command - RPC queue is full",
                            ZQErrorID::DEVICE_BUSY}));
      EXPECT_EQ(r.control().tail, c.tail) << "nothing published";
      EXPECT_EQ(slot[0], 0) << "nothing written";
      EXPECT_EQ(r.impl().busySlotsGet(), 0u);
    }
  }
}

// Head and tail alone do not decide whether a slot is free. The host also keeps a slot busy until
// it has seen the completion in it, since a new message would overwrite that completion.
TEST(RingSlots, ACompletionNotYetReapedKeepsItsSlot) {
  Ring r;
  std::vector<int> tickets;
  // A fatal assertion inside fillSlots returns only from that helper, so this wrapper is needed to
  // stop the test as well.
  ASSERT_NO_FATAL_FAILURE(r.fillSlots(tickets));
  EXPECT_TRUE(eventually([&] { return r.control().head == 0u; })) << "the firmware has taken all sixteen";
  // Head and tail are now both 0, which by the indexes alone is an empty ring; the refusal comes
  // from the sixteen slots not yet reaped.
  const Failure full = failureOf([&] { r.rpc->processingStart(0xFD000000, 0x10); });
  EXPECT_EQ(full.code, ZQErrorID::DEVICE_BUSY);
  // One wait reaps every completion; the others wait for their own waits.
  r.rpc->processingWait(tickets[0], kLong, nullptr, nullptr);
  // Sixteen completions were reaped and one was collected by its own wait, which leaves fifteen
  // stored.
  EXPECT_EQ(r.impl().completedGet(), 15u);
  EXPECT_EQ(r.impl().busySlotsGet(), 0u);
  const int next = r.rpc->processingStart(0xFD000000, 0x10);
  r.rpc->processingWait(next, kLong, nullptr, nullptr);
  // Timeout 0 allows a single look, which suffices because these completions are already stored on
  // the host.
  for (size_t i = 1; i < tickets.size(); ++i) r.rpc->processingWait(tickets[i], 0.0, nullptr, nullptr);
  EXPECT_EQ(r.impl().completedGet(), 0u);
}

TEST(RingWait, ACompletionFoundForAnotherTicketAnswersItsOwnWaitAtOnce) {
  Ring r;
  // The scripted delay is used up by the first message, so the second one gets the default reply.
  r.fw->script(Reply{.delay = 20ms});
  const int slow = r.rpc->processingStart(0xFD000000, 0x10);
  const int quick = r.rpc->processingStart(0xFD000000, 0x10);
  r.rpc->processingWait(slow, kLong, nullptr, nullptr);
  // The wait for the slow ticket came across the quick one's completion and stored it under its
  // own ticket.
  EXPECT_EQ(r.impl().completedGet(), 1u);
  // The message's text stays available as long as its completion is uncollected, even though its
  // slot is free again.
  EXPECT_EQ(r.rpc->messageDetails(quick), "EXEC[1]: dev[0xfd000000], len=0x10, flags=0x0");
  // Timeout 0: the first poll finds it.
  r.rpc->processingWait(quick, 0.0, nullptr, nullptr);
  EXPECT_EQ(r.impl().completedGet(), 0u);
  EXPECT_EQ(r.rpc->messageDetails(quick), "<unknown message>");
}

TEST(RingWait, TimeoutZeroSucceedsWhenTheCompletionIsThere) {
  Ring r;
  const int t = r.rpc->processingStart(0xFD000000, 0x10);
  // The test waits for the answer before it polls, as a timeout of 0 gives no second chance. The
  // empty check comes first so that log()[0] is not read too early.
  ASSERT_TRUE(eventually([&] { return !r.log().empty() && r.log()[0].answered; }));
  double duration = -1;
  r.rpc->processingWait(t, 0.0, nullptr, &duration);
  EXPECT_EQ(duration, 0.0);
}

// ---------------------------------------------------------------------------
// Firmware replies: errors, durations, notifies.

struct ReplyCase {
  const char* name;
  Reply reply;
  Failure failure;  // message after the device description
  // Stays at -1 for a failing reply, which shows that a failed wait leaves the caller's duration
  // untouched.
  double duration;
};

TEST(RingReplies, AreReportedAsTheFirmwareGaveThem) {
  const std::vector<ReplyCase> cases = {
      {"error", Reply{.error = 0xFFFFFFFF},
       {": RPC command <EXEC[0]: dev[0xfd000000], len=0x10, flags=0x0> failed with error ffffffff "
        "extended status: 0",
        ZQErrorID::OPERATION_FAILED},
       -1},
      {"error with status", Reply{.error = 5, .extStatus = 0xABCDEF0123},
       {": RPC command <EXEC[0]: dev[0xfd000000], len=0x10, flags=0x0> failed with error 5 "
        "extended status: abcdef0123",
        ZQErrorID::OPERATION_FAILED},
       -1},
      {"ticks", Reply{.ticks = 1500}, {}, 1.0},
      {"late within the timeout", Reply{.delay = 4ms}, {}, 4.0},
      // Long enough that a loaded machine still resets the notify before the answer.
      {"notify first", Reply{.delay = 20ms, .notifyFirst = true}, {}, 20.0},
      {"at once", Reply{}, {}, 0.0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r;
    // The snapshot is taken before the post, so comparing it afterwards covers the failing replies
    // as well as the good ones.
    const Ring::Held before = r.held();
    r.fw->script(c.reply);
    double duration = -1;
    const Failure f = failureOf([&] {
      r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, &duration);
    });
    Failure expected = c.failure;
    // An empty message stands for success and must stay empty; only real failures carry the
    // device's description.
    if (!expected.message.empty()) expected.message = r.desc() + expected.message;
    EXPECT_EQ(f, expected);
    EXPECT_EQ(duration, c.duration);
    EXPECT_EQ(r.held(), before);
    if (c.reply.notifyFirst) {
      // The firmware sampled the notify flag just when it answered, so 0 shows that the host had
      // cleared it before that.
      EXPECT_EQ(r.log()[0].notifyAtAnswer, 0) << "the host reset it";
    }
  }
}

// The host does not check these ranges itself: each message is posted, and the firmware's refusal
// comes back as an ordinary failed command. The RECV starts 0x80 before 0xC0000000 and runs 0x80
// past it; the last MOVE starts 0x10 before 0xFDC00000 and ends 0x10 past it.
TEST(RingReplies, WorkOutsideTheCardsMemoriesIsAnsweredWithAnError) {
  struct Case {
    const char* name;
    std::function<void(Ring&)> run;
    std::string message;
  };
  // The lambdas capture this buffer by reference, so it has to outlive the table of cases.
  std::vector<uint8_t> data(0x100);
  const std::vector<Case> cases = {
      {"SEND below the DDR",
       [&](Ring& r) { r.rpc->hostTransfer(Dir::SEND, data.data(), 0x10, 0x10000000, kLong); },
       "SEND[0]: host[0x81001000] -> dev[0x10000000], len=0x10, flags=0x10"},
      {"RECV past the DDR's end",
       [&](Ring& r) { r.rpc->hostTransfer(Dir::RECV, data.data(), 0x100, 0xC0000000 - 0x80, kLong); },
       "RECV[0]: dev[0xbfffff80] -> host[0x81001000], len=0x100, flags=0x10"},
      {"MOVE from below CSRAM", [&](Ring& r) { r.rpc->dataMove(0x10, 0xFCFFFFF0, 0, kLong); },
       "MOVE[0]: src[0xfcfffff0] -> dst[0x0], len=0x10, flags=0x0, ch=1"},
      {"MOVE past CSRAM",
       [&](Ring& r) { r.rpc->dataMove(0x20, 0xFDC00000 - 0x10, 0, kLong); },
       "MOVE[0]: src[0xfdbffff0] -> dst[0x0], len=0x20, flags=0x0, ch=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r;
    const Ring::Held before = r.held();
    EXPECT_EQ(failureOf([&] { c.run(r); }),
              (Failure{failedText(r, c.message, "ffffffff", "0"), ZQErrorID::OPERATION_FAILED}));
    // The log is asked as well, to show that the error came from the firmware and not from a check
    // on the host.
    EXPECT_EQ(r.log().at(0).error, zqtest::kFwError);
    EXPECT_EQ(r.held(), before);
  }
}

// ---------------------------------------------------------------------------
// Stalls: each operation's timeout text; the ticket is closed, its slot and
// bounce block free, and the ring goes on.

struct StallCase {
  // Names the operation in the trace.
  const char* name;
  std::function<void(Ring&)> run;
  // The EXEC text has no colon in front and the others do, so each row spells out what follows the
  // description.
  std::string message;  // after the device description
};

TEST(RingStalls, TimeOutAndLeaveNothingBehind) {
  std::vector<uint8_t> data(0x100, 7);
  const std::vector<StallCase> cases = {
      {"EXEC",
       [](Ring& r) { r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), 5.0, nullptr, nullptr); },
       "Timeout waiting for RPC EXEC completion. Ticket 0"},
      {"MOVE", [](Ring& r) { r.rpc->dataMove(0x20, 0xFD000000, 0x1000, 5.0); },
       ": timeout waiting for data move completion. Source address 0xfd000000, destination address "
       "0x1000, data size 0x20"},
      {"SEND", [&](Ring& r) { r.rpc->hostTransfer(Dir::SEND, data.data(), 0x100, kDdrBase, 5.0); },
       ": timeout waiting for data transfer completion to device. Device address 0x80000000, data "
       "size 0x100"},
      {"RECV", [&](Ring& r) { r.rpc->hostTransfer(Dir::RECV, data.data(), 0x100, kDdrBase, 5.0); },
       ": timeout waiting for data transfer completion from device. Device address 0x80000000, data "
       "size 0x100"},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r;
    const Ring::Held before = r.held();
    // The firmware takes the message but does not answer it, so the wait can end only by its
    // timeout.
    r.fw->script(Reply{.never = true});
    EXPECT_EQ(failureOf([&] { c.run(r); }), (Failure{r.desc() + c.message, ZQErrorID::TIMEOUT}));
    EXPECT_EQ(r.held(), before);
    // The timed-out ticket is forgotten, so its text can no longer be looked up.
    EXPECT_EQ(r.rpc->messageDetails(0), "<unknown message>");
    // The firmware took it (in its own time: a short wait can end first);
    // the next message goes on.
    eventually([&] { return r.control().head == 1u; });
    EXPECT_EQ(r.control().head, 1u);
    double duration = -1;
    // A later message must still be answered, with no trace of the lost one in slots or memory.
    r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, &duration);
    EXPECT_EQ(duration, 0.0);
    EXPECT_EQ(r.held(), before);
  }
}

// ---------------------------------------------------------------------------
// Restarts and the control block.

TEST(RingRestart, TheFirmwareTheHostSetUpIsNoRestart) {
  Ring r;
  // The whole block is copied before the check and compared as bytes after it, so a write to any
  // field would show, not just one to the base.
  const LCL::RpcControl block = r.control();
  EXPECT_EQ(uint64_t{block.base}, kBufferBus);
  EXPECT_FALSE(r.rpc->checkAndReinit());
  const LCL::RpcControl after = r.control();
  EXPECT_EQ(memcmp(&block, &after, sizeof block), 0) << "nothing written";
}

// A restart is recognised by the control block no longer naming the host's buffer. The host then
// writes its base back, takes over the firmware's tail and frees all slots, while waits on earlier
// tickets run into their timeouts.
TEST(RingRestart, ARestartedFirmwareGetsTheRingAgainAndItsOldMessagesTimeOut) {
  for (int inFlight : {0, 3}) {
    SCOPED_TRACE(std::to_string(inFlight) + " in flight");
    Ring r;
    const Ring::Held idle = r.held();
    std::vector<int> lost;
    for (int i = 0; i < inFlight; ++i) {
      // One scripted reply serves one message, so the script is repeated for each post.
      r.fw->script(Reply{.never = true});
      lost.push_back(r.rpc->processingStart(0xFD000000, 0x10));
    }
    // Each message must have reached the firmware before the restart; otherwise it would be
    // missing from the log and the index used below would be off.
    ASSERT_TRUE(eventually([&] { return r.log().size() == lost.size(); }));
    r.fw->restart(restartedControl(3));
    EXPECT_TRUE(r.rpc->checkAndReinit());
    EXPECT_EQ(uint64_t{r.control().base}, kBufferBus);
    // The host adopts the firmware's position and does not reset the ring to slot 0.
    EXPECT_EQ(r.control().tail, 3u);
    EXPECT_EQ(r.impl().busySlotsGet(), 0u);
    for (int t : lost)
      EXPECT_EQ(failureOf([&] { r.rpc->processingWait(t, 2.0, nullptr, nullptr); }).code,
                ZQErrorID::TIMEOUT);
    // Every slot, those of the lost messages too, serves again.
    for (int i = 0; i < 17; ++i)
      r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, nullptr);
    const std::vector<LoggedMessage> log = r.log();
    // The log keeps the lost messages, so the first one after the restart is at index 0 or 3,
    // depending on how many were in flight.
    EXPECT_EQ(log.at(lost.size()).slot, 3u) << "the ring starts over where the firmware says";
    EXPECT_EQ(r.held(), idle);
    // Once the base is written back, a further check must not see the same restart again.
    EXPECT_FALSE(r.rpc->checkAndReinit());
  }
}

TEST(RingRestart, AnInconsistentControlBlockIsRefused) {
  struct Case {
    const char* name;
    LCL::RpcControl block;
    std::string what;
  };
  // Reads from a PCIe device that no longer responds usually return all ones. Such a block also
  // has its tail out of range, yet the size is reported, so the size is checked first.
  LCL::RpcControl allOnes;
  memset(&allOnes, 0xFF, sizeof allOnes);
  LCL::RpcControl size8 = restartedControl(2);
  size8.size = 8;
  // A freshly restarted ring must be empty, with head equal to tail; here head stays 3 while tail
  // becomes 5.
  LCL::RpcControl apart = restartedControl(3);
  apart.tail = 5;
  // The base is already the host's, so this is no restart, and the tail must still be checked: 20
  // is not a slot of a ring of 16.
  LCL::RpcControl ours = restartedControl(20, kBufferBus);
  const std::vector<Case> cases = {
      {"head and tail apart", apart, "ring head is 3, which differs from ring tail 5"},
      {"size 8", size8, "ring size is 8, expected size 16"},
      {"all ones (no card)", allOnes, "ring size is 4294967295, expected size 16"},
      {"tail past the slots", restartedControl(16), "ring tail is 16, expected below 16"},
      {"tail past the slots, same base", ours, "ring tail is 20, expected below 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r;
    r.fw->restart(c.block);
    // The check throws and does not return false, since a false result would mean that nothing
    // needs doing.
    EXPECT_EQ(failureOf([&] { r.rpc->checkAndReinit(); }),
              (Failure{r.desc() + ": RPC control is in inconsistent state (" + c.what +
                           "). Software recovery is not possible: please restart device",
                       ZQErrorID::DEVICE_ACCESS_ERROR}));
  }
}

// ---------------------------------------------------------------------------
// Tickets.

TEST(RingTickets, TheCounterWrapsPastMinusOneAndForgetsAStaleCompletion) {
  Ring r;
  // Ticket 0 completes and is never collected.
  const int stale = r.rpc->processingStart(0xFD000000, 0x10);
  // Waiting for the second ticket also reaps the first one's completion, which then stays stored
  // under ticket 0.
  r.rpc->processingWait(r.rpc->processingStart(0xFD000000, 0x10), kLong, nullptr, nullptr);
  ASSERT_EQ(stale, 0);
  ASSERT_EQ(r.impl().completedGet(), 1u);
  // Setting the counter near its end saves some four billion posts. The next ticket is 0xFFFFFFFE,
  // or -2 as an int; the one after it would be -1 and is skipped, giving 0.
  r.impl().ticketCounterSet(0xFFFFFFFE);
  const int last = r.rpc->processingStart(0xFD000000, 0x10);
  r.rpc->processingWait(last, kLong, nullptr, nullptr);
  EXPECT_EQ(last, -2);
  // The new message stays unanswered, so only the stored completion of the old ticket 0 could
  // satisfy its wait.
  r.fw->script(Reply{.never = true});
  const int again = r.rpc->processingStart(0xFD000000, 0x10);
  EXPECT_EQ(again, 0) << "-1 is nobody's ticket";
  // Handing out ticket 0 again drops the completion stored under that number.
  EXPECT_EQ(r.impl().completedGet(), 0u);
  EXPECT_EQ(failureOf([&] { r.rpc->processingWait(again, 2.0, nullptr, nullptr); }).code,
            ZQErrorID::TIMEOUT)
      << "the old completion does not answer the new message";
  EXPECT_EQ(r.rpc->processingStart(0xFD000000, 0x10), 1);
}

// ---------------------------------------------------------------------------
// Device-to-device moves.

TEST(DataMove, GoesInChunksOfTheLargestDmaSize) {
  Ring r;
  // The size is exactly two chunks of 0xFFFFF0, the largest multiple of 16 below 16 MiB. The
  // destination starts above the end of the source, so the ranges do not overlap.
  const size_t size = 0x1FFFFE0;
  const std::vector<uint8_t> data = pattern(size);
  r.chip->ddrWrite(0, data.data(), size);
  r.rpc->dataMove(size, 0, 0x2000000, kLong);
  const std::vector<RpcMsg> moves = r.sent(RPC_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(bytesOf(moves[0]), bytesOf(message(RPC_MOVE, 0, 0x2000000, 0xFFFFF0, 0, 1)));
  // Source and destination both advance by the first chunk's length, so the second chunk reads
  // from 0xFFFFF0 and writes to 0x2FFFFF0.
  EXPECT_EQ(bytesOf(moves[1]), bytesOf(message(RPC_MOVE, 0xFFFFF0, 0x2FFFFF0, 0xFFFFF0, 0, 1)));
  // Comparing inside EXPECT_TRUE keeps a failure from printing 32 MiB of bytes.
  EXPECT_TRUE(r.ddr(0x2000000, size) == data);
  r.rpc->dataMove(0, 0, 0x2000000, kLong);
  EXPECT_EQ(r.log().size(), 2u) << "an empty move posts nothing";
}

// Addresses and length must be multiples of 16, and they are checked in the order source,
// destination, length: the row with all three misaligned reports the source. The texts give the
// values in decimal, so 0x48 appears as 72.
TEST(DataMove, AMisalignedMovePostsNothing) {
  struct Case {
    size_t size;
    uintptr_t source, destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0x20, 0xFD000008, 0x40, ": not aligned source address for MOVE command - 4244635656"},
      {0x20, 0xFD000000, 0x48, ": not aligned destination address for MOVE command - 72"},
      {0x28, 0xFD000000, 0x40, ": not aligned length for MOVE command - 40"},
      {0x21, 0x8, 0x48, ": not aligned source address for MOVE command - 8"},
      // Its first chunk is aligned: the whole move is refused before it.
      {0x1000008, 0, 0x2000000, ": not aligned length for MOVE command - 16777224"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Ring r;
    EXPECT_EQ(failureOf([&] { r.rpc->dataMove(c.size, c.source, c.destination, kLong); }),
              (Failure{r.desc() + c.message, ZQErrorID::INCORRECT_PARAMETER}));
    // Besides being thrown, the failure is recorded in the global error collection, and as an
    // error, not a lesser type.
    EXPECT_EQ(ZQ::ErrorHandling::get_error_collection().records().back().type,
              static_cast<uint32_t>(ZQ::ErrorType::ERROR));
    EXPECT_TRUE(r.log().empty());
    // Ticket 0 is still the next one, so the refusal came before a ticket was drawn.
    EXPECT_EQ(r.rpc->processingStart(0xFD000000, 0x10), 0) << "no ticket was taken";
  }
}

TEST(DataMove, AFailedSecondChunkIsReportedWithItsMessage) {
  Ring r;
  // The replies are queued for MOVE in order: the first chunk succeeds and the second fails with
  // 7. The move is 0x10 bytes longer than one chunk, so the second message has length 0x10 and
  // ticket 1.
  r.fw->script(RPC_MOVE, Reply{});
  r.fw->script(RPC_MOVE, Reply{.error = 7});
  const Ring::Held before = r.held();
  EXPECT_EQ(failureOf([&] { r.rpc->dataMove(0x1000000, 0, 0x2000000, kLong); }),
            (Failure{failedText(r, "MOVE[1]: src[0xfffff0] -> dst[0x2fffff0], len=0x10, flags=0x0, ch=1",
                                "7", "0"),
                     ZQErrorID::OPERATION_FAILED}));
  EXPECT_EQ(r.held(), before);
}

// ---------------------------------------------------------------------------
// Host transfers through the bounce buffer.

struct TransferCase {
  size_t size;
  // The lengths expected in each direction, in posting order.
  std::vector<uint32_t> chunks;
};

// A chunk is limited by the largest free block of the bounce buffer: 4 MiB less the first 0x1000
// bytes, which is 0x3FF000. For 5 MiB that gives 0x3FF000 and then 0x101000. An exact fit, as in
// the third case, stays one message.
TEST(HostTransfer, BytesArriveWholeInChunksOfTheLargestFreeBlock) {
  const std::vector<TransferCase> cases = {
      {1, {1}}, {16, {16}}, {0x3FF000, {0x3FF000}}, {5 * kMiB, {0x3FF000, 0x101000}}};
  Ring r;
  const uint64_t at = 0x10000;
  // A null pointer is fine here because a size of 0 leaves nothing to copy.
  r.rpc->hostTransfer(Dir::SEND, nullptr, 0, kDdrBase, kLong);
  EXPECT_TRUE(r.log().empty()) << "an empty transfer posts nothing";
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.size);
    // One ring serves all cases, so the log grows and each case counts from where the last one
    // ended.
    const size_t logged = r.log().size();
    // The size also seeds the pattern, so data left at the same address by an earlier case would
    // not pass for this one's.
    const std::vector<uint8_t> data = pattern(c.size, static_cast<uint32_t>(c.size));
    std::vector<uint8_t> copy = data;
    r.rpc->hostTransfer(Dir::SEND, copy.data(), c.size, kDdrBase + at, kLong);
    EXPECT_TRUE(r.ddr(at, c.size) == data);
    std::vector<uint8_t> back(c.size);
    r.rpc->hostTransfer(Dir::RECV, back.data(), c.size, kDdrBase + at, kLong);
    EXPECT_TRUE(back == data);
    const std::vector<LoggedMessage> log = r.log();
    ASSERT_EQ(log.size(), logged + 2 * c.chunks.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // The SEND messages come first and the RECV messages follow, so chunk i of both directions
      // is checked in one pass.
      for (size_t k : {logged + i, logged + c.chunks.size() + i}) {
        EXPECT_EQ(uint32_t{log[k].message.len}, c.chunks[i]);
        EXPECT_EQ(uint64_t{log[k].message.devAddr}, kDdrBase + at + offset);
        // Each chunk uses the same bounce block, which works because a chunk's block is released
        // before the next one is allocated.
        EXPECT_EQ(uint64_t{log[k].message.hostAddr}, kBufferBus + 0x1000);
      }
      offset += c.chunks[i];
    }
  }
}

TEST(HostTransfer, ATwoMiBBufferTakesSmallerChunks) {
  // With no block of 4 MiB to be had, the buffer shrinks to 2 MiB even though 3 MiB are free. Less
  // its first 0x1000 bytes it holds chunks of 0x1FF000, and 5 MiB leaves 0x102000 for the third.
  Ring r({.largestBlock = 0x300000});
  ASSERT_EQ(r.dma().bufferGet().size, 0x200000u);
  const std::vector<uint8_t> data = pattern(5 * kMiB);
  std::vector<uint8_t> copy = data;
  r.rpc->hostTransfer(Dir::SEND, copy.data(), copy.size(), kDdrBase, kLong);
  EXPECT_TRUE(r.ddr(0, data.size()) == data);
  std::vector<uint32_t> lens;
  for (const RpcMsg& m : r.sent(RPC_SEND)) lens.push_back(m.len);
  EXPECT_EQ(lens, (std::vector<uint32_t>{0x1FF000, 0x1FF000, 0x102000}));
}

TEST(HostTransfer, AFailedSecondChunkIsReportedWithItsMessage) {
  Ring r;
  // These scripts name no operation and apply to the next two messages, which are the two chunks
  // of the transfer.
  r.fw->script(Reply{});
  r.fw->script(Reply{.error = 0xFFFFFFFF});
  const Ring::Held before = r.held();
  const std::vector<uint8_t> data = pattern(5 * kMiB);
  std::vector<uint8_t> copy = data;
  EXPECT_EQ(failureOf([&] { r.rpc->hostTransfer(Dir::SEND, copy.data(), copy.size(), kDdrBase, kLong); }),
            (Failure{failedText(r, "SEND[1]: host[0x81001000] -> dev[0x803ff000], len=0x101000, flags=0x10",
                                "ffffffff", "0"),
                     ZQErrorID::OPERATION_FAILED}));
  EXPECT_EQ(r.held(), before);
  // The first chunk stays in the card's memory: a failed transfer is not undone.
  EXPECT_TRUE(r.ddr(0, 0x3FF000) == std::vector<uint8_t>(data.begin(), data.begin() + 0x3FF000));
}

TEST(HostTransfer, NeedsTheHostRingsBuffer) {
  Ring r({.caps = kDeviceRingCaps});
  std::vector<uint8_t> data(16);
  // Both directions need the buffer, so both must fail before anything is posted.
  for (Dir d : {Dir::SEND, Dir::RECV})
    EXPECT_EQ(failureOf([&] { r.rpc->hostTransfer(d, data.data(), data.size(), kDdrBase, kLong); }),
              (Failure{r.desc() + ": all pre-locked memory for DMA transfer is exhausted",
                       ZQErrorID::INSUFFICIENT_MEMORY}));
  EXPECT_TRUE(r.log().empty());
}

TEST(HostTransfer, ABufferWithNoFreeBlockIsExhausted) {
  Ring r;
  LCL::MemoryAllocator& a = r.dma().allocatorGet();
  // Taking the largest free block leaves nothing for a transfer, not even for 16 bytes.
  const LCL::MemoryRegionPtr all = a.alloc(a.largestFree(), false);
  std::vector<uint8_t> data(16);
  EXPECT_EQ(failureOf([&] { r.rpc->hostTransfer(Dir::SEND, data.data(), 16, kDdrBase, kLong); }),
            (Failure{r.desc() + ": all pre-locked memory for DMA transfer is exhausted",
                     ZQErrorID::INSUFFICIENT_MEMORY}));
  a.free(all);
  // The same transfer succeeds once the block is back, so the earlier failure left the allocator
  // usable. An exception here would fail the test.
  r.rpc->hostTransfer(Dir::SEND, data.data(), 16, kDdrBase, kLong);
}

// A corrupted byte of the firmware's is not the host's to see: it lands.
TEST(HostTransfer, ACorruptedByteLandsWhereTheDataGoes) {
  Ring r;
  std::vector<uint8_t> data = pattern(64);
  // The number is the index of the byte that gets inverted, as the expectation below shows.
  r.fw->script(Reply{.corrupt = 5});
  r.rpc->hostTransfer(Dir::SEND, data.data(), data.size(), kDdrBase, kLong);
  std::vector<uint8_t> expected = data;
  expected[5] ^= 0xFF;
  EXPECT_EQ(r.ddr(0, 64), expected);
  r.fw->script(Reply{.corrupt = 63});
  std::vector<uint8_t> back(64);
  r.rpc->hostTransfer(Dir::RECV, back.data(), back.size(), kDdrBase, kLong);
  // The card's memory still holds byte 5 as the SEND corrupted it, so the data read back differs
  // from the original in bytes 5 and 63.
  expected[63] ^= 0xFF;
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace lcltest
