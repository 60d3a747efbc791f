// The page size of a database header and the children of an interior
// b-tree page, read with every offset checked against the page.
#include "btree_pages.h"

namespace vsql {
namespace {

// SQLite stores integers high byte first: 0x10 0x00 reads as 4096.
uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Where page pgno's b-tree header starts.
int header_at(uint32_t pgno) { return pgno == 1 ? 100 : 0; }

}  // namespace

int header_page_size(const unsigned char *head, size_t len) {
    static const unsigned char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', 0};
    // The 16 magic bytes and the two-byte page size after them must be present.
    if (len < 18) return 0;
    for (int i = 0; i < 16; ++i)
        if (head[i] != kMagic[i]) return 0;
    uint32_t v = be16(head + 16);
    // 65536 does not fit in 16 bits, so the format stores it as 1.
    int size = v == 1 ? 65536 : int(v);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 1536 & 1535 is
    // 1024.
    if (size < 512 || (size & (size - 1)) != 0) return 0;
    return size;
}

PageKind page_kind(const unsigned char *page, int page_size, uint32_t pgno) {
    int at = header_at(pgno);
    if (at >= page_size) return PageKind::kOther;
    switch (page[at]) {
    case 2: return PageKind::kIndexInterior;
    case 5: return PageKind::kTableInterior;
    case 10: return PageKind::kIndexLeaf;
    case 13: return PageKind::kTableLeaf;
    default: return PageKind::kOther;
    }
}

// Writes the cells' left children in pointer order, then the right-most child, stopping at cap.
// After -1, out may already hold some children.
int interior_children(const unsigned char *page, int page_size, uint32_t pgno, uint32_t *out,
                      int cap) {
    PageKind k = page_kind(page, page_size, pgno);
    if (k != PageKind::kIndexInterior && k != PageKind::kTableInterior) return -1;
    const int at = header_at(pgno);
    if (at + 12 > page_size) return -1;
    const int cells = int(be16(page + at + 3));
    const int pointers = at + 12;
    // cells is at most 65535, so the sum cannot overflow an int.
    if (pointers + 2 * cells > page_size) return -1;
    int n = 0;
    for (int i = 0; i < cells && n < cap; ++i) {
        uint32_t cell = be16(page + pointers + 2 * i);
        // A cell must start after the pointer array and hold a four-byte child number: with 3
        // cells on page 2, from offset 18.
        if (cell < uint32_t(pointers + 2 * cells) || cell + 4 > uint32_t(page_size)) return -1;
        uint32_t child = be32(page + cell);
        if (child == 0) return -1;
        out[n++] = child;
    }
    // Checked even when cap is already reached, so a zero here still rejects the page.
    uint32_t right = be32(page + at + 8);
    if (right == 0) return -1;
    if (n < cap) out[n++] = right;
    return n;
}

}  // namespace vsql
