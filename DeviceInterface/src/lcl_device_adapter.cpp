/*
 * Lets code written for byte and register access run on an LCL device by turning each call into a
 * register or register-block call on device_. Byte lengths become word counts, and an exception
 * from the device is reported again as INCORRECT_VALUE with its text attached.
 */
#include "DeviceInterface/lcl_device_adapter.h"

#include <exception>
#include <string>

#include "Utilities/ErrorHandling.h"
#include "WordBuffer.h"

// A failure of the device becomes this unit's own record; its text goes into
// the message. Exceptions of other kinds pass through.
#define DEVIF_FORWARD(what_failed, call)                                                   \
  try {                                                                                    \
    call;                                                                                  \
  } catch (const std::exception& e) {                                                      \
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_VALUE, std::string(what_failed) + e.what()); \
  }

void LCLDeviceAdapter::Write8(uint32_t address, uint32_t length, const uint8_t* data) {
  // Checked outside DEVIF_FORWARD, so this error keeps its own code. A length of 12 becomes 3
  // words; 10 is refused.
  if (length % 4 != 0) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_IMPLEMENTED, "WRITE8 not implemented");
  }
  // The commas here are inside the parentheses of withWordsIn; a bare one would split the macro's
  // argument.
  DEVIF_FORWARD("WRITE8 failed.", devif::withWordsIn(data, length / 4, [&](const uint32_t* words) {
                  device_->regBlockWrite(address, words, length / 4);
                }));
}

void LCLDeviceAdapter::Read8(uint32_t address, uint32_t length, uint8_t* data) {
  if (length % 4 != 0) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_IMPLEMENTED,
             "READ8 not implemented for non-multiples of 4");
  }
  // With a misaligned buffer, data is filled only after regBlockRead returns, so a failed read
  // leaves it unchanged. An aligned buffer is filled directly and may be partly written.
  DEVIF_FORWARD("READ8 failed.", devif::withWordsOut(data, length / 4, [&](uint32_t* words) {
                  device_->regBlockRead(address, words, length / 4);
                }));
}

void LCLDeviceAdapter::BypassWriteConfigRegs(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*) {
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_IMPLEMENTED, "BYPASSWRITECONFIGREGS not implemented");
}

void LCLDeviceAdapter::WriteRegister(uint32_t address, uint32_t value) {
  DEVIF_FORWARD("WRITEREGISTER failed.", device_->regWrite(address, value));
}

uint32_t LCLDeviceAdapter::ReadRegister(uint32_t address) {
  // Declared outside the macro, whose try block would otherwise end its scope before the return.
  uint32_t value = 0;
  DEVIF_FORWARD("READREGISTER failed.", value = device_->regRead(address));
  return value;
}
