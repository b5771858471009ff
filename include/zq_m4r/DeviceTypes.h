#pragma once
// Device types known to the plug-in. Shared by the hardware-access library, the
// accelerator control library and the runtime; hosts see the values through
// the supported-device table.

namespace ZQ {

enum DEVICE_TYPES : int {
  DEV_TYPE_MIN = 0,
  SIMULATOR = 1,
  FPGA = 2,
  BIG_FPGA = 3,
  TAVI = 4,
  DEV_DUMMY = 5,
  EDGETPU = 6,
  MYRIAD = 7,
  GPU = 8,
  DLA_ONLY = 9,
  DLA_FALLBACK = 10,
  BIG_FPGA_1P1 = 11,
  TAVI_1P1 = 12,
  DEV_TYPE_CNT = 13,
};

static_assert(sizeof(DEVICE_TYPES) == 4, "device types are 32-bit values");

}  // namespace ZQ
