// Reading SQLite's file format as far as a prefetch needs it: the page size
// the database header states, and the child pages an interior b-tree page
// points to. Pure functions over bytes, without SQLite's routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vsql {

// The page size the 100-byte database header states (its bytes 16-17, 1
// meaning 65536), or 0 when the bytes are not a database header of a valid
// page size (a power of two from 512 to 65536).
int header_page_size(const unsigned char *head, size_t len);

// The kinds of b-tree page, by their first header byte.
enum class PageKind { kOther, kIndexInterior, kTableInterior, kIndexLeaf, kTableLeaf };

// The kind of page pgno (1-based; page 1's b-tree header follows the
// database header at byte 100) of page_size bytes.
PageKind page_kind(const unsigned char *page, int page_size, uint32_t pgno);

// The child pages of an interior page in key order (its cells' left
// children, then the right-most pointer), at most cap of them. Returns how
// many were written, or -1 when the page is not interior or its header or
// a cell pointer lies outside the page or names page 0.
int interior_children(const unsigned char *page, int page_size, uint32_t pgno, uint32_t *out,
                      int cap);

}  // namespace vsql
