// Consistency checks of the store that any test can call after any step.
#pragma once

#include <string>

#include "store/vram_store.h"

namespace orbelune {

// Every chunk has exactly one good copy: in one slot, or in one device buffer
// that is not the spare; no two slots hold the same chunk; at most one slot is
// empty, and exactly when there is no spare buffer. Empty text when sound,
// otherwise what is wrong.
std::string CheckChunkInvariants(const VramStore& store);

// Free entries are non-empty, multiples of 4096 (when `granular`), inside the
// store and pairwise disjoint.
std::string CheckFreeList(const VramStore& store, bool granular = true);

}  // namespace orbelune
