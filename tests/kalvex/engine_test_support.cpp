/*
 * Builds an engine only to see whether loading succeeds, and turns a caught ZQException into a
 * LoadError; the vector overload forwards to the pointer one.
 */
#include "engine_test_support.h"

#include "kalvex/KalvexCore.h"

namespace enginetest {

LoadError loadError(const uint8_t* image, size_t size, std::shared_ptr<LCL::AiDeviceIf> device) {
  LoadError e;
  try {
    ZQ::KalvexCore core(image, size, std::move(device));
  } catch (const ZQException& ex) {
    e.thrown = true;
    const auto records = ZQ::ErrorHandling::get_error_collection().records();
    // With no record the code stays NO_ERROR even though thrown is true.
    if (!records.empty()) e.code = static_cast<ZQ::ZQErrorID>(records.back().code);
    // The text is "<severity and code>\n<message>\n<location>\n".
    const std::string text = ex.what();
    const size_t first = text.find('\n');
    if (first != std::string::npos) e.message = text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  }
  return e;
}

LoadError loadError(const std::vector<uint8_t>& image, std::shared_ptr<LCL::AiDeviceIf> device) {
  return loadError(image.data(), image.size(), std::move(device));
}

}  // namespace enginetest
