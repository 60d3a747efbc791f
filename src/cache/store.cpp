/* The block store: a fixed table of budget / block_size slots, an index from
 * (resource generation, block index) to slot, the LRU list of ready blocks
 * and the free list, and the table of resources. Every function here runs
 * with the layer's lock held.
 *
 * The unit is one aligned block; the budget is the number of slots, so the
 * block data never exceeds it. A slot may hold only part of its block (the
 * ends of a fetch sized by its reader): such a partial block is indexed
 * apart from whole ones, at most one per block, and counts its whole slot.
 * Eviction takes the least recently used ready block that no response is
 * reading (pinned blocks are skipped); pending blocks are never evicted,
 * their fetch owns them. */
#include "cache_internal.h"

#include <stdlib.h>
#include <string.h>

namespace vcache {

static void index_remove(Cache *c, int32_t s);

void count(std::atomic<uint64_t> &c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

/* ---- resources ----------------------------------------------------------- */

// Two independent 64-bit hashes (FNV-1a and a multiply-xor one) over the URL
// and the header lines, each string ended by a byte no text contains.
namespace {
struct KeyHash {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x9e3779b97f4a7c15ull;
    void byte(unsigned char x) {
        a = (a ^ x) * 0x100000001b3ull;
        b = (b + x + 1) * 0xff51afd7ed558ccdull;
        b ^= b >> 29;
    }
    void text(const char *s) {
        for (; *s; s++) byte((unsigned char)*s);
        byte(0);
    }
};
}  // namespace

void resource_key(const char *url, const char *const *headers, int nheaders, uint64_t key[2]) {
    KeyHash h;
    h.text(url);
    for (int i = 0; headers && i < nheaders; i++) h.text(headers[i] ? headers[i] : "");
    key[0] = h.a;
    key[1] = h.b;
}

static void reset_resource(Cache *c, Resource *r, const uint64_t key[2]) {
    r->key[0] = key[0];
    r->key[1] = key[1];
    r->gen = ++c->next_gen;
    r->length = -1;
    r->tag = 0;
    r->changed = false;
    r->refused = Refusal{};
    r->accept_ranges = 1;
    r->uncacheable = false;
    r->has_probe = false;
    memset(r->runs, 0, sizeof r->runs);
}

// Ready blocks of generation gen go back to the free list; pending ones
// leave the index and stay with their fetch. Returns the blocks freed.
static uint64_t forget_generation(Cache *c, uint64_t gen) {
    uint64_t n = 0;
    for (int32_t s = 0; s < c->nslots; s++) {
        Slot &sl = c->slots[s];
        if (sl.gen != gen) continue;
        if (sl.state == kReady) {
            n++;
            give_up(c, s);  // freed now, or by its last reader
        } else if (sl.state == kPending) {
            // Its fetch owns it: out of the index, so nothing waits for it
            // or finds it; the fetch sees gen 0 and frees it.
            index_remove(c, s);
            sl.gen = 0;
        }
    }
    return n;
}

Resource *find_resource(Cache *c, const uint64_t key[2]) {
    c->clock++;
    Resource *victim = &c->res[0];
    for (Resource &r : c->res) {
        if (r.gen != 0 && r.key[0] == key[0] && r.key[1] == key[1]) {
            r.used = c->clock;
            return &r;
        }
        if (r.gen == 0 || (victim->gen != 0 && r.used < victim->used)) victim = &r;
    }
    if (victim->gen != 0) forget_generation(c, victim->gen);
    reset_resource(c, victim, key);
    victim->used = c->clock;
    return victim;
}

void drop_resource(Cache *c, Resource *r) {
    count(c->counts.dropped, forget_generation(c, r->gen));
    uint64_t key[2] = {r->key[0], r->key[1]};
    reset_resource(c, r, key);
}

void drop_changed(Cache *c, Resource *r) {
    drop_resource(c, r);
    r->changed = true;
}

/* ---- the index ----------------------------------------------------------- */

static uint32_t bucket_of(const Cache *c, uint64_t gen, int64_t index) {
    uint64_t h = (gen * 0x9e3779b97f4a7c15ull) ^ ((uint64_t)index * 0xc2b2ae3d27d4eb4full);
    h ^= h >> 31;
    return (uint32_t)h & c->bucket_mask;
}

static int32_t find_slot(Cache *c, uint64_t gen, int64_t index, int32_t part) {
    for (int32_t s = c->buckets[bucket_of(c, gen, index)]; s >= 0; s = c->slots[s].hnext)
        if (c->slots[s].gen == gen && c->slots[s].index == index && c->slots[s].part == part)
            return s;
    return -1;
}

int32_t find_block(Cache *c, uint64_t gen, int64_t index) { return find_slot(c, gen, index, 0); }

int32_t find_part(Cache *c, uint64_t gen, int64_t index) { return find_slot(c, gen, index, 1); }

int32_t find_held(Cache *c, uint64_t gen, int64_t index, int64_t first, int64_t last) {
    int32_t s = find_block(c, gen, index);
    if (s >= 0) return c->slots[s].state == kReady ? s : -1;
    s = find_part(c, gen, index);
    if (s < 0) return -1;
    const int64_t at = block_first_byte(index, c->shift);
    const int64_t lo = first > at ? first - at : 0;
    const int64_t hi = last - at < c->block ? last - at + 1 : c->block;
    return lo >= c->slots[s].lo && hi <= c->slots[s].valid ? s : -1;
}

static void index_remove(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    int32_t *p = &c->buckets[bucket_of(c, sl.gen, sl.index)];
    while (*p >= 0 && *p != s) p = &c->slots[*p].hnext;
    if (*p == s) *p = sl.hnext;
    sl.hnext = -1;
}

/* ---- LRU and free lists -------------------------------------------------- */

static void lru_unlink(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    if (c->cold_first == s) c->cold_first = sl.next;  // the next toward the tail is cold too
    if (sl.prev >= 0)
        c->slots[sl.prev].next = sl.next;
    else
        c->lru_head = sl.next;
    if (sl.next >= 0)
        c->slots[sl.next].prev = sl.prev;
    else
        c->lru_tail = sl.prev;
    sl.prev = sl.next = -1;
}

static void lru_push_head(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    sl.prev = -1;
    sl.next = c->lru_head;
    if (c->lru_head >= 0)
        c->slots[c->lru_head].prev = s;
    else
        c->lru_tail = s;
    c->lru_head = s;
}

// Enters s just before slot at (at the tail when at < 0).
static void lru_insert_before(Cache *c, int32_t s, int32_t at) {
    Slot &sl = c->slots[s];
    sl.next = at;
    sl.prev = at >= 0 ? c->slots[at].prev : c->lru_tail;
    if (sl.prev >= 0)
        c->slots[sl.prev].next = s;
    else
        c->lru_head = s;
    if (at >= 0)
        c->slots[at].prev = s;
    else
        c->lru_tail = s;
}

void make_cold(Cache *c, int32_t s) {
    if (c->slots[s].state != kReady || c->slots[s].cold) return;
    lru_unlink(c, s);
    // The cold blocks form the LRU's tail, the first made cold at its end.
    lru_insert_before(c, s, c->cold_first);
    c->slots[s].cold = 1;
    c->cold_first = s;
}

void touch(Cache *c, int32_t s) {
    if (c->slots[s].state != kReady) return;
    if (c->lru_head == s && !c->slots[s].cold) return;
    c->slots[s].cold = 0;
    lru_unlink(c, s);
    lru_push_head(c, s);
}

static void free_push(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    sl.state = kFree;
    sl.gen = 0;
    sl.index = -1;
    sl.lo = sl.valid = sl.part = 0;
    sl.cold = 0;
    sl.prev = -1;
    sl.next = c->free_head;
    c->free_head = s;
}

static void evict(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    lru_unlink(c, s);
    index_remove(c, s);
    count(c->counts.evictions, 1);
    sl.state = kPending;
    sl.gen = 0;
    sl.index = -1;
    sl.lo = sl.valid = sl.part = 0;
    sl.cold = 0;
}

int32_t reserve_slots(Cache *c, int32_t n, int32_t *out) {
    int32_t got = 0;
    // Blocks a pass too large for the budget has read are reused before any
    // memory is added or any other block is evicted.
    for (int32_t s = c->lru_tail; got < n && s >= 0 && c->slots[s].cold;) {
        int32_t before = c->slots[s].prev;
        if (c->slots[s].pins == 0) {
            evict(c, s);
            out[got++] = s;
        }
        s = before;
    }
    while (got < n && c->free_head >= 0) {
        int32_t s = c->free_head;
        Slot &sl = c->slots[s];
        if (!sl.data) {
            unsigned char *&chunk = c->chunks[s / c->chunk_slots];
            if (!chunk) {
                int32_t first = s - s % c->chunk_slots;
                int32_t n_in =
                    c->nslots - first < c->chunk_slots ? c->nslots - first : c->chunk_slots;
                chunk = static_cast<unsigned char *>(malloc((size_t)n_in * (size_t)c->block));
                if (!chunk) break;  // stays on the free list for a later try
            }
            sl.data = chunk + (size_t)(s % c->chunk_slots) * (size_t)c->block;
        }
        c->free_head = sl.next;
        sl.next = -1;
        sl.state = kPending;
        out[got++] = s;
    }
    // Then the least recently used ready blocks nobody is reading.
    for (int32_t s = c->lru_tail; got < n && s >= 0;) {
        int32_t before = c->slots[s].prev;
        if (c->slots[s].pins == 0) {
            evict(c, s);
            out[got++] = s;
        }
        s = before;
    }
    return got;
}

void add_pending(Cache *c, int32_t s, uint64_t gen, int64_t index) {
    Slot &sl = c->slots[s];
    sl.gen = gen;
    sl.index = index;
    uint32_t b = bucket_of(c, gen, index);
    sl.hnext = c->buckets[b];
    c->buckets[b] = s;
}

void publish(Cache *c, int32_t s, int32_t valid, int32_t lo, bool end) {
    Slot &sl = c->slots[s];
    const int32_t old = find_part(c, sl.gen, sl.index);
    if (old >= 0 && old != s) give_up(c, old);
    sl.state = kReady;
    sl.lo = lo;
    sl.valid = valid;
    sl.part = lo > 0 || (valid < c->block && !end);  // the same bucket either way
    sl.cold = 0;
    lru_push_head(c, s);
}

void give_up(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    if (sl.gen != 0) {
        index_remove(c, s);
        sl.gen = 0;
    }
    if (sl.state == kReady) lru_unlink(c, s);
    if (sl.pins > 0) {
        // Still read by a response: it leaves the index now and comes back
        // to the free list when the last reader unpins it.
        sl.gen = 0;
        sl.state = kPending;
        return;
    }
    free_push(c, s);
}

int32_t adjacent_slots(const Cache *c, const int32_t *slots, int32_t n) {
    int32_t k = n > 0 ? 1 : 0;
    while (k < n && c->slots[slots[k]].data &&
           c->slots[slots[k]].data == c->slots[slots[k - 1]].data + c->block)
        k++;
    return k;
}

void pin(Cache *c, int32_t s) { c->slots[s].pins++; }

void unpin(Cache *c, int32_t s) {
    Slot &sl = c->slots[s];
    if (--sl.pins == 0 && sl.state == kPending && sl.gen == 0) free_push(c, s);
}

/* ---- set-up ---------------------------------------------------------------- */

bool store_init(Cache *c) {
    uint32_t nb = 1;
    while (nb < (uint32_t)c->nslots && nb < (1u << 30)) nb <<= 1;
    int64_t per = kChunkBytes / c->block;
    c->chunk_slots = per < 1 ? 1 : per > c->nslots ? c->nslots : (int32_t)per;
    const int32_t nchunks = (c->nslots + c->chunk_slots - 1) / c->chunk_slots;
    c->slots = static_cast<Slot *>(calloc((size_t)c->nslots, sizeof(Slot)));
    c->buckets = static_cast<int32_t *>(malloc((size_t)nb * sizeof(int32_t)));
    c->chunks = static_cast<unsigned char **>(calloc((size_t)nchunks, sizeof(unsigned char *)));
    if (!c->slots || !c->buckets || !c->chunks) {
        free(c->slots);
        free(c->buckets);
        free(c->chunks);
        c->slots = nullptr;
        c->buckets = nullptr;
        c->chunks = nullptr;
        return false;
    }
    c->bucket_mask = nb - 1;
    for (uint32_t i = 0; i < nb; i++) c->buckets[i] = -1;
    c->lru_head = c->lru_tail = c->cold_first = -1;
    c->free_head = -1;
    for (int32_t s = c->nslots - 1; s >= 0; s--) {
        c->slots[s].hnext = -1;
        free_push(c, s);
    }
    return true;
}

void store_free(Cache *c) {
    if (c->chunks)
        for (int32_t k = 0; k * c->chunk_slots < c->nslots; k++) free(c->chunks[k]);
    free(c->chunks);
    free(c->slots);
    free(c->buckets);
}

}  // namespace vcache
