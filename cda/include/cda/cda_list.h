#pragma once
// Singly linked lists of untyped pointers with per-thread or shared walkers,
// option lists, and a few operating-system helpers.

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

struct slist_node {
  void* data;  // not owned by the list
  slist_node* next;
};

struct slist_iterator {
  uint8_t per_thread;  // 1: belongs to the thread tid; 0: the shared walker
  uint32_t tid;
  slist_node* node;  // what the next call of next() returns; null at the end
  slist_iterator* link;
};

struct slist {
  uint64_t size;  // validity tag: sizeof(slist)
  uint8_t per_thread;
  uint32_t count;
  slist_node* head;
  slist_node* tail;
  slist_iterator* iterators;  // newest first
};

slist* create_list(bool per_thread);
void push_data(slist* list, void* data);
void* pop_data(slist* list);
void* remove_data(slist* list, void* data);
void* iterate(slist* list, bool per_thread);
void* iterate(slist* list);  // per-thread walk
void* next(slist* list);
void free_list(slist* list);

enum option_type : uint32_t {
  OPTION_BAR = 1,
  OPTION_TYPE_2 = 2,  // accepted, never built or read
  OPTION_TYPE_3 = 3,  // accepted, never built or read
};

// Head of every option record; `size` is the whole record's byte size.
struct option {
  uint32_t type;
  uint64_t size;
};

struct bar_option {
  uint32_t type;  // OPTION_BAR
  uint64_t size;  // sizeof(bar_option), 24
  uint8_t width;  // access width in bits
  uint8_t bar;    // BAR number 0..5
};
static_assert(sizeof(bar_option) == 24);

void* create_opts();
void add_opt(void* list, void* option);
option* get_opt_by_type(void* list, option_type type);
void remove_opt(void* list, void* option);
void realease_opts(void* list);
void* copy_opts(void* list);

int osi_get_tid();
void osi_cond_init(pthread_cond_t* cond);
int osi_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timeval* abs);
char* get_app_path();
int cur_time();
