// Module loader: loading module libraries from a folder, resolving their entry
// points by capability, and the dispatch functions in front of them.
#include "cda/cda_mod_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "cda/cda_log.h"
#include "cda/cda_result.h"

// Yields the error code of CDA_FAIL, so it can be returned directly or stand alone as a statement.
#define WRONG_INPUT() CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong input parameter")

namespace {

module_desc* as_module(void* module) { return static_cast<module_desc*>(module); }

// Unlike the check inside the list code, this one reports nothing; the callers raise the error
// themselves.
bool list_ok(const slist* list) { return list && list->size == sizeof(slist); }

bool is_aux(const module_desc* m) { return (m->caps & CDA_CAP_AUX) != 0; }

// dlerror clears its message when read, so this may be called only once per failure.
const char* loader_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// Only what this user or root owns, and nobody else may change, is run.
const char* untrusted_reason(const struct stat& st) {
  // Mode 0755 passes, while 0775 is refused for its group write bit. The same test serves the
  // modules folder and each file in it.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "is owned by another user";
  return nullptr;
}

template <typename Fn>
Fn find_entry(void* handle, const char* symbol) {
  // Drops any older message, so that loader_error after a null result speaks of this lookup.
  dlerror();
  return reinterpret_cast<Fn>(dlsym(handle, symbol));
}

// The name a library is loaded under: that of its checked, open descriptor.
struct fd_name {
  // The prefix takes 14 characters and an int at most 11, which with the terminator makes 26 of
  // the 32 bytes.
  char text[32];
  explicit fd_name(int fd) { snprintf(text, sizeof(text), "/proc/self/fd/%d", fd); }
};

// Accepts a descriptor at any stage of loading: a null handle and an fd of -1 are skipped, so the
// failure paths of load_module can share it with release_mods.
void unload(module_desc* m) {
  bool keep_fd = false;
  if (m->handle) {
    dlclose(m->handle);
    // A library that stays mapped (unique symbols, "nodelete") still answers
    // to its descriptor's name: keep the descriptor, so that no later module
    // opened under that number is taken for it.
    if (void* still = dlopen(fd_name(m->fd).text, RTLD_LAZY | RTLD_NOLOAD)) {
      // The probe with RTLD_NOLOAD loads nothing, but a hit adds a reference, which has to be
      // given back.
      dlclose(still);
      keep_fd = true;
    }
  }
  if (m->fd >= 0 && !keep_fd) close(m->fd);
  free(m);
}

// Loads one library file of the folder (open on dir_fd) and appends it to
// mods; the file is checked on its opened descriptor and loaded through that
// descriptor, so what runs is what was checked.
int load_module(int dir_fd, const char* folder, const char* file, slist* mods) {
  auto* m = static_cast<module_desc*>(calloc(1, sizeof(module_desc)));
  if (!m) return CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for module descriptor");
  // calloc left 0 here, which is a valid descriptor number that unload would close; -1 says that
  // nothing is open yet.
  m->fd = -1;
  // The joined path serves messages and the record only. The file is opened relative to dir_fd, so
  // the folder that was checked is the one used.
  const int length = snprintf(m->path, sizeof(m->path), "%s/%s", folder, file);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(m->path)) {
    free(m);
    return CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Module path is too long: %s. Skip it", file);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. Such entries are then turned away by the regular-file test.
  m->fd = openat(dir_fd, file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (m->fd < 0) {
    // Saved at once, since the calls that follow may change errno.
    const int e = errno;
    const int rc =
        CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot load library: %s: %s", m->path, strerror(e));
    unload(m);
    return rc;
  }
  struct stat st {};
  if (fstat(m->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot load library: %s: not a regular file",
                                   m->path);
    unload(m);
    return rc;
  }
  if (const char* reason = untrusted_reason(st)) {
    // The message reads m->path, so it has to be built before unload frees the descriptor. The
    // other failure paths keep the same order.
    const int rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Module file %s %s. Skip it", m->path, reason);
    unload(m);
    return rc;
  }
  const fd_name fd_path(m->fd);
  m->handle = dlopen(fd_path.text, RTLD_LAZY);
  if (!m->handle) {
    // The loader names the descriptor; the file's own path tells more.
    const char* text = loader_error();
    // With "/proc/self/fd/7: invalid ELF header" the first 15 characters are cut, and the report
    // reads as the module path followed by ": invalid ELF header".
    const size_t prefix = strlen(fd_path.text);
    const int rc = strncmp(text, fd_path.text, prefix) == 0
                       ? CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot load library: %s%s", m->path,
                                         text + prefix)
                       : CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot load library: %s", text);
    unload(m);
    return rc;
  }
  m->hw_get_module_capabilities =
      find_entry<hw_get_module_capabilities_fn>(m->handle, "hw_get_module_capabilities");
  if (!m->hw_get_module_capabilities) {
    const int rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot map 'hw_get_module_capabilities': %s",
                                   loader_error());
    unload(m);
    return rc;
  }
  // The field is zero from calloc, so a library that reports nothing ends up in the empty-caps
  // case below.
  m->hw_get_module_capabilities(&m->caps);
  CDA_LOG(3, "Module %s caps: %x", m->path, m->caps);
  m->mod_set_mod_path = find_entry<mod_set_mod_path_fn>(m->handle, "mod_set_mod_path");
  // This entry point is optional: its absence is logged and loading goes on.
  if (m->mod_set_mod_path)
    m->mod_set_mod_path(folder);
  else
    CDA_LOG(1, "Cannot map 'mod_set_mod_path': %s", loader_error());
  // A library without capabilities is unloaded but is no error, so the scan does not fail because
  // of it.
  if (m->caps == 0) {
    CDA_LOG(2, "Caps is empty for module %s. Skip it", m->path);
    unload(m);
    return CDA_SUCCESS;
  }
  // push_data has no result of its own; only a grown count proves that the list now holds the
  // module. Until then the descriptor belongs to this function.
  const uint32_t before = mods->count;
  push_data(mods, m);
  if (mods->count == before) {
    unload(m);
    return CDA_ERR_NO_MEMORY;
  }
  CDA_LOG(3, "Add module %p from file %s", static_cast<void*>(m), m->path);
  return CDA_SUCCESS;
}

// Reads every module's name and joins the names into the caller's text:
// a name goes in when it fits, with ", " (counted as 3) before every name but
// the first one written.
int read_names(slist* mods, char* names, size_t names_size) {
  // Text already in the buffer is kept and the names are appended to it. The variable end is the
  // true write position, while used is the budget that counts each separator as 3, so used never
  // falls behind end and the bounds hold.
  size_t used = names ? strnlen(names, names_size) : 0;
  size_t end = used;
  bool written = false;
  for (slist_node* node = mods->head; node; node = node->next) {
    auto* m = static_cast<module_desc*>(node->data);
    // The name is fetched even when the caller wants no text, because map_mod selects modules by
    // it. A module without this entry point ends the loop, and those after it stay unnamed.
    m->hw_get_module_name = find_entry<hw_get_module_name_fn>(m->handle, "hw_get_module_name");
    if (!m->hw_get_module_name)
      return CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot map 'hw_get_module_name': %s",
                             loader_error());
    m->hw_get_module_name(m->name, MOD_NAME_SIZE);
    m->name[MOD_NAME_SIZE - 1] = '\0';  // a name that fills the field is cut
    CDA_LOG(3, "Module filename %s has name %s", m->path, m->name);
    if (!names) continue;
    const size_t length = strlen(m->name);
    const size_t separator = written ? 3 : 0;
    // With room for 16, "abc" brings used to 3, and "de" needs 3 + 3 + 2 = 8 and fits, giving
    // "abc, de". A name that is too long is passed over, and a shorter one after it may still go
    // in.
    if (used + separator + length >= names_size) continue;
    if (written) {
      memcpy(names + end, ", ", 2);
      end += 2;
    }
    // Copies the terminator too, so the text is complete after each name; the next separator
    // overwrites it.
    memcpy(names + end, m->name, length + 1);
    end += length;
    used += separator + length;
    written = true;
  }
  return CDA_SUCCESS;
}

// The result of a dispatch to an entry point the module does not have: an
// operation that hands back a result must not report success with it unset.
int unsupported(const module_desc* m, const char* operation, bool hands_back) {
  // Callers pass true where success would promise something, such as an address, a session or a
  // held interrupt, and false for releases and similar calls, where a missing entry point counts
  // as nothing to do.
  if (hands_back)
    return CDA_FAIL_MARKED(CDA_ERR_NOT_SUPPORTED, "Module %s doesn't support '%s'", m->name,
                           operation);
  CDA_LOG(1, "Module %s doesn't support '%s'", m->name, operation);
  return CDA_SUCCESS;
}

// The checks in front of every dispatch: the arguments, the mapping and, when
// aux_refusal is given, that the module is no auxiliary one.
int check_call(const module_desc* m, bool args_ok, const char* aux_refusal = nullptr,
               int aux_code = CDA_ERR_INVALID_ARG) {
  // The null test comes first because the later ones read the descriptor. args_ok was already
  // computed by the caller and must not depend on the module being set.
  if (!m || !args_ok) return WRONG_INPUT();
  // Set by map_mod only after each required symbol was found, so a partly mapped module is refused
  // here.
  if (!m->mapped) return CDA_FAIL(CDA_ERR_NOT_INITIALIZED, "Module was not mapped");
  if (aux_refusal && is_aux(m)) return CDA_FAIL(aux_code, "%s", aux_refusal);
  return CDA_SUCCESS;
}

// Register access with the entry points of the module only: the one of the
// wanted width, else the block access. Nothing when neither exists.
std::optional<int> direct_access(module_desc* m, void* dev, uint64_t offset, void* opts,
                                 unsigned width, uint64_t* value, bool is_read) {
  // An empty result means that no suitable entry point exists, and it alone lets reg_access try
  // emulation. An error code from an entry point that was called is final.
  if (is_read) {
    int rc;
    if (width == 8 && m->regread8) {
      CDA_LOG(3, "Use 8-bit register read");
      // Reading into a variable of the exact width leaves the upper bits of *value zero, and
      // *value is untouched when the read fails.
      uint8_t v = 0;
      rc = m->regread8(dev, offset, &v, opts);
      if (rc == CDA_SUCCESS) *value = v;
      return rc;
    }
    if (width == 16 && m->regread16) {
      CDA_LOG(3, "Use 16-bit register read");
      uint16_t v = 0;
      rc = m->regread16(dev, offset, &v, opts);
      if (rc == CDA_SUCCESS) *value = v;
      return rc;
    }
    if (width == 32 && m->regread32) {
      CDA_LOG(3, "Use 32-bit register read.");
      uint32_t v = 0;
      rc = m->regread32(dev, offset, &v, opts);
      if (rc == CDA_SUCCESS) *value = v;
      return rc;
    }
    if (width == 64 && m->regread64) {
      CDA_LOG(3, "Use 64-bit register read");
      return m->regread64(dev, offset, value, opts);
    }
  } else {
    if (width == 8 && m->regwrite8) {
      CDA_LOG(3, "Use 8-bit register write");
      // Only the low bits of the access width go out; higher bits in the caller's value are
      // dropped.
      return m->regwrite8(dev, offset, static_cast<uint8_t>(*value), opts);
    }
    if (width == 16 && m->regwrite16) {
      CDA_LOG(3, "Use 16-bit register write");
      return m->regwrite16(dev, offset, static_cast<uint16_t>(*value), opts);
    }
    if (width == 32 && m->regwrite32) {
      CDA_LOG(3, "Use 32-bit register write");
      return m->regwrite32(dev, offset, static_cast<uint32_t>(*value), opts);
    }
    if (width == 64 && m->regwrite64) {
      CDA_LOG(3, "Use 64-bit register write");
      return m->regwrite64(dev, offset, *value, opts);
    }
  }
  // The block access moves whole bytes into a 64-bit value, no more.
  if (width == 0 || width % 8 != 0 || width > 64) return std::nullopt;
  uint8_t bytes[8] = {};
  // Widths without an entry point of their own also come this way: 24 bits become a block of 3
  // bytes.
  uint64_t length = width / 8;
  if (is_read && m->regread) {
    CDA_LOG(3, "Use common register read");
    const int rc = m->regread(dev, offset, bytes, &length, opts);
    if (rc == CDA_SUCCESS) {
      uint64_t v = 0;
      // The lowest address holds the lowest byte: bytes 0x34, 0x12 give 0x1234. The write below
      // splits the value in the same order.
      for (unsigned k = 0; k < width / 8; ++k) v |= uint64_t{bytes[k]} << (8 * k);
      *value = v;
    }
    return rc;
  }
  if (!is_read && m->regwrite) {
    CDA_LOG(3, "Use common register write");
    for (unsigned k = 0; k < width / 8; ++k) bytes[k] = static_cast<uint8_t>(*value >> (8 * k));
    return m->regwrite(dev, offset, bytes, length, opts);
  }
  return std::nullopt;
}

// Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. A width of 8 gives
// 0xFF.
uint64_t low_bits(unsigned width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// Declared ahead because it and emulated_access call each other.
int reg_access(module_desc* m, void* dev, uint64_t offset, void* opts, bar_option* opt,
               uint64_t* value, bool is_read);

// Emulates an access of the option's width with two of half the width, else
// with one of twice the width that holds the register. Nothing when neither
// can be tried.
std::optional<int> emulated_access(module_desc* m, void* dev, uint64_t offset, void* opts,
                                   bar_option* opt, uint64_t* value, bool is_read) {
  // The option belongs to the list passed as opts, so changing its width changes what the module
  // sees in the nested calls. The caller's width has to be put back on every way out.
  const unsigned width = opt->width;
  if (width == 16 || width == 32 || width == 64) {
    const unsigned half = width / 2;
    CDA_LOG(3, is_read ? "Try %d-bit register read" : "Try %d-bit register write", half);
    uint64_t low = *value & low_bits(half);
    uint64_t high = *value >> half;
    opt->width = static_cast<uint8_t>(half);
    int rc = reg_access(m, dev, offset, opts, opt, &low, is_read);
    // The upper half lies half the width further on, counted in bytes: width / 16 is 2 for a
    // 32-bit register. It is accessed only if the lower half succeeded.
    if (rc == CDA_SUCCESS) rc = reg_access(m, dev, offset + width / 16, opts, opt, &high, is_read);
    opt->width = static_cast<uint8_t>(width);
    if (rc == CDA_SUCCESS) {
      // For 32 bits, a low half of 0x5678 and a high half of 0x1234 give 0x12345678.
      if (is_read) *value = (high << half) + low;
      return rc;
    }
  }
  // Reached when halving does not apply or one of the halves failed. A 64-bit access stops here,
  // as there is no wider one.
  if (width != 8 && width != 16 && width != 32) return std::nullopt;
  const unsigned wide = width * 2;
  const uint64_t wide_bytes = wide / 8;
  // Rounds down to a multiple of the wide size. An 8-bit register at 0x1003 lies in the 16-bit
  // word at 0x1002, shifted by 8 bits.
  const uint64_t base = offset & ~(wide_bytes - 1);
  const unsigned shift = static_cast<unsigned>(offset - base) * 8;
  // A register that straddles two wide words is in none of them.
  if (shift + width > wide) return std::nullopt;
  // The wide word is read for a write as well, because the bits around the register must go back
  // as they were. A 16-bit register at offset 3 never gets here: its shift of 24 plus 16 exceeds
  // 32.
  uint64_t word = 0;
  opt->width = static_cast<uint8_t>(wide);
  int rc = reg_access(m, dev, base, opts, opt, &word, true);
  if (rc != CDA_SUCCESS) {
    opt->width = static_cast<uint8_t>(width);
    return CDA_FAIL(rc, "Cannot make %d-bit register read", static_cast<int>(width));
  }
  const uint64_t mask = low_bits(width) << shift;
  if (is_read) {
    *value = (word & mask) >> shift;
  } else {
    // Writing 0x11 with a shift of 8 into 0xAABB uses the mask 0xFF00 and gives 0x11BB.
    word = (word & ~mask) | ((*value << shift) & mask);
    rc = reg_access(m, dev, base, opts, opt, &word, false);
  }
  opt->width = static_cast<uint8_t>(width);
  return rc;
}

int reg_access(module_desc* m, void* dev, uint64_t offset, void* opts, bar_option* opt,
               uint64_t* value, bool is_read) {
  const unsigned width = opt->width;
  // The module's own entry points come first, emulation second. When neither has a way to do the
  // access, the result is CDA_ERR_NOT_IMPLEMENTED.
  if (auto rc = direct_access(m, dev, offset, opts, width, value, is_read)) return *rc;
  // Nested accesses of an emulation use the module's own entry points only.
  if (!m->in_fallback) {
    // Without this flag an 8-bit access would try 16 bits, which would try 8 again, and so on
    // without end. It sits in the module descriptor, not in the call, so it counts on one register
    // access at a time per module.
    m->in_fallback = 1;
    const std::optional<int> rc = emulated_access(m, dev, offset, opts, opt, value, is_read);
    m->in_fallback = 0;
    if (rc) return *rc;
  }
  CDA_LOG(3,
          is_read ? "%d-bit register read is not implemented for hardware access"
                  : "%d-bit register write is not implemented for hardware access",
          static_cast<int>(width));
  return CDA_ERR_NOT_IMPLEMENTED;
}

int register_dispatch(void* module, void* dev, uint64_t offset, void* opts, uint64_t* value,
                      bool is_read) {
  module_desc* m = as_module(module);
  // Here opts is mandatory, unlike in the memory and interrupt calls, since its BAR option carries
  // the access width.
  if (int rc = check_call(m, dev && opts && value); rc != CDA_SUCCESS) return rc;
  auto* opt = reinterpret_cast<bar_option*>(get_opt_by_type(opts, OPTION_BAR));
  // The width is read from the option's own copy: it must reach that far.
  if (!opt || opt->size < offsetof(bar_option, width) + sizeof(opt->width)) return WRONG_INPUT();
  return reg_access(m, dev, offset, opts, opt, value, is_read);
}

}  // namespace

// Takes ownership of path, which must come from malloc or be null, and frees it whatever the
// outcome. With a null path the modules folder is looked for below the current folder.
int scan_mods(const char* path, slist* mods, char* names, size_t names_size) {
  char folder[CDA_MODULE_PATH_SIZE];
  const int length = path ? snprintf(folder, sizeof(folder), "%s/%s", path, mods_dir)
                          : snprintf(folder, sizeof(folder), "%s", mods_dir);
  // Has to follow the formatting above, which still reads path, and to precede the first return,
  // so that no failure leaks it.
  free(const_cast<char*>(path));
  CDA_LOG(3, "Open %s", folder);
  // A null names means that no text is wanted; a buffer of size 0 is refused, as it could not hold
  // even a terminator.
  if (!list_ok(mods) || (names && names_size == 0)) return WRONG_INPUT();
  // Modules are looked up by the folder's absolute path, never relative to a
  // current folder that may change.
  char resolved[PATH_MAX];
  if (length < 0 || static_cast<size_t>(length) >= sizeof(folder) || !realpath(folder, resolved))
    return CDA_FAIL(CDA_ERR_FILE_OP, "Open modules directory failed. Exit");
  const int dir_fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return CDA_FAIL(CDA_ERR_FILE_OP, "Open modules directory failed. Exit");
  struct stat st {};
  // Tests the opened folder rather than its path. A failing fstat counts as a reason to refuse.
  const char* reason = fstat(dir_fd, &st) == 0 ? untrusted_reason(st) : "cannot be checked";
  if (reason) {
    close(dir_fd);
    return CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Modules directory %s %s. Exit", resolved, reason);
  }
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    // Only a failed fdopendir leaves the descriptor to this function. After a success it belongs
    // to dir, and closedir closes it, so the loop may go on using dir_fd until then.
    close(dir_fd);
    return CDA_FAIL(CDA_ERR_FILE_OP, "Open modules directory failed. Exit");
  }
  int result = CDA_ERR_NOT_IMPLEMENTED;  // no module file at all
  while (const dirent* entry = readdir(dir)) {
    // The extension may stand anywhere in the name and in either case, not just at the end.
    if (!strcasestr(entry->d_name, mod_ext)) continue;
    struct stat entry_st {};
    // Links are followed, so a link to a folder is skipped too. An entry that cannot be examined
    // still goes to load_module, which reports the error.
    if (fstatat(dir_fd, entry->d_name, &entry_st, 0) == 0 && S_ISDIR(entry_st.st_mode)) continue;
    result = load_module(dir_fd, resolved, entry->d_name, mods);
  }
  closedir(dir);
  // Modules already added stay in mods on an error, here or in read_names, so the caller still has
  // to call release_mods.
  if (result != CDA_SUCCESS) return result;
  return read_names(mods, names, names_size);
}

int map_mod(slist* mods, char* name, void** module) {
  if (!list_ok(mods) || !name || !module) return WRONG_INPUT();
  module_desc* m = nullptr;
  for (slist_node* node = mods->head; node && !m; node = node->next) {
    auto* candidate = static_cast<module_desc*>(node->data);
    // A part of the name in any case is enough, and the first match in load order wins. The names
    // come from read_names, so scan_mods has to run first.
    if (candidate && strcasestr(candidate->name, name)) m = candidate;
  }
  if (!m) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Cannot find module by name");
  CDA_LOG(3, "Select module %s", m->name);
  *module = m;
  // The handle is given out before the mapping is done, even if that fails later; the dispatch
  // functions refuse it as long as mapped is 0.
  if (m->mapped) return CDA_SUCCESS;
  CDA_LOG(3, "Map base function for module %s", m->name);

  // These two symbols are optional. When missing they are logged, the slot stays null and the
  // dispatch function deals with it.
  m->hw_parse_param = find_entry<hw_parse_param_fn>(m->handle, "hw_parse_param");
  if (!m->hw_parse_param) CDA_LOG(1, "Cannot map 'hw_parse_param': %s", loader_error());
  m->hw_get_device_structure =
      find_entry<hw_get_device_structure_fn>(m->handle, "hw_get_device_structure");
  if (!m->hw_get_device_structure)
    CDA_LOG(1, "Cannot map 'hw_get_device_structure': %s", loader_error());

  int rc = CDA_SUCCESS;
  // After the first failure the remaining calls do nothing, so the sequence below needs no checks
  // in between and rc keeps the first error. The type to look up is taken from the slot itself.
  auto need = [&](const char* symbol, auto& slot) {
    if (rc != CDA_SUCCESS) return;
    slot = find_entry<std::remove_reference_t<decltype(slot)>>(m->handle, symbol);
    if (!slot)
      rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Cannot map '%s': %s", symbol, loader_error());
  };
  // True only if the module announces the capability and nothing has failed so far. The
  // announcement is a format string and must hold exactly one %s for the module name.
  auto group = [&](uint32_t bit, const char* announce) {
    const bool wanted = rc == CDA_SUCCESS && (m->caps & bit);
    if (wanted) CDA_LOG(3, announce, m->name);
    return wanted;
  };
  // An auxiliary module needs just its create and release pair here, any other module the five
  // session and device calls. The capability groups below apply to both kinds.
  if (is_aux(m)) {
    need("aux_create", m->aux_create);
    need("aux_release", m->aux_release);
  } else {
    need("hw_init", m->hw_init);
    need("hw_list_devices", m->hw_list_devices);
    need("hw_open_device", m->hw_open_device);
    need("hw_close_device", m->hw_close_device);
    need("hw_release", m->hw_release);
  }
  // An announced capability is binding: a module with this bit that lacks one of the two functions
  // fails to map. Without the bit the slots stay null from calloc, which the dispatch functions
  // test for.
  if (group(CDA_CAP_REG8, "Map 8-bit register functions for module %s")) {
    need("regread8", m->regread8);
    need("regwrite8", m->regwrite8);
  }
  if (group(CDA_CAP_REG16, "Map 16-bit register functions for module %s")) {
    need("regread16", m->regread16);
    need("regwrite16", m->regwrite16);
  }
  if (group(CDA_CAP_REG32, "Map 32-bit register functions for module %s")) {
    need("regread32", m->regread32);
    need("regwrite32", m->regwrite32);
  }
  if (group(CDA_CAP_REG64, "Map 64-bit register functions for module %s")) {
    need("regread64", m->regread64);
    need("regwrite64", m->regwrite64);
  }
  if (group(CDA_CAP_REG, "Map general register functions for module %s")) {
    need("regread", m->regread);
    need("regwrite", m->regwrite);
  }
  if (group(CDA_CAP_MEM_ALLOC, "Map DMA memory allocation/releasing functions for module %s")) {
    need("memalloc", m->memalloc);
    need("memfree", m->memfree);
  }
  if (group(CDA_CAP_MEM_MAP, "Map DMA memory mapping functions for module %s")) {
    need("memmap", m->memmap);
    need("memunmap", m->memunmap);
  }
  if (group(CDA_CAP_MEM_ACCESS, "Map memory access functions for module %s")) {
    need("memread", m->memread);
    need("memwrite", m->memwrite);
  }
  if (group(CDA_CAP_INTERRUPT, "Map incterrupt control functions for module %s")) {
    need("interrupt_lock", m->interrupt_lock);
    need("interrupt_unlock", m->interrupt_unlock);
    need("interrupt_request", m->interrupt_request);
    need("interrupt_cancel", m->interrupt_cancel);
  }
  if (group(CDA_CAP_SEMAPHORE, "Map hw semaphore aquire/release functions for module %s")) {
    need("sem_aquire", m->sem_aquire);
    need("sem_release", m->sem_release);
  }
  if (rc != CDA_SUCCESS) return rc;
  // Set last, so an incomplete mapping never counts as usable, and another map_mod call starts the
  // lookups over.
  m->mapped = 1;
  CDA_LOG(3, "Mapped %p", static_cast<void*>(m));
  return CDA_SUCCESS;
}

// Frees the descriptors as well, so pointers from map_mod and get_mod_name end here. Sessions are
// not closed on the way; mod_release has to come before.
int release_mods(slist* mods) {
  if (!list_ok(mods)) return WRONG_INPUT();
  // Every node goes, so the list is left empty for the next scan.
  while (mods->head) {
    auto* m = static_cast<module_desc*>(pop_data(mods));
    // The loop tests the head, not the popped pointer, so an element with null data does not end
    // it early.
    if (!m) continue;
    CDA_LOG(3, "Release module %p from file %s", static_cast<void*>(m), m->path);
    unload(m);
  }
  return CDA_SUCCESS;
}

char* get_mod_name(void* module) {
  if (!module) {
    WRONG_INPUT();
    return nullptr;
  }
  // Points into the descriptor, so it lasts until release_mods. The module need not be mapped.
  return as_module(module)->name;
}

uint32_t get_mod_caps(void* module) {
  if (!module) {
    WRONG_INPUT();
    // Stands for the error without ambiguity, since load_module keeps no module whose capabilities
    // are 0.
    return 0;
  }
  return as_module(module)->caps;
}

int mod_parse_param(void* module, int opt, char* arg, void* params) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, params != nullptr); rc != CDA_SUCCESS) return rc;
  CDA_LOG(3, "Parse parameter %c in module %s", opt, m->name);
  // A module without a parser accepts the parameter silently: the result is success with a log
  // entry.
  if (!m->hw_parse_param) return unsupported(m, "parse_param", false);
  return m->hw_parse_param(opt, arg, params);
}

int mod_init(void* module, void* params) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, true, "Aux module doesn't support operation init"); rc != CDA_SUCCESS)
    return rc;
  if (!m->hw_init) return unsupported(m, "init", true);
  // The session is kept in the descriptor, one per module, and get_list_devices, mod_dev_open and
  // mod_release take it from there.
  return m->hw_init(params, &m->session);
}

int mod_release(void* module) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, true, "The module doesn't support release function",
                          CDA_ERR_NOT_INITIALIZED);
      rc != CDA_SUCCESS)
    return rc;
  if (!m->hw_release) return unsupported(m, "release", false);
  const int rc = m->hw_release(m->session);
  // Cleared only on success, so a failed release can be tried again with the same session.
  if (rc == CDA_SUCCESS) m->session = nullptr;
  return rc;
}

int get_list_devices(void* module, slist** list) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, list != nullptr, "Aux module doesn't support operation list devices");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->session) return CDA_FAIL(CDA_ERR_NOT_INITIALIZED, "The module was not initialized");
  if (!m->hw_list_devices) return unsupported(m, "list_dev", true);
  *list = nullptr;
  // The caller's pointer was set to null just before, so a module that reports success without
  // setting it is treated as having an empty list.
  const int rc = m->hw_list_devices(m->session, reinterpret_cast<void**>(list));
  if (rc != CDA_SUCCESS) return rc;
  // An empty list is an error, which lets mod_dev_open and dump_list_devices use the head without
  // a test of their own.
  if (!*list || !(*list)->head) {
    CDA_LOG(1, "The module returned empty list");
    return CDA_ERR_NOT_INITIALIZED;
  }
  return CDA_SUCCESS;
}

int mod_dev_open(void* module, void* dev, int n, void* ctx, void** opened) {
  module_desc* m = as_module(module);
  if (!m || !opened) return WRONG_INPUT();
  if (!m->mapped) return CDA_FAIL(CDA_ERR_NOT_INITIALIZED, "Module was not mapped %p", module);
  if (is_aux(m)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Aux module doesn't support operation open");
  if (!m->hw_open_device) return unsupported(m, "open_dev", true);
  // A given device wins and n is ignored; otherwise n counts from 0 through the module's list.
  if (dev) {
    CDA_LOG(3, "Open defined device");
  } else {
    slist* list = nullptr;
    if (int rc = get_list_devices(m, &list); rc != CDA_SUCCESS) return rc;
    CDA_LOG(3, "Open device %d", n);
    // A negative n starts at null and ends as wrong input. So does n = 2 with two devices: the
    // first step reaches the second device, the next one null.
    slist_node* node = n >= 0 ? list->head : nullptr;
    for (int k = 0; node && k < n; ++k) node = node->next;
    if (!node) return WRONG_INPUT();  // no n-th device
    dev = node->data;
    CDA_LOG(3, "Open device %p session %p", dev, m->session);
  }
  return m->hw_open_device(m->session, dev, ctx, opened);
}

int mod_dev_get_device_struct(void* module, void* dev, void** out) {
  module_desc* m = as_module(module);
  // No refusal text is passed, so auxiliary modules are allowed here, unlike in most of the device
  // calls.
  if (int rc = check_call(m, dev && out); rc != CDA_SUCCESS) return rc;
  if (!m->hw_get_device_structure) return unsupported(m, "get_dev_device_struct", true);
  return m->hw_get_device_structure(dev, out);
}

int mod_dev_close(void* module, void* dev) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev != nullptr, "The aux module doesn't support close");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->hw_close_device) return unsupported(m, "close_dev", false);
  return m->hw_close_device(dev);
}

int connect_auxmod_to_dev(void* aux, void* module, void* dev, void* arg, void** out) {
  module_desc* a = as_module(aux);
  module_desc* m = as_module(module);
  if (!a || !m || !dev || !out) return WRONG_INPUT();
  if (!a->mapped || !m->mapped) return CDA_FAIL(CDA_ERR_NOT_INITIALIZED, "Module(s) was not mapped");
  // Only the first module must be auxiliary; the kind of the second is not tested. aux_create
  // receives the second module's handle itself along with its device.
  if (!is_aux(a))
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Hw acc module doesn't support auxilary function");
  if (!a->aux_create) return unsupported(a, "aux_create", true);
  return a->aux_create(module, dev, arg, out);
}

int mod_dev_disconnect(void* aux, void* dev) {
  module_desc* a = as_module(aux);
  // Needs only the auxiliary module, not the one that was given to connect_auxmod_to_dev.
  if (int rc = check_call(a, dev != nullptr); rc != CDA_SUCCESS) return rc;
  if (!is_aux(a))
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "The hw acc module doesn't support auxillary disconnect");
  if (!a->aux_release) return unsupported(a, "aux_release", false);
  return a->aux_release(dev);
}

int mod_dev_malloc(void* module, void* dev, uint64_t size, void** vaddr, uint64_t* paddr,
                   void* opts) {
  module_desc* m = as_module(module);
  // A size of 0 is refused here, before the module sees it. opts may be null and is passed on as
  // it is.
  if (int rc = check_call(m, dev && size && vaddr && paddr, "The aux module doesn't support malloc");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->memalloc) return unsupported(m, "malloc", true);
  return m->memalloc(dev, size, vaddr, paddr, opts);
}

int mod_dev_mfree(void* module, void* dev, void* vaddr) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev && vaddr, "The aux module doesn't support mfree");
      rc != CDA_SUCCESS)
    return rc;
  // A missing memfree is logged and reported as success, whereas a missing memalloc is an error,
  // because its caller expects an address.
  if (!m->memfree) return unsupported(m, "mfree", false);
  return m->memfree(dev, vaddr);
}

int mod_dev_mmap(void* module, void* dev, void* buf, uint64_t size, void* sg_list,
                 uint64_t* sg_list_bytes, void* opts) {
  module_desc* m = as_module(module);
  // Apart from opts, each pointer must be set and the size must not be 0; the module is not called
  // otherwise.
  if (int rc = check_call(m, dev && buf && size && sg_list && sg_list_bytes,
                          "The aux module doesn't support mmap");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->memmap) return unsupported(m, "mmap", true);
  return m->memmap(dev, buf, size, sg_list, sg_list_bytes, opts);
}

int mod_dev_munmap(void* module, void* dev, void* buf) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev && buf, "The aux module doesn't support munmap");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->memunmap) return unsupported(m, "munmap", false);
  return m->memunmap(dev, buf);
}

int mod_dev_ilock(void* module, void* dev, int type, int count, void* opts) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev != nullptr, "The aux module doesn't support ilock");
      rc != CDA_SUCCESS)
    return rc;
  // Counts as handing back a result although it has no output: success would tell the caller that
  // it holds the interrupt. The matching unlock only logs a missing entry point.
  if (!m->interrupt_lock) return unsupported(m, "ilock", true);
  return m->interrupt_lock(dev, type, count, opts);
}

int mod_dev_iunlock(void* module, void* dev) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev != nullptr, "The aux module doesn't support iunlock");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->interrupt_unlock) return unsupported(m, "iunlock", false);
  return m->interrupt_unlock(dev);
}

int mod_dev_irequest(void* module, void* dev, int vector, uint64_t timeout, bool flag,
                     void* opts) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev != nullptr, "The aux module doesn't support irequest");
      rc != CDA_SUCCESS)
    return rc;
  if (!m->interrupt_request) return unsupported(m, "irequest", true);
  // The module takes an int of microseconds: a longer wait is the longest it can.
  const int us = timeout > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
  // A timeout of 3000000000 arrives as 2147483647, about 36 minutes. The largest 64-bit value is
  // cut the same way, so the module never gets a negative time from here.
  return m->interrupt_request(dev, vector, us, flag, opts);
}

int mod_dev_icancel(void* module, void* dev, int vector) {
  module_desc* m = as_module(module);
  if (int rc = check_call(m, dev != nullptr, "The aux module doesn't support icancel");
      rc != CDA_SUCCESS)
    return rc;
  // A module that cannot cancel reports success and leaves only a log entry, so success is no
  // proof that a wait was ended.
  if (!m->interrupt_cancel) return unsupported(m, "icancel", false);
  return m->interrupt_cancel(dev, vector);
}

int mod_dev_rr(void* module, void* dev, uint64_t offset, void* opts, uint64_t* value) {
  return register_dispatch(module, dev, offset, opts, value, true);
}

int mod_dev_rw(void* module, void* dev, uint64_t offset, void* opts, uint64_t value) {
  // Passes the address of the local copy, since reads and writes share one path; the caller's
  // variable cannot change.
  return register_dispatch(module, dev, offset, opts, &value, false);
}

int dump_list_devices(void* module) {
  slist* list = nullptr;
  // A module without devices ends here with an error rather than printing nothing. mod_init must
  // have run before.
  if (int rc = get_list_devices(module, &list); rc != CDA_SUCCESS) return rc;
  for (slist_node* node = list->head; node; node = node->next) dump_device(node->data);
  return CDA_SUCCESS;
}
