#pragma once
// Module loader: finds hardware-access module libraries in a "mods" folder,
// loads them, resolves the entry points their capability word announces, and
// forwards each operation to the module that was asked for. Serves outside
// clients; the library itself never calls it.

#include <cstdint>

#include "cda/cda_list.h"
#include "cda/cda_module.h"

constexpr const char mods_dir[] = "mods";
constexpr const char mod_ext[] = ".so";
constexpr size_t MOD_NAME_SIZE = 32;

// The entry points' shapes, as the module interface defines them.
using mod_set_mod_path_fn = int (*)(const char* path);
using hw_get_module_capabilities_fn = int (*)(uint32_t* caps);
using hw_get_module_name_fn = int (*)(char* buf, uint32_t len);
using hw_parse_param_fn = int (*)(int opt, char* arg, void* params);
using hw_init_fn = int (*)(void* params, void** session);
using hw_list_devices_fn = int (*)(void* session, void** devices);
using hw_open_device_fn = int (*)(void* session, void* dev, void* ctx, void** opened);
using hw_close_device_fn = int (*)(void* dev);
using hw_get_device_structure_fn = int (*)(void* dev, void** out);
using hw_release_fn = int (*)(void* session);
// An auxiliary module attaches to a device of another module.
using aux_create_fn = int (*)(void* module, void* dev, void* arg, void** out);
using aux_release_fn = int (*)(void* dev);
using regread8_fn = int (*)(void* dev, uint64_t offset, uint8_t* value, void* opts);
using regwrite8_fn = int (*)(void* dev, uint64_t offset, uint8_t value, void* opts);
using regread16_fn = int (*)(void* dev, uint64_t offset, uint16_t* value, void* opts);
using regwrite16_fn = int (*)(void* dev, uint64_t offset, uint16_t value, void* opts);
using regread32_fn = int (*)(void* dev, uint64_t offset, uint32_t* value, void* opts);
using regwrite32_fn = int (*)(void* dev, uint64_t offset, uint32_t value, void* opts);
using regread64_fn = int (*)(void* dev, uint64_t offset, uint64_t* value, void* opts);
using regwrite64_fn = int (*)(void* dev, uint64_t offset, uint64_t value, void* opts);
using regread_fn = int (*)(void* dev, uint64_t offset, void* buf, uint64_t* len, void* opts);
using regwrite_fn = int (*)(void* dev, uint64_t offset, void* buf, uint64_t len, void* opts);
using memalloc_fn = int (*)(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void* opts);
using memfree_fn = int (*)(void* dev, void* vaddr);
using memmap_fn = int (*)(void* dev, void* buf, uint64_t size, void* sg_list,
                          uint64_t* sg_list_bytes, void* opts);
using memunmap_fn = int (*)(void* dev, void* buf);
using memread_fn = int (*)(void* dev, uint64_t addr, void* buf, uint64_t* len, void* opts);
using memwrite_fn = int (*)(void* dev, uint64_t addr, void* buf, uint64_t len, void* opts);
using interrupt_lock_fn = int (*)(void* dev, int type, int count, void* opts);
using interrupt_unlock_fn = int (*)(void* dev);
using interrupt_request_fn = int (*)(void* dev, int vector, int timeout, bool flag, void* opts);
using interrupt_cancel_fn = int (*)(void* dev, int vector);
using sem_aquire_fn = int (*)(void* dev, int id, uint64_t timeout, void* opts);
using sem_release_fn = int (*)(void* dev, int id, void* opts);

// One loaded module (zeroed when created).
struct module_desc {
  uint32_t caps;
  char name[MOD_NAME_SIZE];
  char path[CDA_MODULE_PATH_SIZE];
  void* handle;
  uint8_t mapped;
  void* session;        // filled by mod_init
  uint8_t in_fallback;  // a register access is being emulated with other widths
  // Null when the module lacks it.
  mod_set_mod_path_fn mod_set_mod_path;
  hw_get_module_capabilities_fn hw_get_module_capabilities;
  hw_get_module_name_fn hw_get_module_name;
  hw_parse_param_fn hw_parse_param;
  hw_init_fn hw_init;
  hw_list_devices_fn hw_list_devices;
  hw_open_device_fn hw_open_device;
  hw_close_device_fn hw_close_device;
  hw_get_device_structure_fn hw_get_device_structure;
  hw_release_fn hw_release;
  aux_create_fn aux_create;
  aux_release_fn aux_release;
  regread8_fn regread8;
  regwrite8_fn regwrite8;
  regread16_fn regread16;
  regwrite16_fn regwrite16;
  regread32_fn regread32;
  regwrite32_fn regwrite32;
  regread64_fn regread64;
  regwrite64_fn regwrite64;
  regread_fn regread;
  regwrite_fn regwrite;
  memalloc_fn memalloc;
  memfree_fn memfree;
  memmap_fn memmap;
  memunmap_fn memunmap;
  memread_fn memread;
  memwrite_fn memwrite;
  interrupt_lock_fn interrupt_lock;
  interrupt_unlock_fn interrupt_unlock;
  interrupt_request_fn interrupt_request;
  interrupt_cancel_fn interrupt_cancel;
  sem_aquire_fn sem_aquire;
  sem_release_fn sem_release;
  // The checked file the library was loaded from (through its /proc/self/fd
  // name). Kept open while loaded, so no later module reuses that name.
  int fd;
};

// Loads every module of the folder "mods" inside path (the current folder
// when null) into mods; path is a heap string that is freed here. names, when
// given, receives the module names joined by ", ".
int scan_mods(const char* path, slist* mods, char* names, size_t names_size);
int map_mod(slist* mods, char* name, void** module);
// Unloads and frees every module; the list stays, empty and reusable.
int release_mods(slist* mods);
char* get_mod_name(void* module);
uint32_t get_mod_caps(void* module);

int mod_parse_param(void* module, int opt, char* arg, void* params);
int mod_init(void* module, void* params);
int mod_release(void* module);
int get_list_devices(void* module, slist** list);
int mod_dev_open(void* module, void* dev, int n, void* ctx, void** opened);
int mod_dev_get_device_struct(void* module, void* dev, void** out);
int mod_dev_close(void* module, void* dev);
int connect_auxmod_to_dev(void* aux, void* module, void* dev, void* arg, void** out);
int mod_dev_disconnect(void* aux, void* dev);
int mod_dev_malloc(void* module, void* dev, uint64_t size, void** vaddr, uint64_t* paddr,
                   void* opts);
int mod_dev_mfree(void* module, void* dev, void* vaddr);
int mod_dev_mmap(void* module, void* dev, void* buf, uint64_t size, void* sg_list,
                 uint64_t* sg_list_bytes, void* opts);
int mod_dev_munmap(void* module, void* dev, void* buf);
int mod_dev_ilock(void* module, void* dev, int type, int count, void* opts);
int mod_dev_iunlock(void* module, void* dev);
int mod_dev_irequest(void* module, void* dev, int vector, uint64_t timeout, bool flag,
                     void* opts);
int mod_dev_icancel(void* module, void* dev, int vector);
// One register access of the width the BAR option gives, emulated with other
// widths when the module lacks that one.
int mod_dev_rr(void* module, void* dev, uint64_t offset, void* opts, uint64_t* value);
int mod_dev_rw(void* module, void* dev, uint64_t offset, void* opts, uint64_t value);
int dump_list_devices(void* module);
