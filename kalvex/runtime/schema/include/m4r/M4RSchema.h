/*
 * Stops the build when the generated M4R accessors no longer agree with the binary format that
 * model files use. LayoutCheck holds the assertions for the parameter structs, batches and
 * transfer tasks, written through two macros that exist only inside it. The assertions after it
 * pin the table fields, which are found through a vtable and not at a fixed offset. Nothing here
 * runs or takes space in the program; including the header is enough to apply the checks. The two
 * constants state the highest operation code with a kernel and the accepted format version.
 */
#pragma once
// The M4R model schema (generated accessors) with its binary layout pinned.
//
// Kernels read parameter structs in place inside the model file, and model
// files come from a compiler outside this project, so the generated layout must
// match the file format byte for byte. Every struct's size, alignment and the
// offset and type of every field that is read are checked here at compile time.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "m4r_generated.h"

namespace ZQM4R {

// The highest host operation code; codes above it pass the verifier but have
// no kernel.
inline constexpr unsigned kMaxOpCode = 49;
// The only format version accepted.
inline constexpr int32_t kSupportedVersion = 306;

// The generated structs keep their fields private; the build makes this class
// their friend so the offsets can be checked against the generated code itself.
struct LayoutCheck {
// Pins one operation: its code in Op, then the size, alignment and copyability of the struct with
// the same name. The name serves both as enumerator and as type, so the two must be spelled alike.
// An alignment of 4 lets a struct start at any multiple of 4 in the file, and it makes every size
// a multiple of 4. The last assertion has no semicolon; the place of use supplies it.
#define ZQ_M4R_OP(code, name, size)                                              \
  static_assert(static_cast<unsigned>(Op::name) == (code), "op code of " #name); \
  static_assert(sizeof(name) == (size), "size of " #name);                       \
  static_assert(alignof(name) == 4, "alignment of " #name);                      \
  static_assert(std::is_trivially_copyable_v<name>, #name)
// Pins one field twice. The offset is taken from the private member, whose name is the accessor's
// name with an underscore added, which is why this must expand inside the befriended class. The
// type is what the const accessor returns; it catches changes the offset cannot see, such as an
// int32_t turned into a float of the same four bytes. Fields that are not listed are held in place
// only by the offsets around them and by the struct size.
#define ZQ_M4R_FIELD(st, field, offset, type)                                          \
  static_assert(offsetof(st, field##_) == (offset), "offset of " #st "." #field);      \
  static_assert(std::is_same_v<decltype(std::declval<const st&>().field()), type>, \
                "type of " #st "." #field)

  // Host operation parameter structs, by op code.
  ZQ_M4R_OP(1, PAD, 60);
  ZQ_M4R_FIELD(PAD, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(PAD, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(PAD, span0, 8, int32_t);
  ZQ_M4R_FIELD(PAD, lead0, 12, int32_t);
  ZQ_M4R_FIELD(PAD, trail0, 16, int32_t);
  ZQ_M4R_FIELD(PAD, span1, 20, int32_t);
  ZQ_M4R_FIELD(PAD, lead1, 24, int32_t);
  ZQ_M4R_FIELD(PAD, trail1, 28, int32_t);
  ZQ_M4R_FIELD(PAD, span2, 32, int32_t);
  ZQ_M4R_FIELD(PAD, lead2, 36, int32_t);
  ZQ_M4R_FIELD(PAD, trail2, 40, int32_t);
  // Stands where a span3 would be expected. The span, lead and trail triples start at 8, 20 and
  // 32, each 12 bytes long, and the fourth group at 44 is chunk_size, lead3 and trail3.
  ZQ_M4R_FIELD(PAD, chunk_size, 44, int32_t);
  ZQ_M4R_FIELD(PAD, lead3, 48, int32_t);
  ZQ_M4R_FIELD(PAD, trail3, 52, int32_t);
  // One byte at 56 ends the fields at 57, and the 4-byte alignment rounds the struct up to 60.
  ZQ_M4R_FIELD(PAD, pad_value, 56, uint8_t);
  ZQ_M4R_OP(2, IM2COL, 68);
  ZQ_M4R_FIELD(IM2COL, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(IM2COL, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(IM2COL, pixel_stride, 8, int32_t);
  ZQ_M4R_FIELD(IM2COL, tap_size, 12, int32_t);
  // Heights come before widths in each pair from here to dilation, while the padding runs top,
  // bottom, left, right. All are int32_t, so a swapped pair would keep the size and be caught by
  // the offsets alone.
  ZQ_M4R_FIELD(IM2COL, input_height, 16, int32_t);
  ZQ_M4R_FIELD(IM2COL, input_width, 20, int32_t);
  ZQ_M4R_FIELD(IM2COL, kernel_height, 24, int32_t);
  ZQ_M4R_FIELD(IM2COL, kernel_width, 28, int32_t);
  ZQ_M4R_FIELD(IM2COL, stride_height, 32, int32_t);
  ZQ_M4R_FIELD(IM2COL, stride_width, 36, int32_t);
  ZQ_M4R_FIELD(IM2COL, dilation_height, 40, int32_t);
  ZQ_M4R_FIELD(IM2COL, dilation_width, 44, int32_t);
  ZQ_M4R_FIELD(IM2COL, pad_top, 48, int32_t);
  ZQ_M4R_FIELD(IM2COL, pad_bottom, 52, int32_t);
  ZQ_M4R_FIELD(IM2COL, pad_left, 56, int32_t);
  ZQ_M4R_FIELD(IM2COL, pad_right, 60, int32_t);
  // As in PAD, a single trailing byte: the fields end at 65 and the struct is rounded up to 68.
  ZQ_M4R_FIELD(IM2COL, pad_value, 64, uint8_t);
  ZQ_M4R_OP(3, STRIDEDCOPY, 24);
  ZQ_M4R_FIELD(STRIDEDCOPY, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDCOPY, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDCOPY, count, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDCOPY, chunk_size, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDCOPY, input_stride, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDCOPY, output_stride, 20, int32_t);
  ZQ_M4R_OP(4, MEMSET, 12);
  // There is no input field, so the output offset comes first, at 0 and not at 4 as in the copying
  // operations before it.
  ZQ_M4R_FIELD(MEMSET, output_offset, 0, int32_t);
  ZQ_M4R_FIELD(MEMSET, size, 4, int32_t);
  // A full int32_t, unlike the one-byte pad_value of PAD and IM2COL; a kernel reading this field
  // gets four bytes.
  ZQ_M4R_FIELD(MEMSET, value, 8, int32_t);
  ZQ_M4R_OP(5, ACTINIT, 12);
  // The first field is named for the constants and not for an input, but it takes the same place
  // and width as the input_offset of other operations.
  ZQ_M4R_FIELD(ACTINIT, constants_offset, 0, int32_t);
  ZQ_M4R_FIELD(ACTINIT, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(ACTINIT, size, 8, int32_t);
  ZQ_M4R_OP(6, MATMULF32, 28);
  ZQ_M4R_FIELD(MATMULF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MATMULF32, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(MATMULF32, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(MATMULF32, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(MATMULF32, rows, 16, int32_t);
  ZQ_M4R_FIELD(MATMULF32, depth, 20, int32_t);
  ZQ_M4R_FIELD(MATMULF32, columns, 24, int32_t);
  ZQ_M4R_OP(7, MATMULQ8, 40);
  ZQ_M4R_FIELD(MATMULQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, rows, 16, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, depth, 20, int32_t);
  ZQ_M4R_FIELD(MATMULQ8, columns, 24, int32_t);
  // Three int16_t values fill bytes 28 to 33. A float must start at a multiple of 4, so scale
  // cannot follow at 34 and sits at 36, which brings the struct to 40.
  ZQ_M4R_FIELD(MATMULQ8, input_zero_point, 28, int16_t);
  ZQ_M4R_FIELD(MATMULQ8, weights_zero_point, 30, int16_t);
  ZQ_M4R_FIELD(MATMULQ8, output_zero_point, 32, int16_t);
  ZQ_M4R_FIELD(MATMULQ8, scale, 36, float);
  ZQ_M4R_OP(8, MATMULPERAXISQ8, 44);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, output_offset, 12, int32_t);
  // Two more offsets are placed before the dimensions here, so rows moves from 16 in MATMULQ8 to
  // 24. Code written for one struct cannot read the other, though the first four fields agree.
  ZQ_M4R_FIELD(MATMULPERAXISQ8, channel_scales_offset, 16, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, weights_zero_points_offset, 20, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, rows, 24, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, depth, 28, int32_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, columns, 32, int32_t);
  // With no weights zero point of its own, this struct has just two int16_t values. They fill
  // bytes 36 to 39 exactly, so scale follows at 40 without a gap.
  ZQ_M4R_FIELD(MATMULPERAXISQ8, input_zero_point, 36, int16_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, output_zero_point, 38, int16_t);
  ZQ_M4R_FIELD(MATMULPERAXISQ8, scale, 40, float);
  ZQ_M4R_OP(9, MATMULTFLCOMPATQ8, 48);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, output_offset, 12, int32_t);
  // Three offsets, for multipliers, left shifts and right shifts, stand in for the float scale of
  // MATMULQ8. They push rows on to 28.
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, multipliers_offset, 16, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, left_shifts_offset, 20, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, right_shifts_offset, 24, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, rows, 28, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, depth, 32, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, columns, 36, int32_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, input_zero_point, 40, int16_t);
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, weights_zero_point, 42, int16_t);
  // The last field ends at 46; alignment rounds the struct up to 48.
  ZQ_M4R_FIELD(MATMULTFLCOMPATQ8, output_zero_point, 44, int16_t);
  ZQ_M4R_OP(10, CONVDEPTHWISE2DF32, 44);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, positions, 16, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, position_stride, 20, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, taps, 24, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, channels, 28, int32_t);
  // Starts at 40 although channels ends at 32. Bytes 32 to 39 have no assertion of their own, but
  // this offset and the size of 44 keep their extent fixed.
  ZQ_M4R_FIELD(CONVDEPTHWISE2DF32, depth_multiplier, 40, int32_t);
  ZQ_M4R_OP(11, CONVDEPTHWISE2DQ8, 56);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, positions, 16, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, position_stride, 20, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, taps, 24, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, channels, 28, int32_t);
  // Bytes 32 to 39 are passed over here as in CONVDEPTHWISE2DF32, so the zero points begin at 40.
  // They end at 46, and the float scale has to wait for 48.
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, input_zero_point, 40, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, weights_zero_point, 42, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, output_zero_point, 44, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, scale, 48, float);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DQ8, depth_multiplier, 52, int32_t);
  ZQ_M4R_OP(12, CONVDEPTHWISE2DPERAXISQ8, 52);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, output_offset, 12, int32_t);
  // The per-axis form has no passed-over bytes: two offsets at 16 and 20 move positions to 24,
  // channels ends at 40 and the zero points begin right there.
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, channel_scales_offset, 16, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, weights_zero_points_offset, 20, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, positions, 24, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, position_stride, 28, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, taps, 32, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, channels, 36, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, input_zero_point, 40, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, output_zero_point, 42, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, scale, 44, float);
  // Comes after scale, at the very end, as in CONVDEPTHWISE2DQ8; only the offset differs, 48 here
  // against 52 there.
  ZQ_M4R_FIELD(CONVDEPTHWISE2DPERAXISQ8, depth_multiplier, 48, int32_t);
  ZQ_M4R_OP(13, CONVDEPTHWISE2DTFLCOMPATQ8, 56);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, multipliers_offset, 16, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, left_shifts_offset, 20, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, right_shifts_offset, 24, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, positions, 28, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, position_stride, 32, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, taps, 36, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, channels, 40, int32_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, input_zero_point, 44, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, weights_zero_point, 46, int16_t);
  // Ends at 50, so the int32_t after it is placed at 52, the next multiple of 4.
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, output_zero_point, 48, int16_t);
  ZQ_M4R_FIELD(CONVDEPTHWISE2DTFLCOMPATQ8, depth_multiplier, 52, int32_t);
  ZQ_M4R_OP(14, CONVTRANSPOSEF32, 68);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, output_offset, 12, int32_t);
  // Seventeen int32_t fields in a row from offset 0 give 17 * 4 = 68 bytes, with no gap anywhere.
  // A field added or dropped in the middle would shift all later ones by 4 and fail each of their
  // assertions.
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, batch, 16, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, input_height, 20, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, input_width, 24, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, input_channels, 28, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, kernel_height, 32, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, kernel_width, 36, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, output_height, 40, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, output_width, 44, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, output_channels, 48, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, stride_height, 52, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, stride_width, 56, int32_t);
  // Signed, as the type check demands: an accessor returning uint32_t would have the same offset
  // and size but would turn -1 into 4294967295.
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, row_origin, 60, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEF32, column_origin, 64, int32_t);
  ZQ_M4R_OP(15, SUMPOOLF32, 24);
  // These six fields lie exactly as in MAXPOOLF32, so the bytes alone do not tell the two apart;
  // the operation code does.
  ZQ_M4R_FIELD(SUMPOOLF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMPOOLF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMPOOLF32, positions, 8, int32_t);
  ZQ_M4R_FIELD(SUMPOOLF32, position_stride, 12, int32_t);
  ZQ_M4R_FIELD(SUMPOOLF32, taps, 16, int32_t);
  ZQ_M4R_FIELD(SUMPOOLF32, channels, 20, int32_t);
  ZQ_M4R_OP(16, SUMPOOLQ8, 28);
  ZQ_M4R_FIELD(SUMPOOLQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMPOOLQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMPOOLQ8, positions, 8, int32_t);
  ZQ_M4R_FIELD(SUMPOOLQ8, position_stride, 12, int32_t);
  ZQ_M4R_FIELD(SUMPOOLQ8, taps, 16, int32_t);
  ZQ_M4R_FIELD(SUMPOOLQ8, channels, 20, int32_t);
  // Added behind the six fields of SUMPOOLF32. It takes bytes 24 and 25, and rounding gives 28.
  ZQ_M4R_FIELD(SUMPOOLQ8, input_zero_point, 24, int16_t);
  ZQ_M4R_OP(17, MAXPOOLF32, 24);
  ZQ_M4R_FIELD(MAXPOOLF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MAXPOOLF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(MAXPOOLF32, positions, 8, int32_t);
  ZQ_M4R_FIELD(MAXPOOLF32, position_stride, 12, int32_t);
  ZQ_M4R_FIELD(MAXPOOLF32, taps, 16, int32_t);
  ZQ_M4R_FIELD(MAXPOOLF32, channels, 20, int32_t);
  ZQ_M4R_OP(18, MAXPOOLQ8, 32);
  ZQ_M4R_FIELD(MAXPOOLQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MAXPOOLQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(MAXPOOLQ8, positions, 8, int32_t);
  ZQ_M4R_FIELD(MAXPOOLQ8, position_stride, 12, int32_t);
  ZQ_M4R_FIELD(MAXPOOLQ8, taps, 16, int32_t);
  // The last field checked ends at 24 while the struct is 32 bytes long. The remaining 8 bytes are
  // covered by the size assertion only.
  ZQ_M4R_FIELD(MAXPOOLQ8, channels, 20, int32_t);
  ZQ_M4R_OP(19, RESIZEBILINEARF32, 52);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, output_offset, 4, int32_t);
  // Bytes 8 to 11 are passed over: the two offsets end at 8, yet the height starts at 12. Reading
  // the dimensions straight after the offsets would be wrong by one field.
  ZQ_M4R_FIELD(RESIZEBILINEARF32, input_height, 12, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, input_width, 16, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, input_channels, 20, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, batch, 24, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, output_height, 28, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, output_width, 32, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, output_channels, 36, int32_t);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, scale_height, 40, float);
  ZQ_M4R_FIELD(RESIZEBILINEARF32, scale_width, 44, float);
  // A single byte at 48, after the two floats; the struct is rounded up from 49 to 52.
  ZQ_M4R_FIELD(RESIZEBILINEARF32, plain_mapping, 48, uint8_t);
  ZQ_M4R_OP(20, SUMF32, 16);
  // Two inputs, an output and a count, 16 bytes in all. SUMQ32, MULTF32 and DIVF32 use the same
  // layout, so a wrong operation code would still find plausible fields.
  ZQ_M4R_FIELD(SUMF32, input_a_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMF32, input_b_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMF32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(SUMF32, count, 12, int32_t);
  ZQ_M4R_OP(21, STRIDEDSUMVF32, 36);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, vector_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, outer_extent, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, inner_count, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, input_outer_stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, vector_inner_stride, 24, int32_t);
  // The slot at 28 holds a start here and an outer stride in STRIDEDMULTVF32. Both structs are 36
  // bytes and all other offsets agree, so only the field name shows the difference.
  ZQ_M4R_FIELD(STRIDEDSUMVF32, vector_start, 28, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVF32, output_outer_stride, 32, int32_t);
  ZQ_M4R_OP(22, SUMQ32, 16);
  ZQ_M4R_FIELD(SUMQ32, input_a_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMQ32, input_b_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMQ32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(SUMQ32, count, 12, int32_t);
  ZQ_M4R_OP(23, SUMQ8, 36);
  ZQ_M4R_FIELD(SUMQ8, input_a_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMQ8, input_b_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMQ8, output_offset, 8, int32_t);
  // The int16_t zero points take bytes 12 to 17, and the multipliers resume at 20.
  ZQ_M4R_FIELD(SUMQ8, input_a_zero_point, 12, int16_t);
  ZQ_M4R_FIELD(SUMQ8, input_b_zero_point, 14, int16_t);
  ZQ_M4R_FIELD(SUMQ8, output_zero_point, 16, int16_t);
  ZQ_M4R_FIELD(SUMQ8, input_a_multiplier, 20, int32_t);
  ZQ_M4R_FIELD(SUMQ8, input_b_multiplier, 24, int32_t);
  // A float directly after two int32_t multipliers, all four bytes wide. The type assertion is
  // what would notice one of them changing kind.
  ZQ_M4R_FIELD(SUMQ8, scale, 28, float);
  ZQ_M4R_FIELD(SUMQ8, count, 32, int32_t);
  ZQ_M4R_OP(24, SUMKQ8, 16);
  ZQ_M4R_FIELD(SUMKQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(SUMKQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(SUMKQ8, count, 8, int32_t);
  // One byte at 12, where the operations with two inputs keep their int32_t count; here the count
  // has moved forward to 8.
  ZQ_M4R_FIELD(SUMKQ8, addend, 12, uint8_t);
  ZQ_M4R_OP(25, MULTF32, 16);
  ZQ_M4R_FIELD(MULTF32, input_a_offset, 0, int32_t);
  ZQ_M4R_FIELD(MULTF32, input_b_offset, 4, int32_t);
  ZQ_M4R_FIELD(MULTF32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(MULTF32, count, 12, int32_t);
  ZQ_M4R_OP(26, MULTKF32, 16);
  ZQ_M4R_FIELD(MULTKF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(MULTKF32, output_offset, 4, int32_t);
  // The float comes before the count here, at 8, while LEAKYRELUF32 has its count at 8 and its
  // float at 12. Both structs are 16 bytes, so the size would not reveal a mix-up.
  ZQ_M4R_FIELD(MULTKF32, factor, 8, float);
  ZQ_M4R_FIELD(MULTKF32, count, 12, int32_t);
  ZQ_M4R_OP(27, STRIDEDMULTKF32, 28);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, factor, 8, float);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, outer_extent, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, inner_count, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, input_outer_stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTKF32, output_outer_stride, 24, int32_t);
  ZQ_M4R_OP(28, STRIDEDMULTVF32, 36);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, vector_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, outer_extent, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, inner_count, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, input_outer_stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, vector_inner_stride, 24, int32_t);
  // A second stride for the vector, so it has one for the inner and one for the outer direction.
  // STRIDEDSUMVF32 has a single vector stride and a start in this place.
  ZQ_M4R_FIELD(STRIDEDMULTVF32, vector_outer_stride, 28, int32_t);
  ZQ_M4R_FIELD(STRIDEDMULTVF32, output_outer_stride, 32, int32_t);
  ZQ_M4R_OP(29, DIVF32, 16);
  ZQ_M4R_FIELD(DIVF32, input_a_offset, 0, int32_t);
  ZQ_M4R_FIELD(DIVF32, input_b_offset, 4, int32_t);
  ZQ_M4R_FIELD(DIVF32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(DIVF32, count, 12, int32_t);
  ZQ_M4R_OP(30, LEAKYRELUF32, 16);
  ZQ_M4R_FIELD(LEAKYRELUF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(LEAKYRELUF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(LEAKYRELUF32, count, 8, int32_t);
  ZQ_M4R_FIELD(LEAKYRELUF32, alpha, 12, float);
  ZQ_M4R_OP(31, PRELUF32, 20);
  ZQ_M4R_FIELD(PRELUF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(PRELUF32, alphas_offset, 4, int32_t);
  ZQ_M4R_FIELD(PRELUF32, output_offset, 8, int32_t);
  // The channel number precedes the count, which moves count to 16; in the other activation
  // structs around this one it is at 8.
  ZQ_M4R_FIELD(PRELUF32, channels, 12, int32_t);
  ZQ_M4R_FIELD(PRELUF32, count, 16, int32_t);
  ZQ_M4R_OP(32, RELUF32, 12);
  ZQ_M4R_FIELD(RELUF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(RELUF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(RELUF32, count, 8, int32_t);
  ZQ_M4R_OP(33, RELUCLIPPEDF32, 20);
  ZQ_M4R_FIELD(RELUCLIPPEDF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(RELUCLIPPEDF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(RELUCLIPPEDF32, count, 8, int32_t);
  ZQ_M4R_FIELD(RELUCLIPPEDF32, lower_bound, 12, float);
  ZQ_M4R_FIELD(RELUCLIPPEDF32, upper_bound, 16, float);
  ZQ_M4R_OP(34, SIGMOIDF32, 12);
  // RELUF32 and SOFTMAXF32 have these same three fields at the same offsets.
  ZQ_M4R_FIELD(SIGMOIDF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(SIGMOIDF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(SIGMOIDF32, count, 8, int32_t);
  ZQ_M4R_OP(35, SOFTMAXF32, 12);
  ZQ_M4R_FIELD(SOFTMAXF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(SOFTMAXF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(SOFTMAXF32, count, 8, int32_t);
  ZQ_M4R_OP(36, BATCHNORMF32, 24);
  ZQ_M4R_FIELD(BATCHNORMF32, input_offset, 0, int32_t);
  // Scales are listed before the bias, at the offset where the matrix products keep their weights.
  ZQ_M4R_FIELD(BATCHNORMF32, scales_offset, 4, int32_t);
  ZQ_M4R_FIELD(BATCHNORMF32, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(BATCHNORMF32, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(BATCHNORMF32, rows, 16, int32_t);
  ZQ_M4R_FIELD(BATCHNORMF32, channels, 20, int32_t);
  ZQ_M4R_OP(37, QUANTIZEF32, 20);
  ZQ_M4R_FIELD(QUANTIZEF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(QUANTIZEF32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(QUANTIZEF32, count, 8, int32_t);
  // Bytes 12 and 13; the float scale follows at 16, as 14 is not a multiple of 4. QUANTIZEQ32,
  // DEQUANTIZEQ8 and DEQUANTIZEQ32 are laid out alike.
  ZQ_M4R_FIELD(QUANTIZEF32, zero_point, 12, int16_t);
  ZQ_M4R_FIELD(QUANTIZEF32, scale, 16, float);
  ZQ_M4R_OP(38, QUANTIZEQ32, 20);
  ZQ_M4R_FIELD(QUANTIZEQ32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(QUANTIZEQ32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(QUANTIZEQ32, count, 8, int32_t);
  ZQ_M4R_FIELD(QUANTIZEQ32, zero_point, 12, int16_t);
  ZQ_M4R_FIELD(QUANTIZEQ32, scale, 16, float);
  ZQ_M4R_OP(39, STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, 52);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, input_offset, 0, int32_t);
  // The divisors take the offset that STRIDEDMULTVF32 gives to its vector, and the first nine
  // fields of both structs line up, including the inner and outer strides at 24 and 28.
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, divisors_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, outer_extent, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, inner_count, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, input_outer_stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, divisor_inner_stride, 24, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, divisor_outer_stride, 28, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, output_outer_stride, 32, int32_t);
  // Ends at 38, so the multiplier starts at 40. The three int32_t values from there end the struct
  // at 52.
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, output_zero_point, 36, int16_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, multiplier, 40, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, left_shift, 44, int32_t);
  ZQ_M4R_FIELD(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, right_shift, 48, int32_t);
  ZQ_M4R_OP(40, DEQUANTIZEQ8, 20);
  ZQ_M4R_FIELD(DEQUANTIZEQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ8, count, 8, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ8, zero_point, 12, int16_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ8, scale, 16, float);
  ZQ_M4R_OP(41, DEQUANTIZEQ32, 20);
  ZQ_M4R_FIELD(DEQUANTIZEQ32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ32, count, 8, int32_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ32, zero_point, 12, int16_t);
  ZQ_M4R_FIELD(DEQUANTIZEQ32, scale, 16, float);
  ZQ_M4R_OP(42, ARGMAXU8I64, 16);
  ZQ_M4R_FIELD(ARGMAXU8I64, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(ARGMAXU8I64, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(ARGMAXU8I64, rows, 8, int32_t);
  // The struct gives a number of rows and the length of each, both as int32_t, in place of a
  // single count.
  ZQ_M4R_FIELD(ARGMAXU8I64, row_length, 12, int32_t);
  ZQ_M4R_OP(43, CLAMPQ8, 16);
  ZQ_M4R_FIELD(CLAMPQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CLAMPQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(CLAMPQ8, count, 8, int32_t);
  // Both bounds are unsigned bytes at 12 and 13, and the type check keeps them so: read as int8_t,
  // a bound of 200 would become -56. Bytes 14 and 15 only round the struct up to 16.
  ZQ_M4R_FIELD(CLAMPQ8, lower_bound, 12, uint8_t);
  ZQ_M4R_FIELD(CLAMPQ8, upper_bound, 13, uint8_t);
  ZQ_M4R_OP(44, STRIDEDSUMVQ8, 56);
  // The first nine fields, up to output_outer_stride at 32, match STRIDEDSUMVF32 one for one; the
  // zero points, multipliers and scale are appended behind them.
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, vector_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, output_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, outer_extent, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, inner_count, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, input_outer_stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, vector_inner_stride, 24, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, vector_start, 28, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, output_outer_stride, 32, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, input_zero_point, 36, int16_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, vector_zero_point, 38, int16_t);
  // Ends at 42, and the multipliers go on at 44.
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, output_zero_point, 40, int16_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, input_multiplier, 44, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, vector_multiplier, 48, int32_t);
  ZQ_M4R_FIELD(STRIDEDSUMVQ8, scale, 52, float);
  ZQ_M4R_OP(45, CONVTRANSPOSEQ8Q32, 72);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, weights_offset, 4, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, bias_offset, 8, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, output_offset, 12, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, batch, 16, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, input_height, 20, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, input_width, 24, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, input_channels, 28, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, kernel_height, 32, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, kernel_width, 36, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, output_height, 40, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, output_width, 44, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, output_channels, 48, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, stride_height, 52, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, stride_width, 56, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, row_origin, 60, int32_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, column_origin, 64, int32_t);
  // The 68 bytes before this are those of CONVTRANSPOSEF32, field for field. The two int16_t
  // values fill bytes 68 to 71 and end the struct at 72 exactly. There is no output zero point.
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, input_zero_point, 68, int16_t);
  ZQ_M4R_FIELD(CONVTRANSPOSEQ8Q32, weights_zero_point, 70, int16_t);
  ZQ_M4R_OP(46, STRIDEDQUANTIZEF32, 28);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, output_offset, 4, int32_t);
  // Zero points come before scales, at 8 and 12. MATMULPERAXISQ8 lists its scales first, so the
  // order cannot be carried over from there. STRIDEDQUANTIZEQ32, STRIDEDDEQUANTIZEQ8 and
  // STRIDEDDEQUANTIZEQ32 share this layout of seven int32_t fields.
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, zero_points_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, scales_offset, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, channels, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEF32, elements_per_channel, 24, int32_t);
  ZQ_M4R_OP(47, STRIDEDQUANTIZEQ32, 28);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, zero_points_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, scales_offset, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, channels, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDQUANTIZEQ32, elements_per_channel, 24, int32_t);
  ZQ_M4R_OP(48, STRIDEDDEQUANTIZEQ8, 28);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, zero_points_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, scales_offset, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, channels, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ8, elements_per_channel, 24, int32_t);
  ZQ_M4R_OP(49, STRIDEDDEQUANTIZEQ32, 28);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, input_offset, 0, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, output_offset, 4, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, zero_points_offset, 8, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, scales_offset, 12, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, channels, 16, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, stride, 20, int32_t);
  ZQ_M4R_FIELD(STRIDEDDEQUANTIZEQ32, elements_per_channel, 24, int32_t);

  // Ties the limit to the last operation checked above. Raising kMaxOpCode to 50 on its own stops
  // the build here, so a new last operation needs its own block and a change to this line too.
  static_assert(static_cast<unsigned>(Op::STRIDEDDEQUANTIZEQ32) == kMaxOpCode);

  // Batches and device transfer tasks: 24 bytes, 8-byte aligned.
  static_assert(sizeof(Batch) == 24 && alignof(Batch) == 8);
  // Uses byte 0 only. The 64-bit start needs a multiple of 8 and is therefore at 8, not 1, and the
  // struct reaches 24. As 24 is a multiple of 8, batches laid end to end stay aligned.
  ZQ_M4R_FIELD(Batch, type, 0, BatchType);
  ZQ_M4R_FIELD(Batch, start, 8, uint64_t);
  ZQ_M4R_FIELD(Batch, count, 16, uint64_t);
  // The offset of start would be 8 even if the enum were four bytes wide, so its width needs this
  // check of its own.
  static_assert(sizeof(BatchType) == 1);
  // These numbers are stored in model files. Reordering the enumerators would give existing files
  // another meaning without changing any size.
  static_assert(static_cast<int>(BatchType::NONE) == 0 && static_cast<int>(BatchType::SW) == 1 &&
                static_cast<int>(BatchType::XDMA) == 2 && static_cast<int>(BatchType::TAVICMD) == 3 &&
                static_cast<int>(BatchType::TAVICMDTRIG) == 4);

  static_assert(sizeof(ConstantWrite) == 24 && alignof(ConstantWrite) == 8);
  // The two 32-bit fields fill the first 8 bytes together, so the 64-bit ones follow at 8 and 16
  // and the struct has no gap.
  ZQ_M4R_FIELD(ConstantWrite, const_offset, 0, uint32_t);
  ZQ_M4R_FIELD(ConstantWrite, device_address, 4, uint32_t);
  ZQ_M4R_FIELD(ConstantWrite, size, 8, uint64_t);
  ZQ_M4R_FIELD(ConstantWrite, cache_key, 16, uint64_t);

  static_assert(sizeof(VariableTransfer) == 24 && alignof(VariableTransfer) == 8);
  ZQ_M4R_FIELD(VariableTransfer, activation_offset, 0, uint32_t);
  ZQ_M4R_FIELD(VariableTransfer, device_address, 4, uint32_t);
  ZQ_M4R_FIELD(VariableTransfer, size, 8, uint64_t);
  // A byte where ConstantWrite has its 64-bit cache_key. The other three fields have the same
  // offsets and types in both, and both are 24 bytes, so the task type must be looked at before
  // byte 16 is read.
  ZQ_M4R_FIELD(VariableTransfer, direction, 16, uint8_t);
  // The values that tell the two task structs apart; as their sizes are equal, a swapped pair
  // would not be noticed from the data.
  static_assert(static_cast<int>(Task::NONE) == 0 && static_cast<int>(Task::ConstantWrite) == 1 &&
                static_cast<int>(Task::VariableTransfer) == 2);

#undef ZQ_M4R_OP
#undef ZQ_M4R_FIELD
};

// Table fields by vtable entry (4 + 2 * field id).
static_assert(Kalvex::VT_CONSTANTS == 4 && Kalvex::VT_VERSION == 6 && Kalvex::VT_DEBUG_INFO == 8 &&
              Kalvex::VT_LAYOUT == 10 && Kalvex::VT_OPS_TYPE == 12 && Kalvex::VT_OPS == 14 &&
              Kalvex::VT_TASKS_TYPE == 18 && Kalvex::VT_TASKS == 20 && Kalvex::VT_BATCHES == 26 &&
              Kalvex::VT_RESERVED13 == 30);
// By the rule above, entry 6 is field 1, so the activation size is the second field of its table;
// field 0 has no check. Inputs and outputs are fields 2 and 3.
static_assert(Layout::VT_ACTIVATION_SIZE == 6 && Layout::VT_INPUTS == 8 && Layout::VT_OUTPUTS == 10);
// Fields 0 to 7 without a gap: id at 4, then steps of 2 up to 4 + 2 * 7 = 18.
static_assert(TensorParams::VT_ID == 4 && TensorParams::VT_NAME == 6 && TensorParams::VT_OFFSET == 8 &&
              TensorParams::VT_SIZE == 10 && TensorParams::VT_QUANT == 12 && TensorParams::VT_TYPE == 14 &&
              TensorParams::VT_SHAPE == 16 && TensorParams::VT_RESERVED7 == 18);
// Fields 0, 1 and 2. A field inserted before one of them would take over its entry, and old files
// would be read through the wrong one.
static_assert(QuantParams::VT_SCALES == 4 && QuantParams::VT_ZERO_POINTS == 6 && QuantParams::VT_AXIS == 8);
// Fields 1, 2 and 6. A FlatBuffers union uses two neighbouring entries, the type at 6 and the
// value at 8, so these two have to move together.
static_assert(DebugInfo::VT_RESERVED_OPS_TYPE == 6 && DebugInfo::VT_RESERVED_OPS == 8 &&
              DebugInfo::VT_OP_INFO == 16);
// Entry 6 is field 1, so the name is not the first field of this table, while in TensorParams it
// has the same entry after the id.
static_assert(OpDebugInfo::VT_NAME == 6);

}  // namespace ZQM4R
