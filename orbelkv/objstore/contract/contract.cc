/*
 * Defines the shared lost-condition error and the conditional store interface's virtual
 * destructor.
 */
#include "orbelkv/objstore/contract/contract.h"

namespace orbelkv::contract {

const base::Error ErrPreconditionFailed = base::NewError("orbelkv: object precondition failed");

ConditionalObjectStore::~ConditionalObjectStore() = default;

}  // namespace orbelkv::contract
