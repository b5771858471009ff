/*
 * Turns command line text into a list of typed param records and gives callers ways to look up,
 * take out and release them. parse_params drives getopt, hands device filters to parse_bdf and
 * parse_didvid, simple values to add_param and the remaining options to the application's
 * callback, which gets the same list. A filter whose numbers can be read in more than one way is
 * stored as text instead of being decided here. Records belong to the list until they are popped,
 * and release_params frees whatever is left together with the list.
 */
#include "cda/cda_params.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cda/cda_log.h"
#include "cda/cda_result.h"

// Indexed by the parameter type, so the order must follow the PARAM_ constants. The last text also
// serves for types out of range.
const char* const param_type_string[10] = {
    "None",           "BDF",           "BDF String",  "DID/VID",        "DID/VID String",
    "Positional String", "Common String", "Common Int", "Session String", "Unknown"};

namespace {

// In getopt notation a colon marks an option that takes an operand, so v, h, L and m stand alone.
const char common_args_string[] = "l:f:t:p:vhH:s:d:S:Ln:m";

const char* type_name(int type) {
  return type >= 0 && type < PARAM_UNKNOWN ? param_type_string[type]
                                           : param_type_string[PARAM_UNKNOWN];
}

slist* params_list(void* params) {
  if (!params) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong parameters pointer");
    return nullptr;
  }
  return static_cast<slist*>(params);
}

param* new_param(int type) {
  // Zeroed memory leaves the text pointer null until a parser fills it in.
  auto* p = static_cast<param*>(calloc(1, sizeof(param)));
  if (!p) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for parameter structure");
    return nullptr;
  }
  p->type = type;
  return p;
}

void free_param(param* p) {
  if (!p) return;
  // Only these two types own their text, which add_param duplicated. A positional text belongs to
  // argv and the filter texts lie inside the record, so freeing by type is what keeps foreign
  // memory out of free().
  if (p->type == PARAM_COMMON_STRING || p->type == PARAM_SESSION_STRING) free(p->text);
  free(p);
}

// Appends p, or releases it when there is no list to hold it.
int append_param(slist* list, param* p) {
  // Without a list the parsers still check their input fully and report success, which makes a
  // null list usable for pure validation.
  if (!list) {
    free_param(p);
    return CDA_SUCCESS;
  }
  push_data(list, p);
  return CDA_SUCCESS;
}

// Pops through the list once, appending what does not match; with `last`, the
// whole round is made and the last match kept.
param* pop_matching(void* params, int type, bool last) {
  slist* list = params_list(params);
  if (!list) return nullptr;
  // The count is taken before the loop because records that do not match go back into the list;
  // waiting for an empty list would never end.
  const uint32_t count = list->count;
  param* found = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    auto* p = static_cast<param*>(pop_data(list));
    if (!p) break;
    CDA_LOG(3, "Pop check param: %p, type %s. %u/%u", static_cast<void*>(p), type_name(p->type),
            i + 1, count);
    if (p->type == type) {
      if (!last) {
        found = p;
        // Stopping here leaves the list rotated. With A B C D and a match on C, the records A and
        // B were already appended, so D A B remains.
        break;
      }
      // An earlier match goes back when a later one turns up. For records X1 Y X2 and type X, X1
      // is held, Y is appended, then X1 is appended and X2 held, which leaves Y X1.
      if (found) push_data(list, found);
      found = p;
      continue;
    }
    push_data(list, p);
  }
  if (found)
    CDA_LOG(3, "Pop parameter with type %s", type_name(type));
  else
    CDA_LOG(3, "No parameter with type %s", type_name(type));
  // The record is no longer in the list, so the caller now has to free it, including the text of
  // the string types.
  return found;
}

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_decimal or is_hex_letter has accepted; 'b' gives 98 - 97 + 10 = 11.
unsigned digit_value(char c) {
  if (is_decimal(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(tolower(c) - 'a' + 10);
}

// One numeric field of a filter text: decimal, or hexadecimal after "0x".
struct Field {
  uint64_t value = 0;
  // Tells a written 0 from a field left empty, since value is 0 in both cases.
  bool digits = false;
  bool hex = false;
  int count = 0;  // characters of the field so far
  void reset() { *this = Field{}; }
  // False for an 'x' that does not follow a single leading '0'.
  bool take_x() {
    if (count != 1 || hex || value != 0) return false;
    hex = true;
    // The zero in front of the 'x' was only a prefix, so "0x" with nothing after it counts as a
    // field without a number.
    digits = false;
    ++count;
    return true;
  }
  void take_digit(char c) {
    // The caller compares value with a small limit after each digit, so the multiplication cannot
    // overflow.
    value = value * (hex ? 16 : 10) + digit_value(c);
    digits = true;
    ++count;
  }
};

// The field that the next digits belong to. Undecided follows the first colon while the number
// before it may be a bus or a domain: in "3:2.1" the 3 turns out to be a bus, in "3:2:1" a domain.
enum class BdfPos { Start, Undecided, Bus, Dev, Func };

}  // namespace

param* get_param_by_type(void* params, int type) {
  slist* list = params_list(params);
  if (!list) return nullptr;
  param* found = nullptr;
  for (auto* p = static_cast<param*>(iterate(list)); p; p = static_cast<param*>(next(list))) {
    // The first match wins, but the walk goes on to the end so that the list's walker is released.
    // The record stays in the list and must not be freed by the caller.
    if (!found && p->type == type) found = p;
  }
  if (found)
    CDA_LOG(3, "Return parameter with type %s", type_name(type));
  else
    CDA_LOG(3, "No parameter with type %s", type_name(type));
  return found;
}

param* pop_param_by_type(void* params, int type) { return pop_matching(params, type, false); }

param* pop_last_param_by_type(void* params, int type) { return pop_matching(params, type, true); }

int release_params(void* params) {
  slist* list = params_list(params);
  if (!list) return CDA_ERR_INVALID_ARG;
  int released = 0;
  while (auto* p = static_cast<param*>(pop_data(list))) {
    CDA_LOG(3, "Release parameter with type %s", type_name(p->type));
    free_param(p);
    ++released;
  }
  CDA_LOG(3, "Release %d parameters", released);
  free_list(list);
  return CDA_SUCCESS;
}

// The variable argument must be an int for PARAM_COMMON_INT and a const char* for the two string
// types. Text is duplicated, so the caller keeps its own, and a null text is stored as an empty
// string.
int add_param(slist* list, int type, ...) {
  if (type != PARAM_COMMON_STRING && type != PARAM_COMMON_INT && type != PARAM_SESSION_STRING) {
    CDA_LOG(1, "Unknown parameter type %d", type);
    return CDA_ERR_NOT_SUPPORTED;
  }
  va_list args;
  va_start(args, type);
  param* p = new_param(type);
  if (!p) {
    va_end(args);
    return CDA_ERR_NO_MEMORY;
  }
  if (type == PARAM_COMMON_INT) {
    p->value = va_arg(args, int);
    CDA_LOG(3, "Parse common int parameter. Value = %d", p->value);
  } else {
    const char* text = va_arg(args, const char*);
    p->text = strdup(text ? text : "");
    if (!p->text) {
      free(p);
      va_end(args);
      return CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for parameter structure");
    }
    if (type == PARAM_COMMON_STRING)
      CDA_LOG(3, "Parse common string parameter. Value = %s", p->text);
    else
      CDA_LOG(3, "Parse session string parameter. Value = %s", p->text);
  }
  va_end(args);
  return append_param(list, p);
}

bool req_list_devices(void* params) {
  // Looks at the first common string only, and accepts the word in any letter case and anywhere in
  // the text. Option -L of parse_params adds exactly this word.
  param* p = get_param_by_type(params, PARAM_COMMON_STRING);
  if (!p) return false;
  CDA_LOG(3, "There is common string parameter");
  return p->text && strcasestr(p->text, "ListDevices") != nullptr;
}

// Reads [[domain:]bus:]dev.func one character at a time, with parts optional. Numbers are decimal
// unless they start with 0x. For "0:0x3b:0.1" the 0 waits as candidate, 0x3b is 59 and too large
// for a device, so the 0 becomes the domain and 59 the bus; device 0 and function 1 follow. Fields
// not given keep their PARAM_ANY value.
int parse_bdf(const char* text, slist* list) {
  if (!text) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter");
  uint16_t domain = PARAM_ANY16;
  uint8_t bus = PARAM_ANY8, dev = PARAM_ANY8, func = PARAM_ANY8;
  bool has_domain = false, has_bus = false;
  bool has_candidate = false;
  uint64_t candidate = 0;
  BdfPos pos = BdfPos::Start;
  Field f;
  const size_t n = strnlen(text, 13);

  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == 'x' || c == 'X') {
      if (!f.take_x()) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong symbol in parameter");
      continue;
    }
    if (is_decimal(c) || (is_hex_letter(c) && f.hex)) {
      f.take_digit(c);
      uint64_t limit = 0xFFFF;
      // An undecided number may still become a bus, so it gets the bus limit and not the tighter
      // device limit.
      if (pos == BdfPos::Undecided || pos == BdfPos::Bus) limit = 0xFF;
      if (pos == BdfPos::Dev) limit = 0x1F;
      if (pos == BdfPos::Func) limit = 0xF;
      // Checking after each digit also guarantees that the later casts to 8 and 16 bits lose
      // nothing.
      if (f.value > limit) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter");
      if (pos == BdfPos::Undecided && f.value >= 32) {
        // Too large for a device number: what came before was the domain.
        if (has_candidate) {
          domain = static_cast<uint16_t>(candidate);
          has_domain = true;
          has_candidate = false;
        }
        pos = BdfPos::Bus;
      }
      continue;
    }
    if (c == ':') {
      if (pos == BdfPos::Start) {
        if (f.digits) {
          // Up to 254 the first number may be a bus or a domain and waits in candidate. From 255
          // on it is taken as the domain, so in "300:2" the 2 is directly a bus.
          if (f.value < 255) {
            candidate = f.value;
            has_candidate = true;
            pos = BdfPos::Undecided;
          } else if (f.value < 65535) {
            domain = static_cast<uint16_t>(f.value);
            has_domain = true;
            pos = BdfPos::Bus;
          } else {
            return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong value in parameter");
          }
        } else {
          // A leading colon leaves the first number out, so there is no candidate: ":2.1" asks for
          // device 2, function 1 on any bus.
          pos = BdfPos::Undecided;
        }
      } else if (pos == BdfPos::Undecided || pos == BdfPos::Bus) {
        // A second colon settles the question: in "1:2:3" the 1 is the domain, 2 the bus and 3 the
        // device.
        if (has_candidate) {
          domain = static_cast<uint16_t>(candidate);
          has_domain = true;
          has_candidate = false;
        }
        if (f.digits) {
          bus = static_cast<uint8_t>(f.value);
          has_bus = true;
        }
        pos = BdfPos::Dev;
      } else {
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong colon in parameter");
      }
      f.reset();
      continue;
    }
    if (c == '.') {
      // A dot must follow a device number. "1:40.1" fails because 40 already moved the position to
      // Bus, and a second dot fails because the function was begun.
      if (pos == BdfPos::Bus || pos == BdfPos::Func)
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong dot in parameter");
      if (f.digits) {
        // Needed when no colon came before: "40.1" passed the wide limit of the first field, and
        // only this test stops it.
        if (f.value > 31) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong dev parameter");
        dev = static_cast<uint8_t>(f.value);
      }
      // The dot shows that the number just read was the device, so the one before the colon was
      // the bus, as the 3 in "3:2.1".
      if (pos == BdfPos::Undecided && has_candidate) {
        if (candidate > 255) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong bus parameter");
        bus = static_cast<uint8_t>(candidate);
        has_bus = true;
        has_candidate = false;
      }
      pos = BdfPos::Func;
      f.reset();
      continue;
    }
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong symbol in parameter");
  }

  bool ambiguous = false;
  // The last field has no separator after it and is still in f, so it is stored here according to
  // the position reached.
  switch (pos) {
    case BdfPos::Start:
      if (!f.digits)
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers");
      // A lone number below 256 could name several parts of an address and is kept as text. A
      // larger one, such as 300, can only be a domain.
      if (f.value < 256) {
        ambiguous = true;
      } else {
        domain = static_cast<uint16_t>(f.value);
      }
      break;
    case BdfPos::Undecided:
      if (!has_candidate && !f.digits)
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers (bdf)");
      // Texts like "3:2" or "3:" never met a second colon or a dot that would tell bus from
      // domain.
      ambiguous = true;
      break;
    case BdfPos::Bus:
      if (f.digits)
        bus = static_cast<uint8_t>(f.value);
      else if (!has_domain)
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers (bus)");
      break;
    case BdfPos::Dev:
      // A trailing separator is allowed when something before it narrows the search: "1:2:" means
      // any device on bus 2 of domain 1, while "::" is refused.
      if (f.digits)
        dev = static_cast<uint8_t>(f.value);
      else if (!has_bus && !has_domain)
        return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers (dev)");
      break;
    case BdfPos::Func:
      if (f.digits)
        func = static_cast<uint8_t>(f.value);
      else if (!has_bus && !has_domain)
        return CDA_FAIL(CDA_ERR_INVALID_ARG,
                        "Wrong input parameter: no any valid numbers (func)");
      break;
  }

  param* p = new_param(ambiguous ? PARAM_BDF_STRING : PARAM_BDF);
  if (!p) return CDA_ERR_NO_MEMORY;
  if (ambiguous) {
    snprintf(p->bdf_str, sizeof(p->bdf_str), "%.12s", text);
  } else {
    p->bdf.domain = domain;
    p->bdf.bus = bus;
    p->bdf.dev = dev;
    p->bdf.func = func;
  }
  return append_param(list, p);
}

// Reads vid:did:cls, always in hexadecimal, with or without 0x. Both colons are needed for a
// record with separate fields: "10:0x2a:" gives vid 0x10, did 0x2a and cls PARAM_ANY32. With fewer
// colons the role of a number is open and the text itself is stored.
int parse_didvid(const char* text, slist* list) {
  if (!text) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter");
  Field fields[3];
  int colons = 0;
  bool any_digits = false;
  const size_t n = strnlen(text, 17);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    Field& f = fields[colons];
    if (c == ':') {
      // The test comes before the increment, which keeps colons within the three elements of
      // fields.
      if (colons == 2) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong colon in parameter");
      ++colons;
      continue;
    }
    if ((c == 'x' || c == 'X') && f.take_x()) continue;
    if (is_decimal(c) || is_hex_letter(c)) {
      // Done by hand because Field::take_digit would read digits without an 0x prefix as decimal.
      f.value = f.value * 16 + digit_value(c);
      f.digits = true;
      ++f.count;
      // The class code is 24 bits wide, the two identifiers 16 bits each.
      const uint64_t limit = colons == 2 ? 0xFFFFFF : 0xFFFF;
      if (f.value > limit) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter");
      continue;
    }
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong symbol %c in parameter", c);
  }

  any_digits = fields[0].digits || fields[1].digits || fields[2].digits;
  param* p = nullptr;
  if (colons == 2) {
    const uint16_t vid = fields[0].digits ? static_cast<uint16_t>(fields[0].value) : PARAM_ANY16;
    const uint16_t did = fields[1].digits ? static_cast<uint16_t>(fields[1].value) : PARAM_ANY16;
    // Refuses "::", which would be a filter without any condition. A number equal to PARAM_ANY16
    // counts as not given here.
    if (vid == PARAM_ANY16 && did == PARAM_ANY16 && !fields[2].digits)
      return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers (cls)");
    p = new_param(PARAM_DIDVID);
    if (!p) return CDA_ERR_NO_MEMORY;
    p->didvid.vid = vid;
    p->didvid.did = did;
    p->didvid.cls = fields[2].digits ? static_cast<uint32_t>(fields[2].value) : PARAM_ANY32;
  } else {
    if (!any_digits) {
      if (colons == 1)
        return CDA_FAIL(CDA_ERR_INVALID_ARG,
                        "Wrong input parameter: no any valid numbers (did/vid)");
      return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter: no any valid numbers");
    }
    p = new_param(PARAM_DIDVID_STRING);
    if (!p) return CDA_ERR_NO_MEMORY;
    snprintf(p->didvid_str, sizeof(p->didvid_str), "%.16s", text);
  }
  return append_param(list, p);
}

namespace {

// A decimal or "0x" number at *p; false (with *p on the offending character)
// when a character other than a separator or the end follows.
bool range_number(const char*& p, uint64_t& value) {
  value = 0;
  int base = 10;
  // p[1] lies within the text because p[0] is not its terminator.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  for (;; ++p) {
    const char c = *p;
    if (is_decimal(c) || (base == 16 && is_hex_letter(c))) {
      value = value * static_cast<uint64_t>(base) + digit_value(c);
      continue;
    }
    // The separator is not consumed, so the caller can read it and decide what comes next. A
    // number without digits is accepted as 0.
    return c == '\0' || c == ':' || c == '+' || c == '.';
  }
}

}  // namespace

// Accepts an address, then optionally ":end" or "+length", then optionally ".first" or
// ".first:last" for bits. "0x100+0x10.3:5" gives addr 0x100, end 0x110, first bit 3 and last bit
// 5. Results are written while parsing, so after a failure they may be partly filled. Note that
// bit_last comes before bit_first among the arguments.
int parse_range_addr_with_bitfield(char* text, uint64_t* addr, uint64_t* end, uint8_t* bit_last,
                                   uint8_t* bit_first) {
  if (!text) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Empty string was provided as argument");
  if (!addr) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid address pointer");
  // 0xFF in both tells the caller that the text had no bit part.
  if (bit_first) *bit_first = 0xFF;
  if (bit_last) *bit_last = 0xFF;
  const char* p = text;
  uint64_t a = 0;
  if (!range_number(p, a)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid symbol");
  *addr = a;
  // Without a range the end equals the address. A range found later overwrites it.
  if (end) *end = a;
  bool in_bits = false, range_seen = false, bit_colon = false;
  while (*p) {
    const char c = *p++;
    uint64_t v = 0;
    if (c == '.') {
      if (in_bits) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid dot place");
      in_bits = true;
      if (!range_number(p, v)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid symbol");
      // A single bit is a field whose first and last bit are equal; only a following colon moves
      // the last one.
      if (bit_first) *bit_first = static_cast<uint8_t>(v);
      if (bit_last) *bit_last = static_cast<uint8_t>(v);
      continue;
    }
    // ':' or '+'
    if (!in_bits) {
      if (range_seen) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid colon place");
      range_seen = true;
      if (!range_number(p, v)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid symbol");
      if (end) *end = c == ':' ? v : a + v;
      continue;
    }
    // The bit part takes just one colon, and '+' has no meaning in it.
    if (c != ':' || bit_colon) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid colon place");
    bit_colon = true;
    if (!range_number(p, v)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid symbol");
    if (bit_last) *bit_last = static_cast<uint8_t>(v);
  }
  return CDA_SUCCESS;
}

namespace {

void print_usage(const char* app_name, const char* app_usage) {
  printf("\nusage: %s [options]\n%s\n", app_name ? app_name : "", app_usage ? app_usage : "");
  printf(
      "Common options:\n"
      "  -s <bdf>        take only devices at this PCI address ([[domain:]bus:]dev.func)\n"
      "  -d <vid:did:cls> take only devices with these identifiers\n"
      "  -L              list devices\n"
      "  -S <text>       session string\n"
      "  -n <number>     common number\n"
      "  -H <name>       module name\n"
      "  -m ... -m       options between the two -m go to the module\n"
      "  -l <level>      log level\n"
      "  -f <flags>      log flags\n"
      "  -t <type>       log type\n"
      "  -p <param>      log parameter\n"
      "  -v              version\n"
      "  -h              this help\n");
}

// getopt answers '?' both for an unknown letter and for a missing operand, and this tells them
// apart. Zero and ':' are excluded since strchr would find the terminator or a colon that is only
// a marker.
bool needs_operand(const char* optstring, int opt) {
  const char* found = opt > 0 && opt != ':' ? strchr(optstring, opt) : nullptr;
  return found && found[1] == ':';
}

}  // namespace

// On success the list goes to the caller, who ends it with release_params. On failure the list is
// released and *params is left as it was. The scan stops at the first error.
int parse_params(const void* ctx, const char* app_name, const char* app_options,
                 const char* app_usage, parse_params_cb cb, int argc, char** argv,
                 void** params) {
  slist* list = create_list(true);
  if (!list) return CDA_FAIL(CDA_ERR_NO_MEMORY, "Cannot create params list! Exit");
  char optstring[256];
  snprintf(optstring, sizeof(optstring), "%s%s", common_args_string,
           app_options ? app_options : "");

  // A fresh scan of the arguments: getopt keeps its position between calls.
  optind = 0;
  // getopt prints nothing itself, as the errors are reported through CDA_FAIL below.
  opterr = 0;
  bool module_opts = false;
  int result = CDA_SUCCESS;
  int opt;
  while (result == CDA_SUCCESS && (opt = getopt(argc, argv, optstring)) != -1) {
    if (opt == '?') {
      if (needs_operand(optstring, optopt))
        result = CDA_FAIL(CDA_ERR_INVALID_ARG, "Option -%c requires an operand", optopt);
      else
        result = CDA_FAIL(CDA_ERR_INVALID_ARG, "Unrecognized option: -%c", optopt);
      break;
    }
    if (opt == 'm') {
      // Each -m switches the mode. Between two of them even common letters such as -s go to the
      // callback.
      module_opts = !module_opts;
      CDA_LOG(3, module_opts ? "Parse module specific parameters"
                             : "Complete parse module specific parameters");
      continue;
    }
    if (module_opts) {
      if (!cb) {
        result = CDA_FAIL(CDA_ERR_INVALID_ARG, "Not implemented option: -%c\n", opt);
        break;
      }
      CDA_LOG(3, "Parse module parameter -%c by application", opt);
      // The fourth argument differs by origin: -1 for module options, 0 for -H and the current
      // optind for the application's own options.
      result = cb(ctx, opt, optarg, -1, optopt, list);
      continue;
    }
    switch (opt) {
      case 's':
        CDA_LOG(3, "BDF parameter: %s", optarg);
        result = parse_bdf(optarg, list);
        break;
      case 'd':
        CDA_LOG(3, "DIDVID parameter: %s", optarg);
        result = parse_didvid(optarg, list);
        break;
      case 'L':
        result = add_param(list, PARAM_COMMON_STRING, "ListDevices");
        break;
      case 'S':
        result = add_param(list, PARAM_SESSION_STRING, optarg);
        break;
      case 'n':
        // Base 0 lets strtol accept decimal, 0x and octal forms. The cast matters because
        // add_param reads an int from its variable arguments, and a long would not match.
        result = add_param(list, PARAM_COMMON_INT, static_cast<int>(strtol(optarg, nullptr, 0)));
        break;
      case 'H':
        CDA_LOG(3, "Parse module name");
        if (!cb)
          result = CDA_FAIL(CDA_ERR_INVALID_ARG, "Not implemented option: -%c\n", opt);
        else
          result = cb(ctx, 'H', optarg, 0, optopt, list);
        break;
      case 'h':
        // Help does not end the scan; later options are still parsed.
        print_usage(app_name, app_usage);
        break;
      case 'l':
      case 'f':
      case 't':
      case 'p':
      case 'v':
        break;
      default:
        if (!cb) {
          result = CDA_FAIL(CDA_ERR_INVALID_ARG, "Not implemented option: -%c\n", opt);
          break;
        }
        CDA_LOG(3, "Parse -%c by application", opt);
        result = cb(ctx, opt, optarg, optind, optopt, list);
        break;
    }
  }
  if (result == CDA_SUCCESS) {
    int position = 0;
    // GNU getopt normally moves operands behind the options, so what is left from optind on is
    // positional.
    for (int i = optind; i < argc; ++i) {
      if (i == 0) {
        CDA_LOG(3, "Possible app name %d: %s", i, argv[i]);
        continue;
      }
      param* p = new_param(PARAM_POSITIONAL_STRING);
      if (!p) {
        result = CDA_ERR_NO_MEMORY;
        break;
      }
      p->positional.pos = position++;
      // Only the pointer is stored, so argv must live at least as long as the list.
      p->positional.text = argv[i];
      push_data(list, p);
      CDA_LOG(3, "Add positional arg %i optarg %s. param %p", p->positional.pos, argv[i],
              static_cast<void*>(p));
    }
  }
  if (result != CDA_SUCCESS) {
    // A file error is not a mistake in the command line, so the usage text would not help.
    if (result != CDA_ERR_FILE_OP) print_usage(app_name, app_usage);
    release_params(list);
    return result;
  }
  if (params) {
    CDA_LOG(3, "Return %d parameters to app", static_cast<int>(list->count));
    *params = list;
  } else {
    CDA_LOG(3, "Parameters is not required for app");
    release_params(list);
  }
  return CDA_SUCCESS;
}
