/*
 * Gives the corrupt-value error and the cache interface's destructor one definition.
 */
#include "orbelkv/blockcache/blockcache.h"

namespace orbelkv::blockcache {

const base::Error ErrCorruptCachedBlock = base::NewError("orbelkv blockcache: corrupt value");

Cache::~Cache() = default;

}  // namespace orbelkv::blockcache
