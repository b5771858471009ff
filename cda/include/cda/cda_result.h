#pragma once
// Result codes of the function layer and the calling thread's last error.

#include <cstdarg>
#include <cstddef>

using cda_result = int;

enum : int {
  CDA_SUCCESS = 0,
  CDA_BUSY = 1,
  CDA_TIMEOUT_EXPIRED = 2,
  CDA_ERR_INVALID_ARG = -1,
  CDA_ERR_NO_MEMORY = -2,
  CDA_ERR_TIMED_OUT = -3,
  CDA_ERR_FILE_OP = -4,
  CDA_ERR_NOT_INITIALIZED = -5,
  CDA_ERR_NOT_SUPPORTED = -70,
  CDA_ERR_NOT_IMPLEMENTED = -80,
  CDA_ERR_OTHER = -99,
};

const char* cda_error_text(int code);

constexpr size_t CDA_LAST_ERROR_SIZE = 256;
// The latest failure of this thread: its text and "path: line" of the check.
// Success never clears them. (__thread: plain static TLS, no C++ wrapper calls.)
extern __thread char g_last_error[CDA_LAST_ERROR_SIZE];
extern __thread char g_last_error_location[CDA_LAST_ERROR_SIZE];
// The same two texts through a call: GCC 12 with UBSan folds the null test of
// std::string's constructor wrongly for the address of a TLS array, so build
// strings from these.
const char* cda_last_error();
const char* cda_last_error_location();

// Records a failure: the formatted text becomes the last error, file and line
// its location, and the text is traced at level 0 under "CDA Log". With
// mark_cut, a formatting error leaves '>' at index 254 (texts embedding other
// texts). Returns code.
int cda_set_last_error(int code, bool mark_cut, const char* file, int line, const char* format,
                       ...) __attribute__((format(printf, 5, 6)));

// The source path from the library's own folder on ("cda/src/reg_common.cpp").
constexpr const char* cda_source_path(const char* file) {
  const char* found = file;
  for (const char* p = file; *p; ++p) {
    if (p[0] == '/' && p[1] == 'c' && p[2] == 'd' && p[3] == 'a' && p[4] == '/') found = p + 1;
  }
  return found;
}

#define CDA_FAIL(code, ...) \
  cda_set_last_error((code), false, cda_source_path(__FILE__), __LINE__, __VA_ARGS__)
#define CDA_FAIL_MARKED(code, ...) \
  cda_set_last_error((code), true, cda_source_path(__FILE__), __LINE__, __VA_ARGS__)
