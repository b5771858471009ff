// The trace file: its name, header, one line per record, statistics, footer.
// Runs on the trace worker, except the first opening (on the producer that
// starts the worker); both hold the facility's mutex.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Utilities/FileHelper.h"
#include "Utilities/Trace.h"
#include "Utilities/TracingFacility.h"

namespace ZQTrace {

namespace {

const char* levelName(unsigned level) {
  switch (level) {
    case 1:
      return "Basic";
    case 2:
      return "Detailed";
    case 3:
      return "Full";
    default:
      return "None";
  }
}

const char* typeSymbol(uint32_t type) {
  switch (static_cast<TracingFacility::TraceType>(type)) {
    case TracingFacility::TraceType::ScopeBegin:
      return "/";
    case TracingFacility::TraceType::ScopeEnd:
      return "\\";
    default:
      return "-";
  }
}

}  // namespace

// Does nothing while a file is open, so the worker can call it again on a later pass. Clearing the
// stream first drops the failure left by an earlier attempt.
void TracingFacility::ownStreamCheckOpen() {
  if (stream_.is_open()) return;
  stream_.clear();
  int fd = -1;
  try {
    const std::string dir = ZQ::FileHelper::appdata_zq_dir() + "traces/";
    path_ = ZQ::FileHelper::notUsedFileInDirBackupAndGet(dir, "zq_trace.txt", &fd);
  } catch (...) {
    // An unusable application data folder is a file that cannot be opened:
    // the records are consumed and the opening is tried again next pass.
  }
  // With failbit set, writeRecord drops its lines, while writeRecords still consumes the records
  // so that their ring space can be freed.
  if (fd < 0) {
    stream_.setstate(std::ios::failbit);
    return;
  }
  stream_.open(fd);
  writeHeader();
}

void TracingFacility::writeHeader() {
  const TraceGroupsRegistry* registry = getTraceGroupsRegistry();
  stream_ << "----------------------------------------\n";
  stream_ << "Started: " << ZQ::TimeHelper::curStringTime() << "\n";
  stream_ << "Enabled trace groups:\n";
  bool listed = false;
  const uint64_t count = std::min<uint64_t>(registry->groupCount, TraceGroupsRegistry::kMaxGroups);
  for (uint64_t i = 0; i < count; ++i) {
    const TraceGroupsRegistry::Group& group = registry->groups[i];
    if (!group.level || *group.level == 0) continue;
    char line[kTextMax];
    snprintf(line, sizeof line, "  %-32s = %s\n", group.name ? group.name : "",
             levelName(*group.level));
    stream_ << line;
    listed = true;
  }
  stream_ << (listed ? "\n" : "  <none>\n\n");
  if (registry->statisticsEnable) stream_ << "Trace statistics enabled\n";
  if (registry->immediateFlush)
    stream_ << "Immediate flush enabled (NOTE: this option degrades performance)\n";
  stream_ << "\n\nLine format:\n";
  stream_ << "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> "
             "<-- <duration, usec>\n";
  stream_ << "* in first position means timing of this trace point is distorted by forced "
             "file flush\n\n";
}

// Runs as the worker loop ends. Statistics and footer go out only while the stream is good; the
// collected statistics are dropped and an open file is closed either way.
void TracingFacility::ownStreamClose() {
  if (stream_.good() && getTraceGroupsRegistry()->statisticsEnable) {
    stream_ << "\n--------------Statistics--------------\n\n";
    for (const auto& [name, stats] : stats_) {
      char numbers[256];
      // Times are kept in nanoseconds and printed in microseconds: a total of 10000 over 3 scopes
      // averages 3333 by integer division and prints as 3.3.
      const int64_t average = stats.count ? stats.total / static_cast<int64_t>(stats.count) : 0;
      snprintf(numbers, sizeof numbers, " = [%.1f < %.1f/%llu < %.1f] usec\n",
               static_cast<double>(stats.min) * 0.001, static_cast<double>(average) * 0.001,
               static_cast<unsigned long long>(stats.count),
               static_cast<double>(stats.max) * 0.001);
      stream_ << (name ? name : "") << numbers;
    }
  }
  stats_.clear();
  if (stream_.is_open()) {
    if (stream_.good()) {
      stream_ << "\nFinished: " << ZQ::TimeHelper::curStringTime() << "\n";
      stream_ << "\n--------------end of trace--------------\n";
    }
    stream_.close();
  }
}

// Consumes records in order and moves recordRead and textRead past them. The worker loop publishes
// both afterwards, and only then may producers reuse the space. The record indices keep counting
// up; the modulo picks the slot.
void TracingFacility::writeRecords(std::map<uint64_t, ThreadState>& threads, uint64_t& textRead,
                                   uint64_t& recordRead, uint64_t writeIndex) {
  char text[kTextMax];
  for (uint64_t i = recordRead; i < writeIndex; ++i) {
    TraceRec& slot = records_[i % record_capacity_];
    // The acquire pairs with the release store in publish, so a nonzero type means the other
    // fields are complete. Filled records behind an unfinished one wait too, which keeps the lines
    // and the ring texts in order.
    if (slot.type.load(std::memory_order_acquire) == 0) break;  // still being filled
    const char* recordText = slot.text;
    if (slot.flags & kFlagRingText) {
      size_t length = 0;
      if (slot.text >= text_ && slot.text < text_ + text_capacity_) {
        // A text may run over the ring's end: with a capacity of 8, "abc" at offset 6 takes bytes
        // 6, 7 and 0 and its NUL byte 1, so textRead moves on by 4, the length the producer
        // reserved.
        size_t offset = static_cast<size_t>(slot.text - text_);
        while (length < kTextMax - 1 && text_[offset] != '\0') {
          text[length++] = text_[offset];
          offset = (offset + 1) % text_capacity_;
        }
      }
      text[length] = '\0';
      textRead += length + 1;
      recordText = text;
    }
    try {
      writeRecord(threads, slot, stampToNs(slot.timestamp), recordText);
    } catch (...) {
      // A record that cannot be written is still consumed, or the ring stalls.
    }
    // The slot must read as empty before its space is freed, or on the next lap the old record
    // would pass for a filled one.
    slot.type.store(0, std::memory_order_release);
    recordRead = i + 1;
  }
}

// Updates the thread's clock, scope stack and statistics before it looks at the stream, so nesting
// stays right in a file that opens only later.
void TracingFacility::writeRecord(std::map<uint64_t, ThreadState>& threads, const TraceRec& rec,
                                  int64_t ns, const char* text) {
  auto found = threads.find(rec.thread);
  if (found == threads.end()) {
    const size_t n = threads.size();
    ThreadState state;
    // The first thread seen gets AA, the 28th (n = 27) gets BB; after 676 threads the tags repeat.
    state.tag[0] = static_cast<char>('A' + (n / 26) % 26);
    state.tag[1] = static_cast<char>('A' + n % 26);
    state.tag[2] = '\0';
    found = threads.emplace(rec.thread, std::move(state)).first;
  }
  ThreadState& state = found->second;
  // A thread's records come in the order of its clock; converted counter
  // values beyond the last anchor may fall back a little: hold the time.
  if (state.last >= 0 && ns < state.last) ns = state.last;
  const int64_t delta = state.last < 0 ? 0 : ns - state.last;
  state.last = ns;

  const char* name = rec.name ? rec.name : "";
  const uint32_t type = rec.type.load(std::memory_order_relaxed);
  // A begin uses the depth before its push and a matched end the depth after its pop, so both
  // lines of a scope have the same indent.
  size_t depth = state.stack.size();
  bool matched = false;
  bool unmatched = false;
  int64_t duration = 0;
  if (type == static_cast<uint32_t>(TraceType::ScopeBegin)) {
    state.stack.push_back({name, ns});
  } else if (type == static_cast<uint32_t>(TraceType::ScopeEnd)) {
    // An end can lack its begin, since Tracer reads the group level again when the scope closes.
    // The stack is then left alone and the line carries a "?".
    if (!state.stack.empty() && std::strcmp(state.stack.back().name, name) == 0) {
      matched = true;
      duration = ns - state.stack.back().timestamp;
      state.stack.pop_back();
      depth -= 1;
      if (getTraceGroupsRegistry()->statisticsEnable) {
        auto [entry, inserted] =
            stats_.try_emplace(rec.name, TraceStats{duration, duration, duration, 1});
        if (!inserted) {
          TraceStats& s = entry->second;
          s.total += duration;
          s.count += 1;
          if (duration < s.min) s.min = duration;
          if (duration > s.max) s.max = duration;
        }
      }
    } else {
      unmatched = true;
    }
  }
  if (!stream_.good()) return;

  char line[kTextMax];
  // For ns = 12345678900 this gives 12 seconds and 345678.9 microseconds; the zero padding keeps
  // short remainders aligned, 1500 ns printing as 000001.5.
  const int64_t seconds = ns / 1000000000;
  // The rest in integers: a double holds the whole count only to 256 ns.
  const double micros = static_cast<double>(ns - seconds * 1000000000) * 0.001;
  const int width = unmatched ? 1 : static_cast<int>(depth + 1);
  const int n =
      snprintf(line, sizeof line, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
               (rec.flags & kFlagWaited) ? '*' : '[', static_cast<long long>(seconds), micros,
               static_cast<double>(delta) * 0.001, state.tag, rec.level, unmatched ? "?" : "",
               width, typeSymbol(type), name, text ? ": " : "", text ? text : "");
  if (n < 1) return;
  // snprintf returns the length it wanted, not what it stored, so the length is capped below
  // before the write reads past the buffer.
  size_t length = static_cast<size_t>(n);
  if (length <= kTextMax - 2) {
    if (matched) {
      const size_t at = length - 1;  // over the line end
      const int m = snprintf(line + at, sizeof line - at, "  <-- %.1f usec\n",
                             static_cast<double>(duration) * 0.001);
      if (m > 0) length = std::min(at + static_cast<size_t>(m), kTextMax - 1);
    }
  } else {
    length = kTextMax - 1;
  }
  stream_.write(line, static_cast<std::streamsize>(length));
}

}  // namespace ZQTrace
