/*
 * Formats the current local time through ctime_r, whose text ends in a newline.
 */
#include <ctime>

#include "Utilities/FileHelper.h"

namespace ZQ {

std::string TimeHelper::curStringTime() {
  const std::time_t now = std::time(nullptr);
  char buffer[32] = {};
  if (!ctime_r(&now, buffer)) return {};
  return buffer;
}

}  // namespace ZQ
