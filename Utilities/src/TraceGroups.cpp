#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>

#include "Utilities/FileHelper.h"
#include "Utilities/Trace.h"

namespace ZQTrace {

namespace {

// Zero-initialised before any dynamic initialiser runs; never destroyed.
TraceGroupsRegistry g_registry;

// The system's trace groups in their fixed order, whatever the order in which
// the units that declare them start: a trace file's header lists them so.
// Groups of no table (a test's own) follow, in the order they register.
constexpr const char* kGroupOrder[] = {
    "KalvexCore",
    "M4R_SW_OPS",
    "TaviDMA",
    "TaviRPC",
    "TaviRPC_Utilization",
    "LCL_ModelCache",
    "LCL_ModelCacheVerification",
    "TaviDevicePcie",
    "TaviRuntimeStatus",
    "Tavi1p1FwImage",
    "Tavi1p1FwLoader",
    "LCL_Allocator",
    "LegacyTrace",
    "CDA_LOG_FLAG_CDA_BASE",
    "CDA_LOG_FLAG_APP_BASE",
    "CDA_LOG_FLAG_HW_ACCESS",
    "CDA_LOG_FLAG_MODULES",
    "CDA_LOG_FLAG_TEST_BASE",
    "CDA_LOG_COMMON",
    "CDA_System",
};

size_t groupRank(const char* name) {
  for (size_t i = 0; i < std::size(kGroupOrder); ++i)
    if (name && std::strcmp(name, kGroupOrder[i]) == 0) return i;
  return std::size(kGroupOrder);
}

std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool switchValue(const std::string& value) {
  return value == "yes" || value == "true" || value == "1";
}

uint32_t levelValue(const std::string& value) {
  if (value == "basic") return Basic;
  if (value == "detailed") return Detailed;
  if (value == "full") return Full;
  return None;
}

}  // namespace

TraceGroupsRegistry* getTraceGroupsRegistry() { return &g_registry; }

bool TraceGroupsRegistry::registerGroup(unsigned* level, const char* name) {
  if (groupCount >= kMaxGroups) return true;  // full: stays unregistered at level 0
  // After every group of the same or an earlier place in the order.
  const size_t rank = groupRank(name);
  size_t at = groupCount;
  for (; at > 0 && groupRank(groups[at - 1].name) > rank; --at) groups[at] = groups[at - 1];
  groups[at] = Group{level, name};
  applyConfig(at);
  ++groupCount;
  return true;
}

void TraceGroupsRegistry::loadConfig() {
  configuredCount = 0;
  std::string path;
  try {
    path = ZQ::FileHelper::appdata_zq_dir() + "traces/" + "zq_trace.ini";
  } catch (const std::exception&) {
    // This runs in the library's static initialisation: a home folder that
    // cannot be made means no trace configuration, not a host that dies.
    configuredCount = kNotFound;
    return;
  }

  // Read while the library loads, under the loader's lock: a FIFO or a
  // device planted in the shared folder must neither stall nor flood it.
  std::string text;
  if (!ZQ::FileHelper::readConfigFile(path, &text)) {
    configuredCount = kNotFound;
    return;
  }
  std::istringstream in(text);

  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2) continue;
    if (line[0] == '#' || line[0] == ';' || line.compare(0, 2, "//") == 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;

    const std::string key = trimBlanks(line.substr(0, eq));
    std::string value = trimBlanks(line.substr(eq + 1));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    if (key == "__TraceStatisticsEnable") {
      statisticsEnable = switchValue(value);
    } else if (key == "__TraceImmediateFlush") {
      immediateFlush = switchValue(value);
    } else if (configuredCount < kMaxConfigured) {
      // Group lines beyond the table are ignored; the switches above still count.
      Configured& entry = configured[configuredCount];
      entry.level = levelValue(value);
      const size_t n = std::min(key.size(), sizeof(entry.name) - 1);
      std::memcpy(entry.name, key.data(), n);
      entry.name[n] = '\0';
      ++configuredCount;
    }
  }
  if (configuredCount == 0) configuredCount = kNotFound;
}

void TraceGroupsRegistry::applyConfig(size_t index) {
  if (configuredCount == 0) loadConfig();
  if (configuredCount == 0 || configuredCount == kNotFound) return;
  if (index >= kMaxGroups || index > groupCount) return;
  const Group& group = groups[index];
  if (!group.level || !group.name) return;
  for (uint64_t i = 0; i < configuredCount; ++i) {
    if (strcasecmp(configured[i].name, group.name) == 0) {
      *group.level = configured[i].level;
      return;
    }
  }
}

Tracer::Tracer(TracingFacility* facility, unsigned* groupLevel, const char* name, unsigned level,
               const char* format, ...)
    : group_level_(groupLevel), name_(name), level_(level), facility_(facility) {
  if (!facility_ || !group_level_ || level_ > *group_level_) return;
  if (!format) {
    facility_->traceDo(TracingFacility::TraceType::ScopeBegin, name_, level_, nullptr, 0);
    return;
  }
  va_list args;
  va_start(args, format);
  facility_->traceVPrintfDo(TracingFacility::TraceType::ScopeBegin, name_, level_, format, args);
  va_end(args);
}

Tracer::~Tracer() {
  // The level is read again: a host may have changed it inside the scope.
  if (!facility_ || !group_level_ || level_ > *group_level_) return;
  try {
    facility_->traceDo(TracingFacility::TraceType::ScopeEnd, name_, level_, nullptr, 0);
  } catch (...) {
  }
}

}  // namespace ZQTrace
