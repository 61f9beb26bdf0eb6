#include "src/vector/hnsw/index/query_buffers.h"

#include "src/common/check.h"

namespace kovadb::hnsw::query_buffers {
namespace {

// Trivially destructible, so it stays readable while the thread's other locals are torn down.
thread_local bool tls_borrowed = false;
thread_local bool tls_torn_down = false;

struct ThreadBuffers {
  QueryBuffers buffers;
  ~ThreadBuffers() { tls_torn_down = true; }
};

QueryBuffers* acquire() {
  KOVA_CHECK(!tls_torn_down, "query buffers used while the thread is ending");
  KOVA_CHECK(!tls_borrowed, "query buffers already borrowed on this thread");
  thread_local ThreadBuffers tls;
  tls_borrowed = true;
  return &tls.buffers;
}

}  // namespace

Lease::Lease() : buffers_(acquire()) {}
Lease::~Lease() { tls_borrowed = false; }

}  // namespace kovadb::hnsw::query_buffers
