// A hardware-access module for the module loader's tests, built in several
// variants: FAKE_NAME and FAKE_CAPS are what it reports, FAKE_EXPORTS (in
// capability bits) the entry-point groups it really has. FAKE_AUX gives the
// auxiliary entry points in place of the session ones; FAKE_NO_CAPS,
// FAKE_NO_NAME and FAKE_NO_DEVSTRUCT leave those entry points out;
// FAKE_DEVICES is the number of devices its session lists.
//
// Every call is logged ("regread16 8;"), and a 64-byte register file stands
// behind the register entry points (little-endian lanes). The tests reach the
// log and the registers through fake_log, fake_clear and fake_regs.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cda/cda_list.h"    // record layouts only: nothing of the library is linked
#include "cda/cda_module.h"

#ifndef FAKE_EXPORTS
// The groups really built default to the ones reported. Setting both lets a variant report a group
// whose symbols are absent, or carry one it does not report.
#define FAKE_EXPORTS FAKE_CAPS
#endif
#ifndef FAKE_DEVICES
// Must stay within 0 to 2, because hw_init indexes devices and nodes with it and both hold two
// entries.
#define FAKE_DEVICES 2
#endif

// C linkage keeps the symbol name unmangled so that it can be looked up by name, and default
// visibility exports it even from a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

char log_text[8192];
uint8_t regs[64];
pci_dev devices[2];
#ifndef FAKE_AUX
// Only the address counts: it is the session handle that hw_init gives out and the other session
// calls compare against.
int session_cookie;
// List and nodes are static storage, so hw_init can rebuild them without allocating and no caller
// may free them.
slist_node nodes[2];
slist device_list;
#endif

// Appends one entry at the current end of the text. Both steps are bounded by the space left, so a
// full log cuts entries short but stays terminated: with 8191 characters used, vsnprintf has room
// for the terminator alone and strncat may add 0 characters.
void note(const char* format, ...) {
  const size_t used = strlen(log_text);
  va_list args;
  va_start(args, format);
  vsnprintf(log_text + used, sizeof(log_text) - used, format, args);
  va_end(args);
  strncat(log_text, ";", sizeof(log_text) - strlen(log_text) - 1);
}

// Turns a device pointer into a stable number for the log. It compares addresses without
// dereferencing, so a foreign or null pointer simply gives -1.
int index_of(void* dev) {
  for (int k = 0; k < 2; ++k)
    if (dev == &devices[k]) return k;
  return -1;
}

template <typename T>
int read_reg(const char* what, uint64_t offset, T* value) {
  // Logged before the range check, so refused accesses show up in the log too.
  note("%s %llu", what, static_cast<unsigned long long>(offset));
  // Subtracting on the constant side cannot wrap, whereas offset + sizeof(T) could for a huge
  // offset. A 4-byte read is accepted up to offset 60; from 61 on it fails and leaves *value
  // untouched. Alignment is not demanded.
  if (offset > sizeof(regs) - sizeof(T)) return -1;
  uint64_t v = 0;
  // Bytes 0x34, 0x12 read as 16 bits give 0x1234. Each byte is widened to 64 bits first, since a
  // shift by up to 56 would overflow an int.
  for (size_t k = 0; k < sizeof(T); ++k) v |= uint64_t{regs[offset + k]} << (8 * k);
  *value = static_cast<T>(v);
  return 0;
}

template <typename T>
int write_reg(const char* what, uint64_t offset, T value) {
  note("%s %llu=0x%llx", what, static_cast<unsigned long long>(offset),
       static_cast<unsigned long long>(value));
  if (offset > sizeof(regs) - sizeof(T)) return -1;
  // The inverse of read_reg, independent of the host's byte order: 0x1234 written at 8 puts 0x34
  // at 8 and 0x12 at 9.
  for (size_t k = 0; k < sizeof(T); ++k) regs[offset + k] = static_cast<uint8_t>(value >> (8 * k));
  return 0;
}

}  // namespace

// Returns the live buffer, so later calls change the text behind the pointer.
FAKE_EXPORT const char* fake_log() { return log_text; }
// Ending the text at its first byte is enough, because note looks for the end with strlen. The
// registers keep their contents.
FAKE_EXPORT void fake_clear() { log_text[0] = '\0'; }
FAKE_EXPORT uint8_t* fake_regs() { return regs; }
FAKE_EXPORT const char* fake_name() { return FAKE_NAME; }

#ifndef FAKE_NO_CAPS
FAKE_EXPORT int hw_get_module_capabilities(uint32_t* caps) {
  *caps = FAKE_CAPS;
  return 0;
}
#endif

#ifndef FAKE_NO_NAME
FAKE_EXPORT int hw_get_module_name(char* buf, uint32_t len) {
  strncpy(buf, FAKE_NAME, len);
  return 0;
}
#endif

FAKE_EXPORT int mod_set_mod_path(const char* path) {
  note("path %s", path);
  return 0;
}

FAKE_EXPORT int hw_parse_param(int opt, char* arg, void*) {
  note("parse %c %s", opt, arg ? arg : "-");
  return 0;
}

#ifndef FAKE_NO_DEVSTRUCT
// A device handle is already the record itself in this module, so it is handed straight back.
FAKE_EXPORT int hw_get_device_structure(void* dev, void** out) {
  note("structure %d", index_of(dev));
  *out = dev;
  return 0;
}
#endif

#ifdef FAKE_AUX
FAKE_EXPORT int aux_create(void* module, void* dev, void* arg, void** out) {
  // Logs raw addresses, because the device comes from the caller and index_of would not know it. A
  // non-null arg must be a C string.
  note("aux_create %p %p %s", module, dev, arg ? static_cast<const char*>(arg) : "-");
  *out = dev;
  return 0;
}
FAKE_EXPORT int aux_release(void* dev) {
  note("aux_release %p", dev);
  return 0;
}
#else
FAKE_EXPORT int hw_init(void*, void** session) {
  note("init");
  // Starts from an empty list on each call. A tail left from an earlier init would otherwise link
  // the reused nodes into a loop.
  device_list = slist{};
  device_list.size = sizeof(slist);
  for (int k = 0; k < FAKE_DEVICES; ++k) {
    devices[k].size = sizeof(pci_dev);
    devices[k].bus = static_cast<uint8_t>(k + 1);
    // The node ends the list for now; the next round links its successor through tail. Two devices
    // give buses 1 and 2 in that order.
    nodes[k] = slist_node{&devices[k], nullptr};
    if (device_list.tail)
      device_list.tail->next = &nodes[k];
    else
      device_list.head = &nodes[k];
    device_list.tail = &nodes[k];
    device_list.count++;
  }
  *session = &session_cookie;
  return 0;
}
FAKE_EXPORT int hw_list_devices(void* session, void** list) {
  note("list");
  // A foreign session is refused after being logged, and *list stays as it was.
  if (session != &session_cookie) return -1;
  *list = &device_list;
  return 0;
}
// The opened handle is the device pointer itself, so later calls still log its index. A non-null
// ctx must be a C string.
FAKE_EXPORT int hw_open_device(void* session, void* dev, void* ctx, void** opened) {
  note("open %d %s", index_of(dev), ctx ? static_cast<const char*>(ctx) : "-");
  if (session != &session_cookie) return -1;
  *opened = dev;
  return 0;
}
FAKE_EXPORT int hw_close_device(void* dev) {
  note("close %d", index_of(dev));
  return 0;
}
FAKE_EXPORT int hw_release(void* session) {
  note("release");
  return session == &session_cookie ? 0 : -1;
}
#endif

#if (FAKE_EXPORTS) & 0x1
// The device argument is ignored by the register calls, so both devices share one register file.
FAKE_EXPORT int regread8(void*, uint64_t offset, uint8_t* value, void*) {
  return read_reg("regread8", offset, value);
}
FAKE_EXPORT int regwrite8(void*, uint64_t offset, uint8_t value, void*) {
  return write_reg("regwrite8", offset, value);
}
#endif
#if (FAKE_EXPORTS) & 0x2
FAKE_EXPORT int regread16(void*, uint64_t offset, uint16_t* value, void*) {
  return read_reg("regread16", offset, value);
}
FAKE_EXPORT int regwrite16(void*, uint64_t offset, uint16_t value, void*) {
  return write_reg("regwrite16", offset, value);
}
#endif
#if (FAKE_EXPORTS) & 0x4
FAKE_EXPORT int regread32(void*, uint64_t offset, uint32_t* value, void*) {
  return read_reg("regread32", offset, value);
}
FAKE_EXPORT int regwrite32(void*, uint64_t offset, uint32_t value, void*) {
  return write_reg("regwrite32", offset, value);
}
#endif
#if (FAKE_EXPORTS) & 0x8
FAKE_EXPORT int regread64(void*, uint64_t offset, uint64_t* value, void*) {
  return read_reg("regread64", offset, value);
}
FAKE_EXPORT int regwrite64(void*, uint64_t offset, uint64_t value, void*) {
  return write_reg("regwrite64", offset, value);
}
#endif
#if (FAKE_EXPORTS) & 0x10
FAKE_EXPORT int regread(void*, uint64_t offset, void* buf, uint64_t* len, void*) {
  note("regread %llu+%llu", static_cast<unsigned long long>(offset),
       static_cast<unsigned long long>(*len));
  // Checking offset first keeps the subtraction from wrapping. Offset 60 takes 4 bytes but not 5,
  // and offset 64 is accepted with length 0.
  if (offset > sizeof(regs) || *len > sizeof(regs) - offset) return -1;
  memcpy(buf, regs + offset, *len);
  return 0;
}
FAKE_EXPORT int regwrite(void*, uint64_t offset, void* buf, uint64_t len, void*) {
  note("regwrite %llu+%llu", static_cast<unsigned long long>(offset),
       static_cast<unsigned long long>(len));
  if (offset > sizeof(regs) || len > sizeof(regs) - offset) return -1;
  memcpy(regs + offset, buf, len);
  return 0;
}
#endif
#if (FAKE_EXPORTS) & 0x100
FAKE_EXPORT int memalloc(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void*) {
  // Nothing is allocated: whatever the size, the caller gets the 64-byte register file and one
  // fixed bus address.
  note("memalloc %d %llu", index_of(dev), static_cast<unsigned long long>(size));
  *vaddr = regs;
  *paddr = 0x1000;
  return 0;
}
FAKE_EXPORT int memfree(void* dev, void* vaddr) {
  // The second number is 1 if the address is the one memalloc gives out, otherwise 0; the call
  // succeeds either way.
  note("memfree %d %d", index_of(dev), vaddr == regs);
  return 0;
}
#endif
#if (FAKE_EXPORTS) & 0x200
FAKE_EXPORT int memmap(void* dev, void*, uint64_t size, void*, uint64_t* sg_list_bytes, void*) {
  // Reports 16 bytes of list without writing an entry, so the buffer's contents must not be relied
  // on.
  note("memmap %d %llu", index_of(dev), static_cast<unsigned long long>(size));
  *sg_list_bytes = 16;
  return 0;
}
FAKE_EXPORT int memunmap(void* dev, void*) {
  note("memunmap %d", index_of(dev));
  return 0;
}
#endif
#if (FAKE_EXPORTS) & 0x400
FAKE_EXPORT int memread(void*, uint64_t, void*, uint64_t*, void*) {
  note("memread");
  return 0;
}
FAKE_EXPORT int memwrite(void*, uint64_t, void*, uint64_t, void*) {
  note("memwrite");
  return 0;
}
#endif
#if (FAKE_EXPORTS) & 0x1000
FAKE_EXPORT int interrupt_lock(void* dev, int type, int count, void*) {
  note("ilock %d %d %d", index_of(dev), type, count);
  return 0;
}
FAKE_EXPORT int interrupt_unlock(void* dev) {
  note("iunlock %d", index_of(dev));
  return 0;
}
FAKE_EXPORT int interrupt_request(void* dev, int vector, int timeout, bool flag, void*) {
  note("irequest %d %d %d %d", index_of(dev), vector, timeout, flag);
  // A result other than 0 shows whether a caller passes the value on or flattens it to plain
  // success.
  return 2;
}
FAKE_EXPORT int interrupt_cancel(void* dev, int vector) {
  note("icancel %d %d", index_of(dev), vector);
  return 0;
}
#endif
#if (FAKE_EXPORTS) & 0x2000
FAKE_EXPORT int sem_aquire(void*, int id, uint64_t, void*) {
  note("sem_aquire %d", id);
  return 0;
}
FAKE_EXPORT int sem_release(void*, int id, void*) {
  note("sem_release %d", id);
  return 0;
}
#endif
