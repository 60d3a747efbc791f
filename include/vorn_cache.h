/*
 * vorn_cache: a shared block cache and read-ahead layer for any transport.
 *
 * vorn_backend_cache wraps a transport record (the inner one: libvorn_curl,
 * the simulated transport, one of your own) in a record of the same shape
 * that any number of handles use in place of it. The layer answers what it
 * can from memory and asks the inner transport for the rest, so handles on
 * one layer share what any of them fetched, and a scan becomes a few large
 * requests instead of many small ones.
 *
 * The unit is an aligned block of block_size bytes (default 4096) of one
 * resource. A resource is keyed by its URL and header lines together with
 * the entity length its server stated: the same URL asked with other header
 * lines is another resource. All blocks of all resources share one byte
 * budget (default 64 MiB); when it is full, the block used least recently
 * and not being read by any response is evicted.
 *
 * How requests map to inner requests:
 *   - a bounded GET (start-end) whose bytes are all cached is answered from
 *     memory: a 206 for exactly the range asked, cut at the entity length,
 *     with the entity length and Accept-Ranges of the answer that brought
 *     the blocks. Otherwise the
 *     missing aligned blocks are fetched, neighbours in one inner bounded
 *     GET, and then the request is answered from memory. While another
 *     request is fetching a block, a request that needs it waits for that
 *     fetch instead of asking again, so handles missing the same block at
 *     once cause one inner request.
 *   - read-ahead: a bounded GET that continues where an earlier one on the
 *     same resource ended, or starts at most 64 KiB (or the run's
 *     read-ahead) after it, continues a run of consecutive reads; its
 *     fetch asks for more than it needs: 16 KiB (or a block, if larger)
 *     for the first fetch of a run, twice as much for each further one, up
 *     to max_readahead (default 16 MiB, at most a quarter of the budget),
 *     as long as the run reads most of what it spans or its skips are
 *     shorter than what the link carries in one time to first byte (then
 *     reading through them costs less than asking around them). A run
 *     read through for its skips (an archive's member headers) reads ahead
 *     at least twice what the link carries in one time to first byte and
 *     four times as much for each further fetch. A read
 *     anywhere else starts a new run and fetches only the aligned blocks
 *     it needs, so scattered small reads stay cheap. A few runs per
 *     resource are followed at once, so several handles scanning one
 *     resource each keep their own growth.
 *   - reads at a steady spacing: with open_ranges set, bounded GETs of one
 *     resource that go forward at one spacing (three in a row, the spacing
 *     varying by at most 128 bytes, at least four times the longest read
 *     and two blocks) are predicted: the bytes of that read and of the
 *     next 31 at the streak's mean spacing (each widened by the drift its
 *     jitter allows, a block it covers only in part kept partial) are
 *     entered as being fetched and asked for in one multi-range request on
 *     a thread of the layer's own; the read waits only for its own bytes,
 *     the first part of that request. Each block is kept as its part
 *     arrives, so the reader follows the transfer. The
 *     next prediction, 64 times as many reads (up to 4096, a quarter of
 *     the budget, the end of the resource), is made when the reader is half
 *     way through the last, in one request per 256 ranges, up to 16 at
 *     once. Such reads are not read through. A read off the spacing ends
 *     the prediction. Nothing is predicted over a link whose time to first
 *     byte carries less than a read, nor from an origin that does not
 *     serve several ranges.
 *   - several ranges in one request (open_ranges set): its answer is used
 *     only when it is a 206 of the total length asked, from the first byte
 *     asked to the last, of the blocks' entity length and validator; any
 *     other is closed unread, its blocks asked one request per span as
 *     without open_ranges, and the origin is remembered (while the layer
 *     remembers its link) as one that does not serve several ranges, as is
 *     one whose body breaks off (the blocks received whole are kept).
 *   - the link: per origin (scheme, host and port) the layer measures the
 *     time its inner requests take to their first byte and the rate their
 *     bodies arrive at, and sizes windows and gap reads by their product.
 *   - a probe is answered from memory once the resource's probe answer (a
 *     2xx with a length) is known, or once a 206 has stated its entity
 *     length: then 200 with both lengths the entity length and
 *     accept_ranges 1. Otherwise it goes to the inner transport, and its
 *     answer is kept.
 *   - an open-ended GET (start-), the core's live stream, is answered as a
 *     206 from start to the end of the resource (its length known from
 *     earlier answers, else from the first window), and read through a chain
 *     of bounded windows: bytes already cached come from memory, the others
 *     from inner bounded GETs, read into the cache in reads of up to
 *     256 KiB. The first window asks for exactly the bytes the reader
 *     wants, not rounded to blocks: those of its first read, fetched on the
 *     reader's own thread, or, for a stream opened before the resource's
 *     length is known, a block's worth from start (or, when a kept probe
 *     answer puts the end at most 64 KiB and a block past start, a footer,
 *     a directory, everything to the end). The blocks at its ends are kept
 *     partly (see below). Later windows are fetched ahead of the reader by
 *     a thread of the response's own, in aligned blocks (going on from
 *     where a partly kept block's bytes end); the next, asked for when
 *     the reader wants more, covers 1 MiB (a forward skip the core reads
 *     through) and as much again as the stream has given. A stream that has
 *     given 1 MiB is a run: its next window, asked for when the one before
 *     ends (on the connection that one used), is one inner GET for the rest
 *     of the resource (up to 65536 blocks), its blocks taken from the budget
 *     as they arrive and at most twice the link's bandwidth-delay product
 *     (at least 512 KiB, at most max_readahead) ahead of the reader: with
 *     that much unread, the layer reads no more of it until the reader takes
 *     some. The next run window is asked for when half of one has arrived,
 *     never more than a window ahead of the reader. A window's blocks are
 *     entered as being fetched before it is asked for, so a request needing
 *     them waits for it instead of asking again (handles streaming one
 *     resource at once share their windows). Closing the response mid-window
 *     lets the window finish into the cache when its rest would take no
 *     longer, at the rate seen, than its own request took to answer, or when
 *     it is no run window and its rest takes less than a second, and drops
 *     its connection otherwise; the close waits for that at most the link's
 *     time to first byte, and lets it go on in the background after. A
 *     window that fails fails the read that needed it (as a broken
 *     connection would); the next read asks again. A body that ends early is
 *     asked for again from where it ended for as long as each request brings
 *     more; where one brings nothing the stream ends. Each window is a
 *     request of its own on the wire, counted in windows. A stream over a
 *     resource larger than half the budget is a pass that cannot stay
 *     cached: past the first eighth of the budget from its start it keeps no
 *     blocks (the blocks it read up to there are the first to be reused,
 *     before any other block is evicted or more memory taken), and the rest
 *     is one open-ended inner GET whose body is read straight into the
 *     reader's buffer. Such a pass holds its connection while its reader is
 *     away, so two run at once per layer, and only over a link that answers
 *     within 2 ms (elsewhere windows read ahead keep the link busier); any
 *     other stream over such a resource keeps its blocks, reusing them
 *     first.
 *   - vorn_cache_prefetch fetches given ranges into the cache ahead of use,
 *     several inner requests at once.
 *
 * Never a wrong or stale byte: a fetch is used only when it is a 206 whose
 * content range starts where it was asked, names the entity length, and
 * whose body brings the bytes it promised (only blocks received whole are
 * kept, but for the blocks at the ends of a window sized by its reader,
 * which keep the part of them it asked for); a 206 that ends before the
 * end asked for is kept and the rest asked for from where it ended. A
 * partly kept block counts its whole block against the budget and answers
 * only requests for bytes inside its part; for any other byte of it, it is
 * missing: the block is asked for whole, or from where its part ends when
 * a read goes on from there, and is whole from then on. A failed open, its
 * kind and text, and any answer other than a 2xx reach the caller
 * unchanged and are not cached; a 2xx that is not such a 206 (a
 * whole-resource 200, a range that starts elsewhere, no entity length) is
 * closed, the request asked of the inner transport again as it
 * came, and that answer passed through unchanged. Such a resource is not
 * cached again while the layer remembers it. An answer stating another
 * entity length than the one the blocks were fetched under drops all blocks
 * and the probe answer of that resource. With the validator query set, the
 * layer records the validator (ETag or Last-Modified) of the answers that
 * brought a resource's blocks; an answer with another one drops all of
 * them and fails the open that asked with "resource changed" (a stream's
 * read that needed it fails), so no read gives bytes of two versions.
 *
 * Time limits: with call_timeout_ms set, each open and each read of the
 * layer's responses ends by that limit plus at most one inner call: waits
 * for other requests' fetches end at it, and a fetch starts no further
 * inner read after it. An open that runs out fails with kind
 * VORN_XPORT_TIMEOUT, "call time limit reached"; a read fails.
 *
 * Threads: any number of handles on any number of threads may share one
 * layer, each handle used by one thread at a time as vorn requires. The
 * layer holds one lock over its tables, never while it calls the inner
 * transport, and copies cached bytes without it. It calls the inner
 * transport from several threads at once: the threads of the handles, and
 * up to `parallel` threads of its own during vorn_cache_prefetch, which it
 * creates and joins inside that call, and one per open-ended response,
 * which ends once the response is closed and its window in hand finished
 * or dropped (vorn_backend_cache_free waits for any still doing so), and,
 * with open_ranges, up to 16 fetching predicted reads, each ending with its
 * request (vorn_backend_cache_free waits for them too). An
 * inner transport must allow that (libvorn_curl and the simulated transport
 * do). vorn_backend_cache and vorn_backend_cache_free must not race with
 * any other call on the layer.
 *
 * Memory: at most `budget` bytes of block data, allocated as blocks are
 * first used and kept until vorn_backend_cache_free, plus about 64 bytes of
 * bookkeeping per block of the budget, a small record per response, a
 * thread per open-ended response being read, and a read buffer of at most
 * budget / 64 (and 256 KiB) per fetch in progress (the fetches of one
 * vorn_cache_prefetch share one such allowance).
 * A bounded GET spanning more than a quarter of the budget is not cached:
 * it goes to the inner transport as it came.
 *
 * The layer never logs, never reads the environment or files, keeps nothing
 * after vorn_backend_cache_free, and never changes a request's URL or header
 * lines.
 */
#ifndef VORN_CACHE_H
#define VORN_CACHE_H

#include "vorn.h"

/* Released with the core under its number (see the version block of vorn.h). */
#define VORN_CACHE_VERSION_MAJOR  VORN_VERSION_MAJOR
#define VORN_CACHE_VERSION_MINOR  VORN_VERSION_MINOR
#define VORN_CACHE_VERSION_PATCH  VORN_VERSION_PATCH
#define VORN_CACHE_VERSION_STRING VORN_VERSION_STRING

#if defined(VORN_CACHE_BUILDING_LIBRARY)
#define VORN_CACHE_API __attribute__((visibility("default")))
#else
#define VORN_CACHE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Layer settings. An all-zero record (or NULL) gives the defaults noted
 * beside each field. */
typedef struct vorn_cache_options {
    int64_t budget;          /* bytes of block data shared by all resources; 0 = 64 MiB */
    int32_t block_size;      /* cache unit, a power of two from 512 to 16 MiB; 0 = 4096 */
    int32_t max_readahead;   /* cap of the read-ahead in bytes; 0 = 16 MiB, < 0 = no
                            * read-ahead; always at most a quarter of the budget */
    int32_t parallel;        /* prefetch requests in flight; 0 = 64, at most 64 */
    int32_t prefetch_gap;    /* prefetch ranges closer than this are fetched as one;
                            * 0 = 64 KiB, < 0 = only touching ranges */
    int32_t call_timeout_ms; /* limit on each open and each read of the layer's
                              * responses, every inner request inside it
                              * included; <= 0 = none */
    /* The validator (ETag or Last-Modified) of an inner response, or NULL
     * when it has none; NULL = the layer sees no validators. The stack sets
     * libvorn_curl's vorn_curl_response_validator here. */
    const char *(*validator)(vorn_response *resp);
    /* The inner transport's open for several ranges in one request (see
     * vorn_open_ranges_fn in vorn.h), or NULL: each range is then asked on
     * its own. The stack sets libvorn_curl's vorn_curl_open_ranges here. */
    vorn_open_ranges_fn open_ranges;
} vorn_cache_options;

/* A byte range of a resource: length bytes from offset. */
typedef struct vorn_cache_range {
    int64_t offset;
    int64_t length;
} vorn_cache_range;

/* What the layer did since vorn_backend_cache. */
typedef struct vorn_cache_counts {
    uint64_t hits;             /* bounded GETs answered from memory without a fetch of their own */
    uint64_t misses;           /* bounded GETs that fetched, or went to the inner transport */
    uint64_t inner_requests;   /* opens made on the inner transport, failed ones too */
    uint64_t inner_bytes;      /* body bytes read from inner responses */
    uint64_t bytes_served;     /* body bytes the layer's responses gave to their readers */
    uint64_t evictions;        /* blocks evicted to stay within the budget */
    uint64_t prefetched_bytes; /* bytes brought into the cache by vorn_cache_prefetch */
    uint64_t probe_hits;       /* probes answered from memory */
    uint64_t dropped;          /* blocks dropped because their entity length changed */
    uint64_t passed;           /* requests given to the inner transport uncached */
    uint64_t waits;            /* requests that waited for another's fetch of their blocks */
    uint64_t windows;          /* inner requests made for windows of open-ended GETs */
    uint64_t window_drops;     /* windows closed before their end without draining */
} vorn_cache_counts;

/* A record that serves requests through a new layer over *inner, which is
 * copied; the inner transport's context must outlive the layer. NULL opts =
 * all defaults. Returns an all-zero record (which vorn_open rejects) when
 * inner, or its open, read, close or one of its six queries, is NULL, an
 * option is out of range (a budget of less than one block included), or
 * memory runs out. Makes no request. */
VORN_CACHE_API vorn_backend vorn_backend_cache(const vorn_backend *inner,
                                               const vorn_cache_options *opts);

/* Frees the layer and every cached block and sets b->ctx to NULL; the inner
 * transport is left as it is. NULL b or ctx does nothing. Close every handle
 * opened on the layer first. */
VORN_CACHE_API void vorn_backend_cache_free(vorn_backend *b);

/* Copies the layer's counts into *out and returns 0; returns
 * VORN_E_INVALID_ARG, leaving *out untouched, when b, its ctx or out is
 * NULL. Safe from any thread at any time. Makes no request. */
VORN_CACHE_API int vorn_cache_stats(const vorn_backend *b, vorn_cache_counts *out);

/* Fetches the n ranges into the cache for url asked with the header lines
 * given (they are part of the key, as for the handles' requests), with up
 * to `parallel` inner requests at once, each on a thread of its own: with
 * the default, up to 64 are asked together and read as their answers
 * arrive, and the inner transport decides how they share the wire
 * (libvorn_curl: one HTTP/2 connection, or its pool of HTTP/1.1
 * connections with the rest queued). Without open_ranges each request is
 * one bounded GET for one span: overlapping ranges and ranges closer than
 * prefetch_gap are fetched as one. With open_ranges (and an origin that
 * serves several ranges) only overlapping and touching ranges are merged,
 * the gaps between spans are never read, and the spans go in multi-range
 * requests: at most 256 ranges each, and for a call of more than 16 MiB
 * about 16 MiB each, up to `parallel` of them, so a large call still keeps
 * several connections busy (when the resource's length is not known yet,
 * the first span is fetched on its own first, to learn it). Blocks
 * already cached or being fetched are not asked again; ranges past the
 * end of the resource are cut at it. Returns when every range is in or has failed: 0 when all
 * are in the cache, VORN_E_INVALID_ARG for NULL b, ctx or url, a NULL
 * ranges with n > 0 or a negative offset or length (nothing fetched), else
 * the first failure: the code vorn would record for the inner answer
 * (VORN_E_NOT_FOUND, VORN_E_TIMEOUT, ...), VORN_E_NO_RANGES for an answer
 * the layer cannot cache, or VORN_E_OOM when the ranges do not fit in the
 * budget together. n = 0 returns 0. The blocks fetched are evicted like
 * any others, so fetch what will be read soon. */
VORN_CACHE_API int vorn_cache_prefetch(const vorn_backend *b, const char *url,
                                       const char *const *headers, int nheaders,
                                       const vorn_cache_range *ranges, size_t n);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORN_CACHE_H */
