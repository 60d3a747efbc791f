// The transport of the VFS in the prefetch tests, in place of the stack's
// (src/sqlite/transport.cpp): every database file opens its handle on the
// record the test names, a cache layer over the programmable transport, so
// the test sees each request the layer makes for the VFS's reads and
// prefetches.
#pragma once

#include "vorn.h"

namespace vs {

// Files opened from now on read through layer (which must outlive them).
void use_layer(const vorn_backend *layer);

}  // namespace vs
