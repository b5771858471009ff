/*
 * Keeps lists of option records of varying size, where a list owns heap copies of what callers
 * pass in. A list begins in create_opts or copy_opts, grows through add_opt, is searched by type
 * and ends in realease_opts, which frees the copies before the list itself. The caller's own
 * record can therefore go away right after add_opt.
 */
#include <cstdlib>
#include <cstring>

#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_result.h"

namespace {

bool option_valid(const option* opt) {
  return opt && opt->type >= OPTION_BAR && opt->type <= OPTION_TYPE_3 && opt->size != 0;
}

// The size field counts the whole record, so a larger structure that starts with an option is
// copied to its end. Pointers inside it are copied as they are, and their targets stay shared.
option* copy_option(const option* opt) {
  auto* copy = static_cast<option*>(malloc(opt->size));
  if (copy) memcpy(copy, opt, opt->size);
  return copy;
}

}  // namespace

void* create_opts() {
  CDA_LOG(2, "Create new list of options");
  return create_list(true);
}

void add_opt(void* list, void* opt_ptr) {
  if (!list) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong options pointer");
    return;
  }
  auto* opt = static_cast<option*>(opt_ptr);
  if (!option_valid(opt)) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid option");
    return;
  }
  CDA_LOG(2, "Add new option %p", opt_ptr);
  option* copy = copy_option(opt);
  if (!copy) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for new option");
    return;
  }
  auto* l = static_cast<slist*>(list);
  const uint32_t before = l->size == sizeof(slist) ? l->count : 0;
  push_data(l, copy);
  // The growth of count is the sign that the list took the copy. If it did not grow, or the list
  // header is not valid, nobody owns the copy and it would leak.
  if (l->size != sizeof(slist) || l->count == before) free(copy);
}

option* get_opt_by_type(void* list, option_type type) {
  if (!list) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong options pointer");
    return nullptr;
  }
  CDA_LOG(2, "Find option by type");
  auto* l = static_cast<slist*>(list);
  // Every register access looks its BAR up here. Unless the walk would trace
  // (level 3) or meet a walk in progress, reading the nodes gives the same
  // answer without allocating the walker.
  if (!CDA_LOG_ON(3) && l->size == sizeof(slist) && l->head && !l->iterators) {
    for (slist_node* node = l->head; node; node = node->next) {
      auto* opt = static_cast<option*>(node->data);
      // Leaving early is fine here because no walker was allocated, unlike in the loop below.
      if (opt->type == type) return opt;
    }
    return nullptr;
  }
  option* found = nullptr;
  // Walk to the end whatever is found, so that the walker is released.
  for (auto* opt = static_cast<option*>(iterate(l)); opt; opt = static_cast<option*>(next(l))) {
    CDA_LOG(3, "Check option %p type %d size %zu", static_cast<void*>(opt), opt->type,
            static_cast<size_t>(opt->size));
    if (!found && opt->type == type) {
      found = opt;
      CDA_LOG(3, "Option %p found", static_cast<void*>(opt));
    }
  }
  return found;
}

void remove_opt(void* list, void* opt_ptr) {
  if (!list) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong options pointer");
    return;
  }
  auto* opt = static_cast<option*>(opt_ptr);
  // Type and size are read before membership is known, so the pointer must be readable. It is the
  // list's copy, as get_opt_by_type returns it, not the record once given to add_opt.
  if (!option_valid(opt)) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong option pointer");
    return;
  }
  CDA_LOG(2, "Remove option %p", opt_ptr);
  // Only the list's own copy is freed; a foreign pointer leaves everything alone.
  if (remove_data(static_cast<slist*>(list), opt) == opt) free(opt);
}

void realease_opts(void* list) {
  if (!list) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong options pointer");
    return;
  }
  auto* l = static_cast<slist*>(list);
  if (l->size != sizeof(slist)) {
    free_list(l);  // records the corruption
    return;
  }
  while (void* opt = pop_data(l)) {
    CDA_LOG(2, "Release option %p", opt);
    free(opt);
  }
  free_list(l);
  CDA_LOG(2, "Release option list");
}

void* copy_opts(void* list) {
  CDA_LOG(2, "Create new list of options");
  slist* copy = create_list(true);
  if (!copy) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for options copy");
    return nullptr;
  }
  auto* l = static_cast<slist*>(list);
  for (auto* opt = static_cast<option*>(iterate(l)); opt; opt = static_cast<option*>(next(l))) {
    if (!option_valid(opt)) {
      CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid option");
      // An option that is invalid or cannot be copied is skipped, so the new list may be shorter
      // than the source and still be returned.
      continue;
    }
    option* dup = copy_option(opt);
    if (!dup) {
      CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for new option");
      continue;
    }
    push_data(copy, dup);
  }
  CDA_LOG(2, "Make copy of options");
  return copy;
}
