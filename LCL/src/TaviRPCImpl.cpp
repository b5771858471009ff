/*
 * Exchanges messages with the firmware over a ring of slots, which lies either in locked host
 * memory or in device memory. A post fills the slot at the tail, publishes the new tail and rings
 * the doorbell. Waiting polls the busy slots, moves answered messages to completed_ and looks
 * there for its ticket, so answers may be collected in another order than they were posted. busy_,
 * slots_, completed_ and the control copy are shared by posts and waits and need the caller's
 * lock. initialize must succeed before the first post.
 */
#include "LCL/TaviRPCImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/RAII_Helper.h"
#include "cda/dma_barrier.h"

namespace LCL {

namespace {
// The ring's place at the start of the locked buffer.
constexpr uint64_t kHostRingReserved = 0x1000;
// Wraps a slot number by masking, which works only while the slot count is a power of two. With 8
// slots the mask is 7, and slot 7 is followed by 8 & 7 = 0.
constexpr uint32_t kRingMask = kRpcSlots - 1;
// Between two polls without interrupts.
constexpr int64_t kPollPauseNs = 10000;
// In bytes, for both addresses and the length of a MOVE.
constexpr uint32_t kMoveAlignment = 16;
// Below the CSRAM window a MOVE reads through channel 1.
constexpr uint64_t kMoveChannel1Limit = 0xFCFFFFFF;
// The counter's value that would read as the engine's "no ticket".
constexpr uint32_t kNoTicket = 0xFFFFFFFF;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* directionName(TaviRPCImpl::Direction d) {
  return d == TaviRPCImpl::Direction::SEND ? "SEND" : "RECV";
}

// Must not return: after a failed check the callers would go on to use the tail as a slot index or
// overwrite the control block.
[[noreturn]] void inconsistent(const CDA::CDA_Device& device, const std::string& what) {
  ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::DEVICE_ACCESS_ERROR,
           device.deviceDescGet() + ": RPC control is in inconsistent state (" + what +
               "). Software recovery is not possible: please restart device");
}

// A message's eight words, for the read and write traces.
struct Words {
  uint32_t w[8];
  explicit Words(const RpcMsg& m) { memcpy(w, &m, sizeof w); }
};
}  // namespace

TaviRPCImpl::TaviRPCImpl(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context)
    : device_(device), context_(context), dma_(device) {
  // The idle period starts at construction, so the first post has a gap to measure.
  utilization_.busyStartNs = utilization_.idleStartNs = nowNs();
}

// Returns false when the firmware offers no RPC, and the object must then not be used for
// messages. Earlier tickets and completions are dropped, and numbering starts again at 0.
bool TaviRPCImpl::initialize() {
  ZQ_TRACE_SCOPE(TaviRPC, 2, "TaviRPC::initialize");
  for (auto& b : busy_) b = 0;
  for (auto& s : slots_) s = MsgContext{};
  completed_.clear();
  nextTicket_ = 0;
  // The version packs major, minor and patch into 8, 8 and 16 bits: 0x01100005 is printed as
  // 1.16.5.
  ZQ_TRACE_MSG(TaviRPC, 2, "TaviRPC::initialize : version", "FW version: %d.%d.%d:%x",
               static_cast<int>(context_.version >> 24), static_cast<int>((context_.version >> 16) & 0xFF),
               static_cast<int>(context_.version & 0xFFFF), context_.buildHash);
  const uint32_t caps = context_.capabilities;
  // With the whole mask set the word counts as no capabilities, even if the RPC bit is set in it.
  if ((caps & FW_CAP_NONE_MASK) == FW_CAP_NONE_MASK || (caps & FW_CAP_RPC) == 0) return false;
  if (caps & FW_CAP_HOST_RING) {
    // Has to come before checkAndReinit, which needs the bus address of this buffer.
    dma_.initialize(MemoryRegion(DeviceMemoryType::HOST_LOCKED, 0, kHostRingReserved),
                    context_.udmaInfoAddr);
    checkAndReinit();
  }
  return true;
}

// Points the firmware at the ring in this host buffer. Returns false when the firmware already
// uses it, leaving pending messages alone, and true when the address had to be written, which
// drops them. The checks come before the write, so an inconsistent control block is left as it was
// found.
bool TaviRPCImpl::checkAndReinit() {
  device_->memRead(context_.rpcControlAddr, sizeof control_, &control_);
  const uint64_t bufferBus = dma_.bufferGet().paddr;
  // A tail past the slots would index past them.
  const auto tailChecked = [&] {
    if (control_.tail >= kRpcSlots)
      inconsistent(*device_, "ring tail is " + std::to_string(control_.tail) +
                                 ", expected below " + std::to_string(kRpcSlots));
  };
  if (control_.base == bufferBus) {
    tailChecked();
    return false;
  }
  ZQ_TRACE_MSG(TaviRPC, 2, "TaviRPC::checkAndReinit", "base=0x%llx head=%d, tail=%d, size=%d",
               static_cast<unsigned long long>(control_.base), static_cast<int>(control_.head),
               static_cast<int>(control_.tail), static_cast<int>(control_.size));
  // Only an empty ring can change its place: messages between head and tail would stay behind in
  // the old memory.
  if (control_.head != control_.tail)
    inconsistent(*device_, "ring head is " + std::to_string(control_.head) +
                               ", which differs from ring tail " + std::to_string(control_.tail));
  if (control_.size != kRpcSlots)
    inconsistent(*device_, "ring size is " + std::to_string(control_.size) + ", expected size " +
                               std::to_string(kRpcSlots));
  tailChecked();
  control_.base = bufferBus;
  // Head and tail go back as they were read, so posting goes on from the firmware's tail and not
  // from slot 0.
  device_->memWrite(context_.rpcControlAddr, sizeof control_, &control_);
  // The old firmware answers none of the messages it held: their slots would
  // keep the ring full for good.
  for (uint32_t slot = 0; slot < kRpcSlots; ++slot) {
    // A wait still running for such a ticket finds no completion and ends by its timeout.
    // Completions already collected stay available.
    if (!busy_[slot]) continue;
    busy_[slot] = 0;
    slots_[slot] = MsgContext{};
    // One close for each dropped message keeps the in-flight count equal to the messages still
    // open.
    utilizationClose();
  }
  return true;
}

TaviRPCImpl::TicketID TaviRPCImpl::ticketNext() {
  // After 0xFFFFFFFE the counter holds the reserved value, and the next ticket is 0.
  if (nextTicket_ == kNoTicket) nextTicket_ = 0;
  const auto ticket = static_cast<TicketID>(nextTicket_++);
  // A completion nobody collected, of the ticket's previous round.
  completed_.erase(ticket);
  return ticket;
}

// Counts messages whose answer has not been seen yet. An answered one leaves its slot in
// receiveAll, even if nobody has collected it.
size_t TaviRPCImpl::busySlotsGet() const {
  return static_cast<size_t>(std::count(std::begin(busy_), std::end(busy_), 1));
}

// Counts a message as in flight. The first one ends an idle period, and its length is added to the
// idle time.
void TaviRPCImpl::utilizationPost() {
  Utilization& u = utilization_;
  if (u.inFlight == 0) {
    const int64_t now = nowNs();
    u.busyStartNs = now;
    const int64_t gap = now - u.idleStartNs;
    // A gap longer than the window restarts both sums, so that one long rest does not weigh on the
    // percentage. With a window of 1000 ns, a gap of 400 is added and a gap of 2000 clears them.
    if (gap <= u.windowNs) {
      u.idleNs += gap;
    } else {
      u.busyNs = u.idleNs = 0;
      u.idleStartNs = now;
    }
  }
  ++u.inFlight;
}

// Overlapping messages count as one busy period, from the first post to the last close. A close
// happens when a message is collected or given up, so the time until then counts as busy. Busy 300
// and idle 100 give 75.0 percent.
void TaviRPCImpl::utilizationClose() {
  Utilization& u = utilization_;
  if (u.inFlight == 1) {
    const int64_t now = nowNs();
    u.idleStartNs = now;
    u.busyNs += now - u.busyStartNs;
  }
  if (u.inFlight > 0) --u.inFlight;
  if (__zq_trace_TaviRPC_Utilization > 0) {
    const double total = static_cast<double>(u.busyNs + u.idleNs);
    ZQ_TRACE_MSG(TaviRPC_Utilization, 1, "TaviRPC_Utilization::percent", "%5.1f",
                 total > 0 ? static_cast<double>(u.busyNs) * 100.0 / total : 0.0);
  }
}

// Only stores the message. The firmware learns of it from the tail, which messagePost writes
// afterwards.
void TaviRPCImpl::slotWrite(uint32_t slot, const RpcMsg& message) {
  if (hostRing()) {
    memcpy(static_cast<uint8_t*>(dma_.bufferGet().vaddr) + kRpcSlotBytes * slot, &message,
           sizeof message);
  } else {
    device_->memWrite(context_.rpcRingAddr + kRpcSlotBytes * slot, sizeof message, &message);
  }
}

// Reads the first word before the others, because it carries the done bit that makes the others
// valid.
void TaviRPCImpl::slotRead(uint32_t slot, RpcMsg* reply) {
  uint32_t words[kRpcSlotBytes / 4];
  if (hostRing()) {
    auto* at = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dma_.bufferGet().vaddr) +
                                           kRpcSlotBytes * slot);
    // The acquire load and the barrier keep the later reads behind this one. Otherwise a set done
    // bit could be paired with a status from before the answer.
    words[0] = __atomic_load_n(at, __ATOMIC_ACQUIRE);
    cda_dma_rmb();
    for (size_t i = 1; i < std::size(words); ++i) words[i] = __atomic_load_n(at + i, __ATOMIC_RELAXED);
  } else {
    const uint64_t at = context_.rpcRingAddr + kRpcSlotBytes * slot;
    words[0] = device_->regRead(at);
    cda_dma_rmb();
    // The rest only when there is something to read or to trace.
    const bool answered = (words[0] & (uint32_t{kRpcDoneBit} | 0xFFFF0000u)) != 0;
    // For an unanswered message receiveAll needs only the first word, so zeros can stand for the
    // rest.
    if (answered || __zq_trace_TaviRPC >= 3)
      device_->memRead(at + 4, sizeof words - 4, &words[1]);
    else
      memset(&words[1], 0, sizeof words - 4);
  }
  memcpy(reply, words, sizeof words);
}

// Rung after the tail is written, so that the firmware finds the new message when it looks. A
// dummy device gets a generated interrupt in place of the register write.
void TaviRPCImpl::doorbell() {
  if (device_->isDummy())
    device_->dummyInterruptGenerate();
  else
    device_->regWrite(kRpcDoorbellAddr, kRpcDoorbellValue);
}

// Puts the message in the slot at the tail and returns its ticket without waiting for the answer.
// With notify false the firmware is not told; the tail written by a later notifying post announces
// both messages. If posting throws, the ticket is closed again and the caller has nothing to clean
// up.
TaviRPCImpl::TicketID TaviRPCImpl::messagePost(MsgContext&& context, bool notify) {
  std::string text;
  if (__zq_trace_TaviRPC >= 2) text = messagePrint(context);
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_TaviRPC, "TaviRPC::messagePost", 2,
                        "%s", text.c_str());
  utilizationPost();
  // The firmware moves the head, so it is read anew for each post. The tail is the host's own and
  // comes from the local copy.
  control_.head = device_->regRead(context_.rpcControlAddr + offsetof(RpcControl, head));
  const uint32_t slot = control_.tail;
  const uint32_t next = (slot + 1) & kRingMask;
  // One slot stays empty, so that head equal to tail can only mean an empty ring: with 8 slots,
  // tail 7 and head 0, next is 0 and the post is refused. The busy test also protects a slot the
  // head has passed but whose answer is not collected yet.
  if (next == control_.head || busy_[slot]) {
    // Refused: the message never was in flight.
    utilizationClose();
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::DEVICE_BUSY,
             device_->deviceDescGet() + ": cannot post RPC command - RPC queue is full");
  }
  // Kept apart because the context is moved away next, and the catch block needs the ticket.
  const TicketID ticket = context.ticket;
  busy_[slot] = 1;
  slots_[slot] = std::move(context);
  const RpcMsg& message = slots_[slot].message;
  bool published = false;
  try {
    if (__zq_trace_TaviRPC >= 3) {
      if (text.empty()) text = messagePrint(slots_[slot]);
      ZQ_TRACE_MSG(TaviRPC, 3, "TaviRPC::messagePost : message", "%s", text.c_str());
      const Words m(message);
      ZQ_TRACE_MSG(TaviRPC, 3, "TaviRPC::messageWrite", "@%u: %d (%d) [%x %x %x %x %x %x %x %x]", slot,
                   message.opcode & kRpcOpcodeMask, (message.opcode & kRpcDoneBit) ? 1 : 0, m.w[0],
                   m.w[1], m.w[2], m.w[3], m.w[4], m.w[5], m.w[6], m.w[7]);
    }
    slotWrite(slot, message);
    // Moves the local tail even without notify, so the next post takes the following slot.
    control_.tail = next;
    if (notify) {
      // The message is in memory the device reads before the tail that
      // announces it.
      cda_dma_wmb();
      device_->regWrite(context_.rpcControlAddr + offsetof(RpcControl, tail), next);
      // Set before the doorbell: if that throws, the firmware may already have seen the new tail,
      // and it must not be taken back.
      published = true;
      doorbell();
    }
  } catch (...) {
    // A message the firmware never saw leaves nothing behind.
    if (!published) control_.tail = slot;
    // Frees the slot and undoes the count made by utilizationPost.
    messageTicketClose(ticket);
    throw;
  }
  return ticket;
}

// Looks at the busy slots whatever the head says and moves finished messages to completed_. It
// gathers answers for other waiters too, which find them there by ticket. The in-flight count is
// left to messageTicketClose.
void TaviRPCImpl::receiveAll() {
  ZQ_TRACE_SCOPE(TaviRPC, 3, "TaviRPC::messageReceiveAll");
  for (uint32_t slot = 0; slot < kRpcSlots; ++slot) {
    if (!busy_[slot]) continue;
    RpcMsg reply;
    slotRead(slot, &reply);
    const bool done = (reply.opcode & kRpcDoneBit) != 0;
    // A slot that is still waiting is read again in each poll, so it is traced only at level 3.
    const unsigned level = done || reply.notify != 0 ? 2 : 3;
    if (level <= __zq_trace_TaviRPC) {
      const Words m(reply);
      ZQ_TRACE_MSG(TaviRPC, level, "TaviRPC::messageRead", "@%u: %d (%d) [%x %x %x %x %x %x %x %x]",
                   slot, reply.opcode & kRpcOpcodeMask, done ? 1 : 0, m.w[0], m.w[1], m.w[2], m.w[3],
                   m.w[4], m.w[5], m.w[6], m.w[7]);
    }
    // Only the notify half is the host's to write: the firmware owns the rest.
    if (reply.notify != 0 && hostRing())
      __atomic_store_n(reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(dma_.bufferGet().vaddr) +
                                                   kRpcSlotBytes * slot + offsetof(RpcMsg, notify)),
                       uint16_t{0}, __ATOMIC_RELAXED);
    if (!done) continue;
    MsgContext& context = slots_[slot];
    context.reply = reply;
    ZQ_TRACE_MSG(TaviRPC, 3, "TaviRPC::messageReceiveAll : read", "slot %d: msg %d, status %d",
                 static_cast<int>(slot), context.ticket, static_cast<int>(reply.error));
    const TicketID ticket = context.ticket;
    completed_.insert_or_assign(ticket, std::move(context));
    slots_[slot] = MsgContext{};
    // The slot can be posted to again at once, even if the owner of the ticket collects the answer
    // much later.
    busy_[slot] = 0;
  }
}

// Makes one round: collects answers, looks for the ticket, and pauses if it is not there. Returns
// true when the message succeeded, throws when the firmware reported an error, and returns false
// when there is no answer yet. A null mutex means that no lock is taken here, as in dataMove and
// hostTransfer.
bool TaviRPCImpl::poll(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                       double* duration) {
  ZQ_TRACE_SCOPE(TaviRPC, 3, "TaviRPC::messageWait : poll");
  {
    // The lock ends with this block, before the pause, so other threads can post and poll
    // meanwhile.
    std::unique_lock<std::recursive_mutex> lock;
    if (mutex) lock = std::unique_lock<std::recursive_mutex>(*mutex);
    ++polls_;
    receiveAll();
    const auto it = completed_.find(ticket);
    if (it != completed_.end()) {
      // A copy, since closing the ticket erases the entry. Closing comes before the error test, so
      // a failed message is released as well.
      const MsgContext context = it->second;
      messageTicketClose(ticket);
      if (context.reply.error == 0) {
        // The firmware's own measure, in milliseconds: at 1000 ticks per millisecond, 2500 ticks
        // give 2.5.
        if (duration) *duration = static_cast<double>(context.reply.ticks) / kRpcTicksPerMs;
        ZQ_TRACE_MSG(TaviRPC, 3, "TaviRPC::messageWait:poll : DONE", "%d", ticket);
        return true;
      }
      ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::OPERATION_FAILED,
               device_->deviceDescGet() +
                   fmt::format(": RPC command <{}> failed with error {:x} extended status: {:x}",
                               messagePrint(context), uint32_t{context.reply.error},
                               uint64_t{context.reply.extStatus}));
    }
  }
  // Both ways of pausing lead to false, so the caller polls again whether or not an answer has
  // come.
  if (context_.capabilities & FW_CAP_IRQ) {
    // The timeout value itself, as seconds, when it lies in [0, 1].
    device_->interruptWait(false, timeout_ms >= 0 && timeout_ms <= 1 ? timeout_ms : 1.0);
  } else {
    const int64_t until = nowNs() + kPollPauseNs;
    while (nowNs() < until) {
    }
  }
  return false;
}

// Polls until the ticket is answered or the time is over, and returns false on timeout. A negative
// timeout waits practically without end. The ticket is closed on either outcome, so it can be
// waited for only once.
bool TaviRPCImpl::messageWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                              double* duration) {
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_TaviRPC, "TaviRPC::messageWait", 2,
                        "Timeout %g ms", timeout_ms);
  if (timeout_ms < 0) timeout_ms = std::numeric_limits<double>::max();
  const auto start = std::chrono::steady_clock::now();
  // Before the first poll no time has passed: no clock read for it.
  for (double elapsed_ms = 0;;) {
    if (poll(ticket, timeout_ms, mutex, duration)) return true;
    // Time is measured before a poll and tested after it, so an answer that arrives close to the
    // deadline is still found. With a timeout of 5 ms, a measured 5.01 allows one more poll before
    // the loop ends.
    if (elapsed_ms > timeout_ms) break;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    elapsed_ms = static_cast<double>(micros) / 1000.0;
  }
  std::unique_lock<std::recursive_mutex> lock;
  if (mutex) lock = std::unique_lock<std::recursive_mutex>(*mutex);
  // Gives up the slot, or a completion another thread's poll has just stored, and lowers the
  // in-flight count.
  messageTicketClose(ticket);
  return false;
}

// Releases a ticket wherever it is: first among the completions, then in the busy slots.
void TaviRPCImpl::messageTicketClose(TicketID ticket) {
  std::string text;
  // Built before the erase, after which the message could no longer be found.
  if (__zq_trace_TaviRPC >= 3) text = messageDetails(ticket);
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_TaviRPC,
                        "TaviRPC::messageTicketClose", 3, "%s", text.c_str());
  if (completed_.erase(ticket) == 0) {
    uint32_t slot = 0;
    while (slot < kRpcSlots && !(busy_[slot] && slots_[slot].ticket == ticket)) ++slot;
    // An unknown ticket was closed before, and counting it again would make the in-flight number
    // too low.
    if (slot == kRpcSlots) return;
    busy_[slot] = 0;
    slots_[slot] = MsgContext{};
  }
  utilizationClose();
}

std::string TaviRPCImpl::messagePrint(const MsgContext& context) const {
  const RpcMsg& m = context.message;
  // Copies: the formatter takes its arguments by reference, which a packed
  // field cannot give.
  const TicketID ticket = context.ticket;
  const uint64_t dev = m.devAddr;
  const uint64_t host = m.hostAddr;
  const uint32_t len = m.len;
  const uint32_t flags = m.flags;
  switch (m.opcode & kRpcOpcodeMask) {
    case RPC_SEND:
      return fmt::format("SEND[{}]: host[0x{:x}] -> dev[0x{:x}], len=0x{:x}, flags=0x{:x}", ticket,
                         host, dev, len, flags);
    case RPC_RECV:
      return fmt::format("RECV[{}]: dev[0x{:x}] -> host[0x{:x}], len=0x{:x}, flags=0x{:x}", ticket,
                         dev, host, len, flags);
    case RPC_EXEC:
      return fmt::format("EXEC[{}]: dev[0x{:x}], len=0x{:x}, flags=0x{:x}", ticket, dev,
                         uint32_t{m.execLen}, uint32_t{m.execFlags});
    // A MOVE carries its destination in hostAddr and its channel in the ticket field.
    case RPC_MOVE:
      return fmt::format("MOVE[{}]: src[0x{:x}] -> dst[0x{:x}], len=0x{:x}, flags=0x{:x}, ch={}",
                         ticket, dev, host, len, flags, uint32_t{m.ticket});
    default:
      return "";
  }
}

// Searches in the same order as messageTicketClose, so it describes the message that would be
// closed.
std::string TaviRPCImpl::messageDetails(TicketID ticket) const {
  if (const auto it = completed_.find(ticket); it != completed_.end()) return messagePrint(it->second);
  for (uint32_t slot = 0; slot < kRpcSlots; ++slot)
    if (busy_[slot] && slots_[slot].ticket == ticket) return messagePrint(slots_[slot]);
  return "<unknown message>";
}

// Returns as soon as the stream is posted; the ticket then goes to processingWait.
TaviRPCImpl::TicketID TaviRPCImpl::processingStart(uint64_t address, uint64_t size) {
  ZQ_TRACE_SCOPE(TaviRPC, 2, "TaviRPC::processingStart");
  MsgContext context;
  context.ticket = ticketNext();
  RpcMsg& m = context.message;
  m.opcode = RPC_EXEC;
  m.devAddr = address;
  m.execLen = static_cast<uint32_t>(size);
  m.execFlags = 0;
  m.len = 0;
  m.flags = 0;
  // Answers are matched by slot and by the context's ticket, not by this field, which is why MOVE
  // can use it for the channel.
  m.ticket = static_cast<uint32_t>(context.ticket);
  return messagePost(std::move(context), true);
}

// Turns a timeout into an exception. The ticket is closed by then, so waiting for it again cannot
// succeed.
void TaviRPCImpl::processingWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                                 double* duration) {
  ZQ_TRACE_SCOPE(TaviRPC, 2, "TaviRPC::processingWait");
  if (!messageWait(ticket, timeout_ms, mutex, duration))
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::TIMEOUT,
             device_->deviceDescGet() + "Timeout waiting for RPC EXEC completion. Ticket " +
                 std::to_string(ticket));
}

// Throws at the first value that is not a multiple of 16: a length of 0x28 leaves 8 and is
// refused, while 0x30 passes.
void TaviRPCImpl::moveAlignmentCheck(size_t size, uintptr_t source, uintptr_t destination) const {
  const auto refuse = [&](const char* what, uint64_t value) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             device_->deviceDescGet() + ": not aligned " + what + " for MOVE command - " +
                 std::to_string(value));
  };
  if (source % kMoveAlignment) refuse("source address", source);
  if (destination % kMoveAlignment) refuse("destination address", destination);
  if (size % kMoveAlignment) refuse("length", size);
}

TaviRPCImpl::TicketID TaviRPCImpl::dataMoveStart(size_t size, uintptr_t source, uintptr_t destination) {
  // Checked before a ticket is taken, so a refused move uses up none.
  moveAlignmentCheck(size, source, destination);
  MsgContext context;
  context.ticket = ticketNext();
  RpcMsg& m = context.message;
  m.opcode = RPC_MOVE;
  m.devAddr = source;
  m.hostAddr = destination;
  m.len = static_cast<uint32_t>(size);
  m.flags = 0;
  // The limit itself still belongs to channel 1: source 0xFCFFFFF0 gives 1, and 0xFD000000 gives
  // 0.
  m.ticket = source <= kMoveChannel1Limit ? 1 : 0;
  return messagePost(std::move(context), true);
}

// Splits the move into chunks and waits for one before posting the next. The timeout applies to
// each chunk, so three chunks at 100 ms may take about 300 ms. A size of zero posts nothing.
void TaviRPCImpl::dataMove(size_t size, uintptr_t source, uintptr_t destination, double timeout_ms) {
  ZQ_TRACE_SCOPE(TaviRPC, 2, "TaviRPC::dataMove");
  // The whole move first: a later chunk refused would leave the first ones done.
  moveAlignmentCheck(size, source, destination);
  // Must be a multiple of 16, or the second chunk would fail the alignment check. With a limit of
  // 0x1000, a move of 0x2800 bytes runs as 0x1000, 0x1000 and 0x800.
  const size_t chunkMax = device_->maxDMASize();
  for (size_t offset = 0; offset < size;) {
    const size_t chunk = std::min(size - offset, chunkMax);
    const TicketID ticket = dataMoveStart(chunk, source + offset, destination + offset);
    if (!messageWait(ticket, timeout_ms, nullptr, nullptr))
      ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::TIMEOUT,
               device_->deviceDescGet() +
                   fmt::format(": timeout waiting for data move completion. Source address 0x{:x}, "
                               "destination address 0x{:x}, data size 0x{:x}",
                               source, destination, size));
    offset += chunk;
  }
}

// Carries host data through blocks of the locked buffer, one message at a time. The timeout counts
// anew for each block, and after a failure the earlier blocks have already been transferred.
void TaviRPCImpl::hostTransfer(Direction direction, void* host, size_t size, uintptr_t deviceAddr,
                               double timeout_ms) {
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_TaviRPC, "TaviRPC::hostTransfer", 2,
                        "%s [0x%zx] -> %p", directionName(direction), size, host);
  // No block can be larger than the largest free piece, so a longer transfer takes several rounds.
  const size_t bufSize = std::min(size, dma_.allocatorGet().largestFree());
  ZQ_TRACE_MSG(TaviRPC, 2, "TaviRPC::hostTransfer : sizes", "buf_size = 0x%zx", bufSize);
  if (size == 0) return;
  const bool send = direction == Direction::SEND;
  const uint16_t opcode = send ? RPC_SEND : RPC_RECV;
  const TaviDMA::Direction dmaDirection = send ? TaviDMA::SEND : TaviDMA::RECEIVE;
  auto* bytes = static_cast<uint8_t*>(host);
  for (size_t offset = 0; offset < size;) {
    const size_t chunk = std::min(size - offset, bufSize);
    uint8_t* const at = bytes + offset;
    size_t granted = 0;
    const MemoryRegionPtr block = dma_.memoryPrepareBuf(dmaDirection, at, chunk, &granted);
    // Runs when the loop body is left, so on success it comes after the wait, when the firmware
    // has finished with the block. It also runs when posting or waiting throws.
    ZQ::RAII_Helper wrapup([&] { dma_.memoryWrapupBuf(block, dmaDirection, at); });
    ZQTrace::Tracer start(ZQTrace::getTracingFacility(), &__zq_trace_TaviRPC,
                          "TaviRPC::dataHostTransferStart", 2, "%s len = 0x%zx, dev.addr = %p, dma.ch = %zu",
                          directionName(direction), static_cast<size_t>(block->size),
                          reinterpret_cast<void*>(deviceAddr + offset), size_t{0});
    MsgContext context;
    context.ticket = ticketNext();
    RpcMsg& m = context.message;
    m.opcode = opcode;
    m.devAddr = deviceAddr + offset;
    // The block's address is an offset into the locked buffer: offset 0x1000 with the buffer at
    // bus address 0x80000000 gives 0x80001000.
    m.hostAddr = block->addr + dma_.bufferGet().paddr;
    m.len = static_cast<uint32_t>(block->size);
    m.flags = kRpcFlagsTransfer;
    m.ticket = static_cast<uint32_t>(context.ticket);
    const TicketID ticket = messagePost(std::move(context), true);
    if (!messageWait(ticket, timeout_ms, nullptr, nullptr))
      ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::TIMEOUT,
               device_->deviceDescGet() +
                   fmt::format(": timeout waiting for data transfer completion {} device. Device "
                               "address 0x{:x}, data size 0x{:x}",
                               send ? "to" : "from", deviceAddr, size));
    // What the block held, which is less than the chunk when the largest
    // free block was smaller.
    offset += granted;
  }
}

}  // namespace LCL
