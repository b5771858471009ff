/*
 * Builds, searches and releases lists of tagged records that choose a session's devices by bus
 * address, by device and vendor id, or by text. A session refers to its list without owning it, so
 * releasing the list stays with the caller.
 */
#pragma once
// Parameter records that select the devices of a session, and their parsers.

#include <cstdint>

#include "cda/cda_list.h"

enum param_type : int32_t {
  PARAM_NONE = 0,
  PARAM_BDF = 1,
  PARAM_BDF_STRING = 2,
  PARAM_DIDVID = 3,
  PARAM_DIDVID_STRING = 4,
  PARAM_POSITIONAL_STRING = 5,
  PARAM_COMMON_STRING = 6,
  PARAM_COMMON_INT = 7,
  PARAM_SESSION_STRING = 8,
  PARAM_UNKNOWN = 9,
};

// Ten entries, one for each param_type from 0 to 9; a new type needs a new entry here too.
extern const char* const param_type_string[10];

constexpr uint16_t PARAM_ANY16 = 0xFFFF;
constexpr uint8_t PARAM_ANY8 = 0xFF;
constexpr uint32_t PARAM_ANY32 = 0xFFFFFFFF;

// type tells which union member is live. Pointers align the union to offset 8, and its largest
// member, 17 bytes, pads to 24, giving 32 in total.
struct param {
  int32_t type;
  union {
    struct {
      uint16_t domain;
      uint8_t bus;
      uint8_t dev;
      uint8_t func;
    } bdf;
    char bdf_str[13];
    struct {
      uint16_t did;
      uint16_t vid;
      uint32_t cls;
    } didvid;
    char didvid_str[17];
    struct {
      int32_t pos;
      char* text;  // the caller's argument, not owned
    } positional;
    char* text;  // types 6 and 8: an owned copy
    int32_t value;
  };
};
static_assert(sizeof(param) == 32);

param* get_param_by_type(void* params, int type);
param* pop_param_by_type(void* params, int type);
param* pop_last_param_by_type(void* params, int type);
int release_params(void* params);
// The variadic arguments are not type-checked, and 8- and 16-bit ones arrive promoted to int.
int add_param(slist* list, int type, ...);
bool req_list_devices(void* params);
int parse_bdf(const char* text, slist* list);
int parse_didvid(const char* text, slist* list);
int parse_range_addr_with_bitfield(char* text, uint64_t* addr, uint64_t* end, uint8_t* bit_last,
                                   uint8_t* bit_first);

using parse_params_cb = int (*)(const void* ctx, int opt, char* arg, int index, int optopt,
                                void* params);
int parse_params(const void* ctx, const char* app_name, const char* app_options,
                 const char* app_usage, parse_params_cb cb, int argc, char** argv, void** params);
