/* The cache layer's context, responses and internal functions. Not
 * installed. */
#ifndef VORN_CACHE_INTERNAL_H
#define VORN_CACHE_INTERNAL_H

#include "vorn_cache.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace vcache {

constexpr int64_t kDefaultBudget = 64ll << 20;
constexpr int32_t kDefaultBlock = 4096;
constexpr int32_t kMinBlock = 512;
constexpr int32_t kMaxBlock = 16 << 20;
constexpr int32_t kDefaultReadahead = 16 << 20;
constexpr int32_t kDefaultParallel = 64;
constexpr int32_t kMaxParallel = 64;
constexpr int32_t kDefaultGap = 64 << 10;
constexpr int kResources = 64;   // resources remembered at once
constexpr int kRuns = 4;         // read-ahead runs followed per resource
constexpr int kMaxAttempts = 8;  // fetch rounds per request before it goes uncached
constexpr int kGuessers = 16;    // fetches of predicted reads in flight at once

/* ---- policy.cpp: the decisions, as small pure functions ------------------ */

// A read-ahead run: where the last request of the run ended (its end + 1)
// and how far the run's last fetch read ahead of what was asked.
struct Run {
    int64_t next;
    int64_t ahead;
    uint64_t used;  // 0 = unused
    int64_t from;   // where the run's first request started
    int64_t asked;  // bytes its requests asked for, hits included
    int64_t requests;
};

// Does a request from start continue the run? It may start up to one block
// before where the run ended (requests overlap at block edges) and after it
// by at most the run's read-ahead or kRunGap, whichever is more: a reader
// that skips a few pages (a b-tree scan) still scans.
constexpr int64_t kRunGap = 64 << 10;
bool continues_run(const Run &r, int64_t start, int64_t block);
// The read-ahead of the next fetch of a run: kFirstAhead (or a block, when
// larger) for the first, then twice the last, never above cap (itself at
// least one block).
constexpr int64_t kFirstAhead = 16 << 10;
int64_t grow_readahead(int64_t ahead, int64_t block, int64_t cap);
// Does read-ahead pay for a run? When it reads most of what it spans (the
// bytes asked are at least half of its span), or when its skips are cheaper
// to read than to ask around: requests apart by less than the link's
// bandwidth-delay product (bdp, 0 = not known). A reader that takes a little
// every few MiB would otherwise have its skips read for it.
bool run_is_dense(int64_t asked, int64_t span, int64_t requests, int64_t bdp);
// A size of at least twice the link's bandwidth-delay product (bdp, 0 = not
// known), rounded up to whole blocks, never above cap: what a request on
// that link should bring for its round trip to be a small part of its time.
int64_t at_least_link(int64_t size, int64_t block, int64_t cap, int64_t bdp);
// The read-ahead of a run's next fetch, 0 = none. A run that reads most of
// what it spans grows it by grow_readahead. A sparse run whose skips are
// cheaper to read than to ask around (run_is_dense) grows it four times
// per fetch, and to at least at_least_link at once: its requests would each
// cost a round trip for a few bytes, while reading through a gap costs only
// its transfer. span is from the run's first request to the end of the
// current one.
int64_t run_readahead(const Run &run, int64_t span, int64_t block, int64_t cap, int64_t bdp);
// The block holding offset, and the offsets of a block's first and last
// byte, clamped so they never pass INT64_MAX.
int64_t block_index(int64_t offset, int shift);
int64_t block_first_byte(int64_t index, int shift);
int64_t block_last_byte(int64_t index, int shift);

// Can an answer to a GET for start-end be kept? Only a 206 whose content
// range starts at start, ends at or before end and inside the entity length
// it states, with a content length (if any) that matches.
bool keepable(int status, int64_t entity_length, int64_t content_length, int64_t range_start,
              int64_t range_end, int64_t start, int64_t end);
// Can an answer to a request for several ranges be kept? Only a 206 that
// brings every range asked: content length their total, the range from the
// first byte asked to the last, inside the entity length it states.
bool keeps_ranges(int status, int64_t entity_length, int64_t content_length, int64_t range_start,
                  int64_t range_end, int64_t first, int64_t last, int64_t total);

// Reads of one resource at a steady forward spacing (archive member headers,
// pages spread through a file): where the streak's first and last read
// started and how long the longest was, the least and most spacing seen,
// how many reads in a row kept it, and what the reads predicted so far
// reach.
struct Stride {
    int64_t from, last, len;
    int64_t lo, hi;  // spacing seen, 0 = none yet
    int32_t reads;   // 0 = none
    int32_t k;       // reads the last prediction covered, 0 = none yet
    int64_t until;   // the first predicted read not fetched yet, 0 = none
    uint64_t gen;    // of the resource it was seen on
};
// Spacings within kStrideJitter bytes of each other are one spacing; a
// spacing is steady when it is at least kStrideRatio times the read and two
// blocks. A read starting inside the last one (or within a block past its
// end) belongs to it. Returns whether the read kept the spacing; a read that
// does not starts a new streak and forgets the prediction.
constexpr int64_t kStrideJitter = 128;
constexpr int64_t kStrideRatio = 4;
bool note_stride(Stride &s, int64_t start, int64_t len, int64_t block);
// The predicted reads after kStrideReads steady ones: kFirstGuess reads,
// then kGuessGrowth times the last, up to kMaxGuess. A reader takes a
// prediction's bytes from memory in far less than a round trip, so each
// prediction costs about one: they grow fast. Listing a zip of 2,000
// members over a 20 ms link took 0.52 s growing eight times, 0.47 s
// growing 64 times (80 ms: 2.2 s, 1.8 s), for 2.7 and 3.3 MB.
constexpr int32_t kStrideReads = 3;
constexpr int32_t kFirstGuess = 32;
constexpr int32_t kGuessGrowth = 64;
constexpr int32_t kMaxGuess = 4096;
int32_t next_guess(int32_t k);

// How many multi-range requests the n spans (total blocks of block bytes)
// of one prefetch go in: enough for at most kMaxRanges ranges each, and
// for calls of many bytes about kGroupBytes each, up to parallel requests.
// Over a 20 ms link, 50 spans of 256 KiB came in 0.42 s as one request on
// the connection already open, 0.67 s as seven of 2 MiB over HTTP/1.1
// (each a new connection in slow start), about the same over HTTP/2.
constexpr int32_t kMaxRanges = 256;
constexpr int64_t kGroupBytes = 16 << 20;
size_t range_groups(size_t n, int64_t blocks, int64_t block, int32_t parallel);

// Stream windows: the first covers the block of the first byte wanted and
// the next block boundary after a block's worth (one or two blocks), or what
// its reader asks for. Until the stream has given kSkipReach bytes (given),
// it is a positional read or a forward skip the core reads through (it does
// so for skips of up to 1 MiB), so the next window covers such a skip and a
// read as long as what was given before it, and its rest is cheap to finish
// when the reader leaves. Once it has given more, it is a run (is_run): its
// next window asks for the rest of the resource in one request (up to
// kRunBlocks blocks), so the link stays as busy as one long transfer, its
// slots reserved as its bytes arrive, run_lead bytes ahead of the reader at
// most: twice the bandwidth-delay product (bdp, 0 = not known), at least two
// inner reads, up to cap. That request is made when the window before it
// ends, so it goes on the connection that window warmed. Only a run window
// gets a successor before its reader asks for more: at half of it
// (opens_next), so that its round trip overlaps the rest. grow_window sizes
// the windows of a run where there can be no run window (the length not
// known, or read-ahead off): four times the last and at least twice bdp,
// up to cap.
constexpr int64_t kSkipReach = 1 << 20;
constexpr int32_t kRunBlocks = 1 << 16;
int64_t first_window(int64_t start, int shift);
int64_t grow_window(int64_t size, int64_t block, int64_t cap, int64_t bdp, int64_t given);
bool opens_next(int64_t arrived, int64_t size, bool run);
bool is_run(int64_t given);
int64_t run_lead(int64_t bdp, int64_t cap);
// One past the last byte the first window of a stream from start is
// planned to bring while the resource's length is known only from a probe
// (length, -1 = not known): the end, when it lies at most kTailReach and a
// block past start (a reader opening near the end reads a footer or a
// directory to it), else only the block of start.
constexpr int64_t kTailReach = 64 << 10;
int64_t first_horizon(int64_t start, int64_t length, int64_t block);
// The last block a fetch ending at block last should reach when the
// resource is length bytes long (-1 = not known): its last block, when the
// bytes from last on to the end are few enough to cost less than another
// request for them later (kTailReach for a lone read, kInnerRead for a read
// that continues a run), never more than cap (the read-ahead's), else last.
// A reader near the end (a footer, then the directory before it) reads on
// to the end, or to the tail already held (the fetch stops there), in one
// request. It does not grow with the link: a random reader near the end
// (a database's last pages) would pay for bytes it never reads.
int64_t through_tail(int64_t last, int64_t length, int shift, int64_t cap, bool run);
// Drain or drop: a window closed before its end is drained when its rest
// takes no longer to read, at the rate seen so far, than a new connection
// takes to set up (about the time the window's own open took), and when the
// rest is at most floor bytes unless it is seen to take more than a second;
// otherwise the connection is dropped.
// rate is bytes per second (0 = not known yet), open_seconds the open's time.
bool drain_rest(int64_t rest, int64_t floor, double rate, double open_seconds);

// A span of whole blocks, first..last inclusive.
struct Span {
    int64_t first, last;
};
// Turns ranges into the spans of blocks to fetch: each range's aligned
// blocks, sorted, with spans that overlap, touch or lie at most gap bytes
// apart merged (gap < 0: only overlapping or touching). Empty ranges are
// skipped. Writes at most n spans to out and returns how many.
size_t coalesce(const vorn_cache_range *ranges, size_t n, int64_t gap, int shift, Span *out);

/* ---- link.cpp: what each origin's link costs ------------------------------- */

// Per origin (scheme, host and port of the URL), the time an inner request
// takes to its first byte and the rate its bodies arrive at, both smoothed.
struct Link {
    uint64_t origin;  // hash, 0 = entry unused
    uint64_t used;
    double ttfb;  // seconds, 0 = not measured yet
    double rate;  // bytes per second, 0 = not measured yet
    bool single;  // answered a request for several ranges otherwise than asked
};
constexpr int kLinks = 8;
struct Cache;
uint64_t origin_key(const char *url);
// Enters one request's measures: its open took ttfb seconds, then bytes
// arrived in seconds (rates are taken from bodies of at least kRateFloor).
constexpr int64_t kRateFloor = 64 << 10;
void note_link(Cache *c, uint64_t origin, double ttfb, int64_t bytes, double seconds);
// The origin's bandwidth-delay product in bytes (what arrives during one
// time to first byte), 0 while it is not known.
int64_t link_bdp(Cache *c, uint64_t origin);
// The origin's smoothed time to first byte in seconds, 0 while not known.
// Locked.
double link_ttfb(Cache *c, uint64_t origin);
// Does the origin serve several ranges in one request? Yes until it is seen
// answering one otherwise (refuse_ranges). Locked.
bool serves_ranges(Cache *c, uint64_t origin);
void refuse_ranges(Cache *c, uint64_t origin);
double now_seconds();
// Has the deadline (monotonic seconds, 0 = none) passed?
bool past(double deadline);

/* ---- store.cpp: blocks, their index, LRU and budget; resources ------------ */

enum SlotState : int32_t { kFree = 0, kPending = 1, kReady = 2 };

// One block of the budget. Slot data lives in chunks of consecutive slots
// (kChunkBytes each), a chunk allocated the first time one of its slots is
// used and kept (slots are reused, never shrunk) until the layer is freed,
// so neighbouring slots are neighbours in memory and a run of them is read
// into, and copied out of, in one piece. A pending slot is being filled by
// one fetch and is in the index so that others wait for it; a ready slot
// holds the bytes from `lo` up to `valid` of its block and sits on the LRU
// list. A whole block holds all of it (lo 0, valid block_size, or fewer for
// the last block of a resource); a partial one (part) only the one extent a
// fetch asked of it, at the ends of a fetch sized by its reader. A partial
// block is in the index under a key of its own: find_block never gives
// one, so whatever looks blocks up to read them whole never meets one.
constexpr int64_t kChunkBytes = 256 << 10;
struct Slot {
    unsigned char *data;
    uint64_t gen;   // resource generation it belongs to (0 = none)
    int64_t index;  // block index within the resource
    int32_t lo;     // first byte held (0 but for a partial block)
    int32_t valid;
    int32_t part;  // a partial block: holds [lo, valid) of its block only
    int32_t pins;  // responses reading it; a pinned block is never evicted
    int32_t state;
    int32_t cold;        // read once by a pass larger than the budget: evicted first
    int32_t prev, next;  // LRU list of ready blocks (head = most recent), or the free list
    int32_t hnext;       // chain of its index bucket
};

// What a probe was answered, kept to answer later probes.
struct Probe {
    int status;
    int64_t content_length, entity_length;
    int accept_ranges;
    int64_t range_start, range_end;
};

// An inner answer refusing a stream's later window (a failed open or a
// non-2xx status), kept for the open that goes on from there to give.
struct Refusal {
    bool set;
    int rc;      // the inner open's return
    int kind;    // its failure kind (rc != 0)
    int status;  // its status (rc == 0)
    int64_t entity_length;
    char text[96];  // its failure text, "" = none
};

// What a failed inner read said: its failure kind and text, given to the
// caller whose read it failed.
struct ReadFailure {
    int kind;       // VORN_XPORT_*, 0 = none said
    char text[96];  // "" = none
};
// Takes what the inner transport says of resp's failed read.
void note_read_failure(Cache *c, vorn_response *resp, ReadFailure &out);

// Takes what a refused inner answer says; out.set tells whether it was one.
void note_refusal(Cache *c, int rc, vorn_response *resp, Refusal &out);

// One resource: a URL asked with given header lines, kept as two hashes of
// both (URLs and header lines may carry credentials, so their text is not
// kept). gen names the resource's current blocks; a change of its entity
// length gives it a new gen, so blocks of the old one are never found.
struct Resource {
    uint64_t key[2];
    uint64_t gen;       // 0 = entry unused
    uint64_t used;      // clock at the last look-up
    int64_t length;     // entity length the blocks were fetched under, -1 = none yet
    int accept_ranges;  // what the answers that brought them said
    uint64_t tag;       // validator (hashed) of the answers its blocks came from, 0 = none
    bool changed;       // its blocks were dropped for another validator: the next open
                        // fails "resource changed" (a stream that met it ends there)
    Refusal refused;    // a stream's reader met it: the next open gives it, once
    bool uncacheable;   // answered in a way the layer cannot cache: pass through
    bool has_probe;
    Probe probe;
    Run runs[kRuns];
    Stride stride;
};

struct Counts {
    std::atomic<uint64_t> hits{0}, misses{0}, inner_requests{0}, inner_bytes{0}, bytes_served{0},
        evictions{0}, prefetched_bytes{0}, probe_hits{0}, dropped{0}, passed{0}, waits{0},
        windows{0}, window_drops{0};
};

// The layer: one per vorn_backend_cache. lock guards the slots, the index,
// the LRU and free lists, the resources and the clock; block data of a ready
// slot is immutable while it is pinned, so it is copied without the lock.
// done is signalled whenever pending slots become ready or are given up.
struct Cache {
    vorn_backend inner;
    int32_t block;
    int shift;
    int64_t budget;
    int32_t nslots;
    int32_t max_blocks;  // most blocks one fetch or one answer from memory may span
    int64_t readahead;   // cap of the read-ahead, bytes; 0 = none
    int32_t parallel;
    int64_t gap;
    int32_t call_timeout_ms;  // 0 = none
    const char *(*validator)(vorn_response *);
    vorn_open_ranges_fn open_ranges;  // NULL = one range per request

    pthread_mutex_t lock;
    pthread_cond_t done;
    Slot *slots;
    int32_t *buckets;
    uint32_t bucket_mask;
    int32_t lru_head, lru_tail;
    int32_t cold_first;  // the cold block nearest the LRU's head, -1 = none
    int32_t free_head;
    unsigned char **chunks;  // slot data, chunk_slots slots each, NULL until used
    int32_t chunk_slots;
    Resource res[kResources];
    uint64_t clock;
    uint64_t next_gen;
    int32_t passes;  // streams reading as a pass (window.cpp), at most kMaxPasses
    Link links[kLinks];
    struct Stream *closed;                // closed streams whose feeder is still to be joined
    struct Guesser *guessers[kGuessers];  // fetches of predicted reads, NULL = none

    Counts counts;
};

void count(std::atomic<uint64_t> &c, uint64_t n);

// Resource key of a request's URL and header lines.
void resource_key(const char *url, const char *const *headers, int nheaders, uint64_t key[2]);
// The resource with this key, taken (and its old blocks dropped) from the
// least recently used entry when it is not known yet. Never NULL. Locked.
Resource *find_resource(Cache *c, const uint64_t key[2]);
// Gives the resource a new generation, drops its ready blocks (counted in
// dropped) and takes its pending ones out of the index (their fetches see
// the generation changed and give them up), and forgets its length and
// probe answer. Locked.
void drop_resource(Cache *c, Resource *r);
// The same for an answer of another version (another validator): the next
// open of the resource then fails "resource changed", once. Locked.
void drop_changed(Cache *c, Resource *r);

// The slot holding block index of generation gen whole, ready or pending,
// or -1.
int32_t find_block(Cache *c, uint64_t gen, int64_t index);
// The partial block of index of generation gen, or -1.
int32_t find_part(Cache *c, uint64_t gen, int64_t index);
// The ready slot holding the bytes of block index that lie in [first, last]
// (offsets in the resource): the whole block, or a partial one with them
// inside its extent; -1 when none does.
int32_t find_held(Cache *c, uint64_t gen, int64_t index, int64_t first, int64_t last);
// Up to n free slots for a fetch, taking cold blocks first, then never-used
// ones, then evicting the least recently used unpinned ready blocks.
// Returns how many were placed in out; they are pending but not yet in the
// index. Locked.
int32_t reserve_slots(Cache *c, int32_t n, int32_t *out);
// Marks a ready block as read once by a pass that cannot stay cached: it
// goes to the LRU's cold end and is reused before any other block, cold
// blocks in the order they were made cold (so a pass reuses its slots in
// the order it read them, and they stay neighbours in memory). Locked.
void make_cold(Cache *c, int32_t s);
// Enters a reserved slot into the index as block index of gen. Locked.
void add_pending(Cache *c, int32_t s, uint64_t gen, int64_t index);
// Marks a pending slot ready holding [lo, valid) of its block, at the head
// of the LRU: a whole block when that is all of it (lo 0 and valid the
// block size, or the resource ending at valid: end says so), else a
// partial one. Either replaces a partial block of the same index. Locked.
void publish(Cache *c, int32_t s, int32_t valid, int32_t lo = 0, bool end = true);
// Takes a pending slot out of the index (if there) and frees it. Locked.
void give_up(Cache *c, int32_t s);
// How many of the n slots from slots[0] on are neighbours in memory (each
// block_size after the last), at least 1 for n > 0.
int32_t adjacent_slots(const Cache *c, const int32_t *slots, int32_t n);
void pin(Cache *c, int32_t s);
void unpin(Cache *c, int32_t s);
void touch(Cache *c, int32_t s);

bool store_init(Cache *c);
void store_free(Cache *c);

/* ---- fetch.cpp: one inner request for a run of blocks --------------------- */

// What an inner answer was, for the request it answered.
enum class Answer {
    kBlocks,    // a 206 the layer can keep: complete blocks are filled
    kPass,      // a failed open or a non-2xx answer: give it to the caller as it is
    kUnusable,  // a 2xx the layer cannot keep (closed): ask the inner transport again
    kChanged    // an answer of another version than the blocks (closed)
};

// Fills reserved slots for blocks first .. first + n - 1 from one or more
// inner bounded GETs: a 206 that ends before the end asked for with all it
// promised is kept and the rest asked for from where it ended. Inner reads
// are of kInnerRead bytes where the run is that large (and the budget at
// least 64 times that).
constexpr int64_t kInnerRead = 256 << 10;
struct Fetch {
    // in
    const char *url;
    const char *const *headers;
    int32_t nheaders;
    int64_t first;          // first block
    int32_t n;              // blocks asked for
    const int32_t *slot;    // their reserved slots, in order
    int64_t from;           // first byte to ask for: the first block's, or inside it when
                            // its leading bytes are already in its slot (0 = the block's)
    int64_t until;          // one past the last byte to ask for, inside the last block
                            // (which then ends partial there); 0 = the last block's end
    uint64_t expect_tag;    // the validator the resource's blocks came with, 0 = none known
    int64_t expect_length;  // the entity length they came with, -1 = any
    double deadline;        // monotonic seconds after which no inner read is started, 0 = none
    vorn_response *opened;  // an open answer to the first request, taken over, or NULL
    int64_t room;           // bytes from the first block's start with slots reserved, which
                            // no read goes past (progress may raise it); 0 = all of them
    int64_t read_buffer;    // most bytes of read buffer it may take (0 = budget / 64);
                            // one too small for large reads leaves them to the slots
    // Called after each inner read with complete and last_valid up to date,
    // without the lock; false stops the fetch (its response is closed).
    bool (*progress)(void *arg, struct Fetch &f);
    void *arg;
    // out
    int32_t complete;    // leading blocks received whole (kBlocks), the last of them
                         // ending at until when that is where the bytes asked end
    int32_t last_valid;  // where the last complete block's bytes end
    int64_t got;         // bytes received from the first block's start on
    int64_t entity_length;
    int accept_ranges;         // kBlocks: the answer's
    uint64_t tag;              // the answer's validator (hashed), 0 = none
    int rc;                    // kPass: the inner open's return
    vorn_response *response;   // kPass: the inner response, or NULL
    bool unusable;             // a stream's first window was a 2xx that cannot be kept
    bool timed_out;            // stopped at the deadline
    bool broken;               // a read failed, or the body ended before its promise
    bool read_failed;          // broken by a failed read (not an early end)
    int pieces;                // inner requests made
    ReadFailure read_failure;  // read_failed: what the inner transport said
};

Answer fetch_blocks(Cache *c, Fetch &f);
// Is an answer stating entity length el and validator tag (0 = none) of
// another version than the blocks expected (length -1 = any, tag 0 = any)?
bool other_version(int64_t el, uint64_t tag, int64_t expect_length, uint64_t expect_tag);
// Reads what is left of a body whose promised bytes are all in, so the
// inner transport sees it end (and may reuse its connection).
void drain(Cache *c, vorn_response *resp, double deadline);
// The code vorn would record for a kPass answer (failed open or status).
int pass_code(Cache *c, const Fetch &f);
// The validator of an inner answer, hashed (0 = none or no query).
uint64_t answer_tag(Cache *c, vorn_response *resp);

/* ---- ensure.cpp: bringing blocks in, single-flight ------------------------- */

struct Want {
    const char *url;
    const char *const *headers;
    int32_t nheaders;
    int64_t start, end;  // bytes wanted, end inclusive
    int64_t ahead;       // extra blocks' worth of read-ahead past end, bytes
    bool prefetch;       // count what is brought in as prefetched
    double deadline;     // of the call, 0 = none
};

enum class Ensured {
    kReady,     // every block of [start, min(end, length - 1)] is ready
    kBeyond,    // start is at or past the entity length
    kPass,      // f.rc / f.response describe an answer to pass on
    kUncached,  // the layer cannot serve it: ask the inner transport
    kChanged,   // an answer of another version: the blocks are dropped
    kTimedOut   // the call's deadline passed
};

// Makes the blocks of w ready for the resource with key, waiting for other
// fetches of the same blocks and fetching the missing ones. Called and
// returning with the lock held (released around each fetch); for kReady and
// kBeyond *out is the resource (looked up again after every fetch, since
// its entry may have been taken for another while the lock was released).
// *fetched tells whether this call made a fetch of its own.
Ensured ensure_blocks(Cache *c, const uint64_t key[2], const Want &w, Fetch &f, bool *fetched,
                      Resource **out);
// Waits on done until signalled or the deadline (0 = none); false once the
// deadline has passed. Locked.
bool wait_done(Cache *c, double deadline);
// Does an answer with validator tag (0 = none) belong to the version of the
// resource's blocks? The first validator seen is taken as theirs. Locked.
bool same_version(Resource *r, uint64_t tag);

/* ---- pass.cpp: a stream's pass, read straight from its windows ------------ */

// What a pass's windows are asked for: the stream's request and what its
// answers must state.
struct PassTarget {
    const char *url;
    const char *const *headers;
    int32_t nheaders;
    uint64_t origin;
    int64_t length;  // entity length
    uint64_t tag;    // validator, 0 = none known
};
// One window of a pass: an inner response for [at, end), read from at on.
struct PassWindow {
    vorn_response *resp;  // NULL = closed (or never opened)
    int64_t at, end;
    double t0;    // when its first read started
    int64_t got;  // bytes read from it
};
enum class PassOpen {
    kOk,        // *w is open
    kRefused,   // a failed open or a non-2xx status: *why tells
    kUnusable,  // a 2xx that is not a 206 of exactly what was asked
    kChanged    // another entity length or validator
};
// A pass holds its inner response (a connection) while its reader is
// away: so few passes run at once per layer, a stream past them staying
// with blocks, that the inner transport's connections are left for the
// others.
constexpr int32_t kMaxPasses = 2;
// Nor is a stream a pass over a link slower to answer than this: a pass's
// GET is asked when its reader reaches where it starts, so there the
// reader would wait a round trip and a new transfer's slow start, where
// windows read ahead into the stream's reused blocks keep the link busy.
constexpr double kPassTtfb = 0.002;
// Opens a GET for [at, end) (open-ended when end is the entity length) and
// judges its answer. Unlocked.
PassOpen open_pass(Cache *c, const PassTarget &t, int64_t at, int64_t end, PassWindow *w,
                   Refusal *why);
// One inner read of up to room bytes of w into dst: the bytes read, 0 when
// its body ended before its end, -1 for a failed read (what the inner
// transport said of it in *why). A window read to its end is closed.
// Unlocked.
int64_t read_pass_window(Cache *c, const PassTarget &t, PassWindow &w, unsigned char *dst,
                         int64_t room, ReadFailure *why);
void close_pass_window(Cache *c, PassWindow &w);

/* ---- window.cpp: open-ended GETs as a chain of bounded windows ------------- */

struct Stream;
enum class Started {
    kStream,    // *out answers the request: a 206 from start to the end
    kPass,      // f.rc / f.response describe the answer to pass on
    kUncached,  // ask the inner transport as the request came
    kChanged,   // its first window came from another version than the blocks
    kTimedOut   // the deadline passed
};
// deadline: of the open (0 = none), as for every read below.
Started stream_start(Cache *c, const vorn_request *req, const uint64_t key[2], double deadline,
                     Stream **out, Fetch &f);
int64_t stream_length(const Stream *s);
int stream_read(Stream *s, void *buf, size_t cap, double deadline, size_t *out_n);
// What the inner transport said of the failure that failed the stream's
// last read (kind 0 and NULL when it said nothing, or the read did not fail).
// For the thread that made that read.
int stream_failure_kind(const Stream *s);
const char *stream_failure_text(const Stream *s);
void stream_close(Stream *s);
// Joins and frees the closed streams whose feeders have returned (all:
// every one, waiting for those still finishing a window). Unlocked.
void reap_streams(Cache *c, bool all);

/* ---- ranges_fetch.cpp: many spans of blocks in one request ------------------ */

// The missing blocks of some byte ranges, entered as pending for one
// fetch: the ranges to ask (the wanted bytes of those blocks, cut at the
// entity length; a block only partly wanted is kept partial) and the
// reserved slots of the blocks they touch, block after block, with where
// in its block each slot's bytes start (lo).
struct Claim {
    uint64_t key[2];
    uint64_t gen, tag;
    int64_t length;
    vorn_range *ranges;
    int32_t n;  // ranges
    int32_t *slot;
    int32_t *lo;
    int32_t nslots;
};
// Claims the missing blocks of want[*at] on (sorted by offset, from byte
// *from on), up to kMaxRanges ranges and max_blocks slots, blocks ready,
// pending or holding the bytes wanted of them left alone; moves *at and
// *from past what it looked at. False when nothing can be claimed now: the
// resource's length is not known, it is not cacheable, or no slot is free.
// Locked.
bool claim_ranges(Cache *c, const uint64_t key[2], const vorn_range *want, size_t n, size_t *at,
                  int64_t *from, Claim &out);
enum class Ranged {
    kDone,     // every claimed block arrived
    kRefused,  // answered otherwise than asked, or its body broke: the origin is remembered
    kFailed,   // the exchange failed or ran out of time: what came whole is kept
    kChanged   // another version: the resource's blocks are dropped
};
// Asks for the claimed ranges in one request (or a few, when the transport
// will not send so many at once) and reads the answer into the slots,
// publishing the blocks received whole and giving up the others; frees the
// claim. prefetch: count what arrives as prefetched. Unlocked.
Ranged fill_claim(Cache *c, const char *url, const char *const *headers, int32_t nheaders,
                  Claim &cl, bool prefetch, double deadline);
void free_claim(Claim &cl);

/* ---- guess.cpp: reads predicted from a steady spacing ---------------------- */

// Enters a bounded read into its resource's stride and, once the spacing
// is steady, claims the blocks of the next predicted reads and fetches
// them on threads of their own; while the spacing holds, *ahead (the
// read-ahead of the read's fetch) is cleared: the predicted reads bring
// their blocks, the read-ahead would bring the gaps too. Locked.
void guess_reads(Cache *c, Resource *r, const vorn_request *req, int64_t *ahead);
// Joins the fetches of predicted reads that have ended (all: every one,
// waiting for them, unlocked).
void reap_guessers(Cache *c, bool all);

/* ---- backend.cpp: the transport record and its responses ------------------ */

vorn_backend make_record(Cache *c);

}  // namespace vcache

#endif /* VORN_CACHE_INTERNAL_H */
