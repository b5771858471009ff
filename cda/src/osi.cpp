/*
 * Wraps a few Linux services: a cached thread id, a condition wait with an absolute deadline, and
 * the directory of the running executable.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cda/cda_list.h"
#include "cda/cda_result.h"

namespace {
// Zero means not fetched yet, so later calls on a thread skip the system call.
thread_local uint32_t tl_tid = 0;
}

int osi_get_tid() {
  if (tl_tid == 0) {
    long tid = syscall(SYS_gettid);
    tl_tid = tid > 0 ? static_cast<uint32_t>(tid) : static_cast<uint32_t>(pthread_self());
  }
  return static_cast<int>(tl_tid);
}

void osi_cond_init(pthread_cond_t*) {}

int osi_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timeval* abs) {
  timespec ts{};
  ts.tv_sec = abs->tv_sec;
  long nsec = static_cast<long>(abs->tv_usec) * 1000;
  // pthread_cond_timedwait rejects a tv_nsec of a full second or more; a tv_usec of 1500000
  // becomes one second and 500000000 ns.
  if (nsec >= 1000000000L) {
    ts.tv_sec += 1;
    nsec -= 1000000000L;
  }
  ts.tv_nsec = nsec;
  int rc = pthread_cond_timedwait(cond, mutex, &ts);
  if (rc == 0) return CDA_SUCCESS;
  return rc == ETIMEDOUT ? CDA_ERR_TIMED_OUT : CDA_ERR_OTHER;
}

char* get_app_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return nullptr;
  buf[n] = '\0';
  // Cuts off the program name; the caller must free the strdup copy.
  if (char* slash = strrchr(buf, '/')) *slash = '\0';
  return strdup(buf);
}

int cur_time() { return 0; }
