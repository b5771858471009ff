#pragma once
// Trace groups, their levels and the Tracer scope object.
//
//   ZQ_TRACE_GROUP(KalvexCore);            // at namespace scope, once per unit
//   ZQ_TRACE_MSG(KalvexCore, 1, "KalvexCore::run", "batch %u", i);
//   ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::PAD");

#include <cstddef>
#include <cstdint>

#include "Utilities/TracingFacility.h"

namespace ZQTrace {

enum TraceLevel : uint32_t { None = 0, Basic = 1, Detailed = 2, Full = 3 };

// Zero-initialised static storage without a constructor: usable from the first
// dynamic initialiser of any unit, whatever the initialisation order.
struct TraceGroupsRegistry {
  static constexpr size_t kMaxGroups = 1000;
  static constexpr size_t kMaxConfigured = 1000;
  static constexpr uint64_t kNotFound = ~uint64_t{0};

  struct Group {
    unsigned* level;
    const char* name;
  };
  struct Configured {
    uint32_t level;
    char name[64];
  };

  bool statisticsEnable;
  bool immediateFlush;
  uint64_t groupCount;
  Group groups[kMaxGroups];
  Configured configured[kMaxConfigured];
  uint64_t configuredCount;

  // Registers a group once; returns true so that it can initialise a flag.
  bool registerGroup(unsigned* level, const char* name);
  void loadConfig();
  void applyConfig(size_t index);
};

TraceGroupsRegistry* getTraceGroupsRegistry();

class Tracer {
 public:
  Tracer(TracingFacility* facility, unsigned* groupLevel, const char* name, unsigned level,
         const char* format, ...) __attribute__((format(printf, 6, 7)));
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

 private:
  unsigned* group_level_;
  const char* name_;
  unsigned level_;
  TracingFacility* facility_;
};

}  // namespace ZQTrace

// Declares a trace group: the level variable __zq_trace_<name> (one object per
// process however many units declare it) and its registration at start-up.
// ZQ_TRACE_GROUP's variable is exported for the host; ZQ_TRACE_GROUP_LOCAL's is not.
#define ZQ_TRACE_GROUP_WITH_VISIBILITY(NAME, VIS)                                 \
  inline unsigned __attribute__((visibility(VIS))) __zq_trace_##NAME = 0;         \
  inline const bool __zq_trace_registered_##NAME =                                \
      ::ZQTrace::getTraceGroupsRegistry()->registerGroup(&__zq_trace_##NAME, #NAME)
#define ZQ_TRACE_GROUP(NAME) ZQ_TRACE_GROUP_WITH_VISIBILITY(NAME, "default")
#define ZQ_TRACE_GROUP_LOCAL(NAME) ZQ_TRACE_GROUP_WITH_VISIBILITY(NAME, "hidden")

// A message trace point: the level test happens here, so a disabled point costs
// one load and compare.
#define ZQ_TRACE_MSG(GROUP, LEVEL, NAME, ...)                                            \
  do {                                                                                   \
    if ((LEVEL) <= __zq_trace_##GROUP)                                                   \
      ::ZQTrace::getTracingFacility()->tracePrintfDo(                                    \
          ::ZQTrace::TracingFacility::TraceType::Message, (NAME), (LEVEL), __VA_ARGS__); \
  } while (0)

#define ZQ_TRACE_CONCAT_IMPL(a, b) a##b
#define ZQ_TRACE_CONCAT(a, b) ZQ_TRACE_CONCAT_IMPL(a, b)

// A scope trace point (begin and end records) for the enclosing block.
#define ZQ_TRACE_SCOPE(GROUP, LEVEL, NAME)                                               \
  ::ZQTrace::Tracer ZQ_TRACE_CONCAT(zq_tracer_, __LINE__)(                               \
      ::ZQTrace::getTracingFacility(), &__zq_trace_##GROUP, (NAME), (LEVEL), nullptr)
