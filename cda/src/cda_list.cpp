/*
 * Keeps a singly linked list of the caller's pointers together with the cursors of the walks in
 * progress over it. New elements go in at the tail and pop_data takes them from the head, so the
 * list works as a queue. A walk begins with iterate, which hands out the first element, and goes
 * on with next until that returns null and frees the cursor. The cursors hang on the list itself,
 * so a removal can move them off a node before it is freed. No lock is taken here, even for
 * per-thread cursors.
 */
#include "cda/cda_list.h"

#include <cstdlib>

#include "cda/cda_log.h"
#include "cda/cda_result.h"

namespace {

// The size field doubles as a validity mark: create_list sets it to sizeof(slist) and free_list
// clears it.
bool list_ok(const slist* list) {
  if (!list) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "List pointer is NULL");
    return false;
  }
  if (list->size != sizeof(slist)) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "List structure is corrupted");
    return false;
  }
  return true;
}

// A shared cursor answers to every thread, a per-thread one only to the thread that created it.
bool is_callers(const slist_iterator* it, uint32_t tid) {
  return !it->per_thread || it->tid == tid;
}

// A per-thread request also accepts a shared cursor if that comes first in the chain; a shared
// request never takes a per-thread one.
slist_iterator* find_iterator(slist* list, bool per_thread, uint32_t tid) {
  for (slist_iterator* it = list->iterators; it; it = it->link) {
    if (per_thread ? is_callers(it, tid) : !it->per_thread) return it;
  }
  return nullptr;
}

void unlink_iterator(slist* list, slist_iterator* victim) {
  // Walking by the address of each link lets the first cursor be unlinked like the others.
  for (slist_iterator** p = &list->iterators; *p; p = &(*p)->link) {
    if (*p == victim) {
      *p = victim->link;
      return;
    }
  }
}

// Unlinks `node` (whose predecessor is prev) and keeps every walk in place.
void* remove_node(slist* list, slist_node* prev, slist_node* node) {
  if (prev)
    prev->next = node->next;
  else
    list->head = node->next;
  // When the only node goes, prev is null, so the tail becomes null along with the head.
  if (list->tail == node) list->tail = prev;
  if (!list->head) {
    // Every walk in progress ends with the last element.
    while (slist_iterator* it = list->iterators) {
      list->iterators = it->link;
      CDA_LOG(3, "List %p release iterator %p", static_cast<void*>(list), static_cast<void*>(it));
      free(it);
    }
  } else {
    for (slist_iterator* it = list->iterators; it; it = it->link) {
      // A cursor holds the node to hand out next. With A, B, C and A already handed out, removing
      // B moves the cursor to C.
      if (it->node == node) it->node = node->next;
    }
  }
  list->count--;
  void* data = node->data;
  CDA_LOG(3, "List %p remove node %p with data %p", static_cast<void*>(list),
          static_cast<void*>(node), data);
  free(node);
  return data;
}

}  // namespace

slist* create_list(bool per_thread) {
  auto* list = static_cast<slist*>(calloc(1, sizeof(slist)));
  if (!list) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "Cannot allocate memory for list");
    return nullptr;
  }
  list->size = sizeof(slist);
  list->per_thread = per_thread ? 1 : 0;
  CDA_LOG(3, "Create list %p\n", static_cast<void*>(list));
  return list;
}

void push_data(slist* list, void* data) {
  // Nothing is returned, so a caller learns of a failure from an unchanged count, as load_module
  // does.
  if (!list_ok(list)) return;
  auto* node = static_cast<slist_node*>(calloc(1, sizeof(slist_node)));
  if (!node) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "Cannot allocate memory for node");
    return;
  }
  node->data = data;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  list->count++;
  CDA_LOG(3, "List %p add node %p with data %p", static_cast<void*>(list),
          static_cast<void*>(node), data);
}

void* pop_data(slist* list) {
  if (!list_ok(list)) return nullptr;
  if (!list->head) {
    CDA_LOG(3, "Pop data from empty list %p", static_cast<void*>(list));
    return nullptr;
  }
  return remove_node(list, nullptr, list->head);
}

// Compares the pointers themselves and removes the first match only; later duplicates stay.
void* remove_data(slist* list, void* data) {
  if (!list_ok(list)) return nullptr;
  if (!list->head) {
    CDA_LOG(3, "Remove data from empty list %p", static_cast<void*>(list));
    return nullptr;
  }
  slist_node* prev = nullptr;
  for (slist_node* node = list->head; node; prev = node, node = node->next) {
    if (node->data == data) return remove_node(list, prev, node);
  }
  return nullptr;
}

void* iterate(slist* list, bool per_thread) {
  if (!list_ok(list)) return nullptr;
  if (!list->head) {
    CDA_LOG(1, "Iterate empty list %p", static_cast<void*>(list));
    return nullptr;
  }
  const uint32_t tid = static_cast<uint32_t>(osi_get_tid());
  slist_iterator* it = find_iterator(list, per_thread, tid);
  if (it) {
    CDA_LOG(3, "List %p reinit iterator %p", static_cast<void*>(list), static_cast<void*>(it));
  } else {
    it = static_cast<slist_iterator*>(calloc(1, sizeof(slist_iterator)));
    if (!it) {
      CDA_FAIL(CDA_ERR_NO_MEMORY, "Cannot allocate memory for iterator");
      return nullptr;
    }
    it->per_thread = per_thread ? 1 : 0;
    it->tid = tid;
    it->link = list->iterators;
    list->iterators = it;
    CDA_LOG(3, "List %p create new iterator %p", static_cast<void*>(list),
            static_cast<void*>(it));
  }
  // The head is handed out right here, so the cursor starts at the second node, or at null when
  // there is just one.
  it->node = list->head->next;
  CDA_LOG(3, "List %p iterator %p node %p", static_cast<void*>(list), static_cast<void*>(it),
          static_cast<void*>(it->node));
  return list->head->data;
}

void* iterate(slist* list) { return iterate(list, true); }

void* next(slist* list) {
  if (!list_ok(list)) return nullptr;
  if (!list->head) {
    CDA_LOG(1, "Next from empty list %p", static_cast<void*>(list));
    return nullptr;
  }
  const uint32_t tid = static_cast<uint32_t>(osi_get_tid());
  slist_iterator* it = nullptr;
  // New cursors are linked in at the front, so the caller's most recently created one is found
  // first.
  for (slist_iterator* candidate = list->iterators; candidate; candidate = candidate->link) {
    if (is_callers(candidate, tid)) {
      it = candidate;
      break;
    }
  }
  if (!it) {
    CDA_LOG(1, "List %p ha", static_cast<void*>(list));
    return nullptr;
  }
  // The end shows one call after the last element. A walk given up earlier keeps its cursor until
  // it is restarted, the list runs empty or free_list is called.
  if (!it->node) {
    CDA_LOG(3, "List %p iterator %p no more nodes. Release iterator.", static_cast<void*>(list),
            static_cast<void*>(it));
    unlink_iterator(list, it);
    CDA_LOG(3, "List %p complete iterator %p", static_cast<void*>(list), static_cast<void*>(it));
    free(it);
    return nullptr;
  }
  CDA_LOG(3, "List %p iterator %p node %p", static_cast<void*>(list), static_cast<void*>(it),
          static_cast<void*>(it->node));
  slist_node* node = it->node;
  it->node = node->next;
  return node->data;
}

void free_list(slist* list) {
  if (!list_ok(list)) return;
  while (slist_iterator* it = list->iterators) {
    list->iterators = it->link;
    CDA_LOG(1, "List %p incomplete iterator %p\n", static_cast<void*>(list),
            static_cast<void*>(it));
    free(it);
  }
  // The nodes go with the list; their data stays the caller's.
  for (slist_node* node = list->head; node;) {
    slist_node* following = node->next;
    free(node);
    node = following;
  }
  CDA_LOG(3, "Release list %p\n", static_cast<void*>(list));
  list->size = 0;
  free(list);
}
