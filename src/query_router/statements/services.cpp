// What the service statements share. Their runners live in files of their own: VAULT in
// vault.cpp, CACHE in cache.cpp, BLOB and BLOBS in blob.cpp, the checkpoint statements in
// checkpoint.cpp, the chain statements and CLUSTER in chain.cpp.
//
// Each runner first checks, in its own order, the caller's identity and the service slots it
// needs, so a caller learns what is missing before anything is converted or changed. The
// order is part of what callers see: VAULT names the missing vault before the missing
// identity; CACHE, BLOB, BLOBS and the chain ask for the identity first; the checkpoint
// statements need no identity but the checkpoint manager and the blob runtime it runs on.

#include "query_router/query_router.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {

// An identity of no characters names nobody, so it authenticates nobody.
bool identified(const QueryRouter& router) {
  return router.identity().has_value() && !router.identity()->empty();
}

}  // namespace quorvel::query_router
