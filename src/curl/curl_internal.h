/* The libcurl transport's context, response and internal functions. Not
 * installed. */
#ifndef VORN_CURL_INTERNAL_H
#define VORN_CURL_INTERNAL_H

#include "vorn_curl.h"
#include "sigv4.h"

#include <curl/curl.h>
#include <pthread.h>
#include <stddef.h>
#include <unistd.h>
#include <stdint.h>
#include <time.h>

/* Request signing's pure texts (s3_errors.cpp), named as sigv4.h names. */
/* text into out (cut to cap - 1) with every occurrence of the non-empty
 * keys[i] replaced by "xxxxx". Pure. */
void vcurl_hide_keys(const char *text, const char *const *keys, size_t nkeys, char *out,
                     size_t cap);
/* The text for a store's refusal with this status and error body (key_id
 * the access key id, shown masked), written to out; false when the body
 * names no code. Pure. */
bool vcurl_s3_refusal_text(int status, const char *body, size_t n, const char *key_id, char *out,
                           size_t cap);

namespace vcurl {

constexpr int32_t kPoolMax = 64; /* idle easy handles kept for reuse */
constexpr int32_t kDefaultConnectMs = 10000;
constexpr int32_t kDefaultStallS = 30;
constexpr int32_t kDefaultHostConnections = 8;
constexpr int32_t kIdleConnections = 64; /* idle connections the engine keeps */
constexpr int32_t kCloseWaitMs = 200;    /* a transfer with all its bytes in may end in this */
constexpr int32_t kQuietMs = 2; /* a read with some bytes, none more for this long, returns */
constexpr int32_t kDefaultMaxRedirects = 8;
constexpr char kDefaultUserAgent[] = "vorn_curl/1.0";
constexpr int32_t kXportGeneric = 0;
constexpr char kBadRangeText[] = "bad Content-Range";
constexpr char kIgnoredRangeText[] = "server ignored the range";
constexpr char kChangedText[] = "resource changed";
constexpr char kEncodedText[] = "unexpected Content-Encoding";
constexpr char kLengthsText[] = "conflicting Content-Length";
constexpr char kCutHeadersText[] = "connection closed inside the answer's headers";
constexpr char kForkedText[] = "transport made before fork used in the child";
constexpr char kBadHeaderText[] = "header line with CR or LF refused";
constexpr char kBadLocationText[] = "redirect to a location that does not parse";
constexpr char kRedirectSchemeText[] = "redirect to a scheme other than http or https refused";
constexpr char kRedirectDowngradeText[] = "redirect from https to http refused";
constexpr int32_t kRedirectBodyMax = 65536; /* a redirect's body read to keep its connection */
constexpr int32_t kDefaultRetries = 3;
constexpr int32_t kDefaultRetryDelayMs = 100;
constexpr int32_t kDefaultRetryMaxMs = 5000;
constexpr int32_t kPieceFirst = (64 * 1024);     /* an HTTP/2 body is asked in pieces from this, */
constexpr int32_t kPieceMax = (4 * 1024 * 1024); /* growing fourfold up to this */
constexpr int32_t kResumeMinBytes = 16384; /* a resumed request bringing less is a failed one */
constexpr int32_t kEtagMax = 128;          /* longer ETags are not used */
constexpr int32_t kDateMax = 40;           /* an HTTP date is 29 bytes */
constexpr int32_t kBoundaryMax = 70;       /* a multipart boundary's longest */

struct response;

/* The time limits of a response (limits.cpp): the deadline of the call
 * running, and the stall window, which runs on from call to call. */
struct call_limits {
    int64_t deadline_ms;      /* monotonic; 0 = no total limit */
    int64_t window_waited_ms; /* time waited since the stall window began */
    int64_t window_progress;  /* bytes in when it began */
    int64_t waiting_since_ms; /* the last check of the wait running; -1 = none */
};
enum class limit_hit { none, total, stall };
int64_t now_ms();
/* Sets the deadline of a call made at now. */
void limits_start(call_limits *k, int64_t now, long total_ms);
/* Starts the stall window again, with progress bytes in so far. */
void stall_restart(call_limits *k, int64_t progress);
/* The wait running ends at now: its time counts into the stall window, the
 * time until the next wait does not. */
void wait_ends(call_limits *k, int64_t now);
/* Which limit is hit at now with progress bytes in, counting the time since
 * the last check of the same wait into the stall window (moved when
 * stall_s * rate bytes came in it); with none, *wait_ms is how long until
 * the next one could be: at most 1000. Pure. */
limit_hit check_limits(call_limits *k, int64_t now, int64_t progress, long stall_s, long rate,
                       int64_t *wait_ms);
/* wait_ms, or -1 when a wait that long would end past the deadline. Pure. */
long wait_within(const call_limits *k, int64_t now, long wait_ms);

/* The engine (engine.cpp): the thread that owns the context's one multi
 * handle and runs every transfer of the context on it. */
struct engine {
    pthread_mutex_t lock; /* see engine.cpp: held by the engine except
                           * while it polls, by a caller except while it
                           * waits */
    pthread_t thread;
    CURLM *multi;
    response *queue;    /* responses with requests for the engine */
    response **running; /* those whose easy handle is in the multi handle */
    int32_t nrunning, running_cap;
    /* Connections that must be silent between answers, and their local
     * ports (0 = not asked yet). */
    struct quiet_conn {
        curl_socket_t fd;
        int port;
    } * quiet;
    int32_t nquiet, quiet_cap;
    /* Bounded HTTP/1.1 requests in flight per origin, and those waiting for
     * one of them to end (engine.cpp). */
    struct origin_count {
        uint64_t origin;
        int32_t n;
    } * origins;
    int32_t norigins, origins_cap;
    response *waiting, *waiting_tail;
    /* Transfers to let go on once the lock is let go (engine.cpp). */
    struct unpausing {
        response *r;
        CURL *easy;
        CURLcode rc;
    } unpause[64];
    int32_t nunpause;
    int32_t more;    /* requests left for the next round */
    int32_t polling; /* the engine waits in curl_multi_poll (wake it) */
    /* Responses whose readers are woken at the end of the round, once each
     * (engine.cpp). */
    response *wakes;
    int32_t stopping;
    int32_t inited, started, forked;
    pid_t pid;      /* of the process that made the context */
    uint32_t forks; /* forks_seen() when it was made */
};

/* Resources whose validator is remembered beyond those a response is open
 * on (validators.cpp); each entry is about 220 bytes. */
constexpr int32_t kMaxKept = 1024;

/* A resource as the validators know it: its URL and the caller's header
 * lines, as two 64-bit hashes and their length, never as text. */
struct resource_key {
    uint64_t h[2];
    uint32_t len;
};

/* What the first answer for one resource said about it. */
struct seen_entry {
    resource_key key;
    uint64_t used;       /* ctx->clock at the last use */
    int32_t pins;        /* responses open on it: never forgotten */
    char etag[kEtagMax]; /* the ETag as sent (weak ones too), or "" */
    char last_modified[kDateMax];
    int64_t entity_length; /* -1 = not stated */
};

/*
 * One per vorn_backend_curl call, shared by every handle opened on it, from
 * any thread. What more than one thread touches is locked:
 *   - the engine, the pool of idle easy handles and every response's
 *     fields the callbacks touch, under eng.lock (engine.cpp);
 *   - the validators seen per resource and the wire counts, under
 *     state_lock, taken under eng.lock or alone, never the other way round;
 *   - libcurl's share object (DNS cache and TLS sessions), whose lock
 *     callbacks take share_locks[kind].
 * No lock is held while a caller waits for the network or a back-off. The
 * settings are written once, before the record is returned.
 */
struct context {
    engine eng;
    CURL *idle[kPoolMax]; /* easy handles kept for reuse, under eng.lock */
    int32_t nidle;

    pthread_mutex_t state_lock;
    seen_entry *seen; /* validators.cpp */
    int32_t nseen, seen_cap;
    uint64_t clock; /* ticks once per use, for least-recently-used */
    vorn_curl_counts counts;

    CURLSH *share;
    pthread_mutex_t share_locks[CURL_LOCK_DATA_LAST];
    int32_t nlocks; /* mutexes initialised: state_lock, then the share's */

    long connect_ms;       /* 0 = libcurl's own */
    long stall_s;          /* 0 = no stall check */
    long low_speed;        /* the stall rule's rate, bytes/s */
    long host_connections; /* HTTP/1.1 connections at once per origin */
    long total_ms;         /* 0 = none */
    int32_t follow;
    long max_redirects;
    int32_t insecure;
    char *ca_file; /* owned copies, NULL when not given */
    char *proxy;
    const char *proxy_error; /* why the proxy setting is unusable, or NULL */
    vcurl_sigv4_keys *sigv4; /* sign every request (sigv4.h); NULL = unsigned */
    const char *sign_error;  /* why those keys cannot sign, or NULL */
    char *user_agent;        /* NULL = send none */
    int32_t max_retries;     /* 0 = none */
    long retry_delay_ms;     /* first back-off */
    long retry_max_ms;       /* cap on every wait */
    int32_t resume;
    int32_t detect_changes;
    int32_t head_fallback;
    long http_version;    /* CURL_HTTP_VERSION_* */
    int32_t pieces;       /* open-ended GETs are asked in pieces (HTTP/2) */
    int32_t h2c_no_reuse; /* cleartext HTTP/2 connections are not reused:
                            * libcurl before 8.0 fails a request on a reused
                            * prior-knowledge connection ("Error in the HTTP2
                            * framing layer") */
};

/* What the header lines of the latest response said. Reset by each status
 * line, so after redirects and 1xx answers it describes the final one. */
struct answer_head {
    int32_t status;
    int64_t content_length;
    int64_t range_start, range_end, range_total;
    int32_t accept_ranges;
    int32_t multipart;               /* Content-Type multipart/byteranges */
    char boundary[kBoundaryMax + 1]; /* its boundary parameter, "" when none */
    int32_t encoded;                 /* a Content-Encoding other than identity */
    char etag[kEtagMax];             /* as sent, "" when absent or too long */
    char last_modified[kDateMax];    /* as sent, "" when absent or too long */
    char retry_after[kDateMax];      /* as sent, "" when absent or too long */
    int32_t complete;                /* the blank line that ends the block came */
    int32_t content_length_lines;
    int32_t lengths_conflict; /* Content-Length lines with different values */
};

/* Reading the body of an answer to several ranges (byteranges.cpp): a
 * multipart/byteranges body, or one range covering them all. The parser
 * reads the caller's window of body bytes in place, one step at a time. */
constexpr size_t kPartLineMax = 4096; /* a longer part header line fails */
struct br_parser {
    const vorn_range *ranges; /* asked, ascending */
    int32_t n;
    int32_t next;      /* the range being handed over */
    int32_t multipart; /* else one range, part_start..part_end */
    int32_t state;
    char delim[kBoundaryMax + 3]; /* "--" and the boundary */
    size_t dlen;
    int32_t has_range; /* the part's header block had its Content-Range */
    int32_t crlf;      /* and ended with CR LF */
    int32_t parts;     /* parts begun */
    int64_t part_start, part_end, part_total;
    int64_t pos;      /* resource offset of the part's next byte */
    int64_t prev_end; /* last byte of the previous part; -1 = none */
    int64_t total;    /* the parts' total; -1 = not stated */
    size_t clean;     /* window bytes known to start no delimiter */
    const char *fail; /* why the body is refused, or NULL */
};
/* What one step did with the window: the bytes of it done with (used),
 * and among them the ones to hand over (out_at, out_n); more: it needs
 * more bytes in the window than it has. */
struct br_step {
    size_t used, out_at, out_n;
    int32_t more;
};
/* A multipart body with this boundary; a missing or overlong one fails. */
void br_init(br_parser *p, const vorn_range *ranges, int32_t n, const char *boundary);
/* One range, start..end, that covers every range asked. */
void br_init_single(br_parser *p, const vorn_range *ranges, int32_t n, int64_t start, int64_t end);
/* One step over the window w[0, len) (eof: no more bytes follow it),
 * handing over at most max_out bytes; p->fail says when the body is
 * refused. */
br_step br_next(br_parser *p, const unsigned char *w, size_t len, bool eof, size_t max_out);
/* Every asked byte handed over and the body's end checked. */
bool br_done(const br_parser *p);
/* The first part's header block is read (its total known). */
bool br_in_body(const br_parser *p);

/* What may become of a GET answer's body (judge.cpp). */
struct body_verdict {
    const char *fail; /* NULL, or the text the open (or resume) fails with */
    int64_t limit;    /* body bytes that may be handed over; -1 = all */
    int32_t measure;  /* a 200 of unknown length at an offset: its length is
                        * learned when the whole body arrives within the open */
    int32_t retry;    /* a resumed answer worth asking again (a 503, say) */
    int32_t changed;  /* a resumed answer from another version */
};

/* What a resumed GET must match: the next byte, the end the body was read
 * to, and what the first answer said of the resource. */
struct resume_want {
    int64_t next, end;
    int64_t entity_length;     /* -1 = not stated */
    const char *etag;          /* as the first answer sent it; "" = none */
    const char *last_modified; /* "" = none */
};

/* libcurl's receive buffer (CURLOPT_BUFFERSIZE): large, so a fast
 * transfer takes few system calls per byte. The write callback gets it in
 * pieces of at most CURL_MAX_WRITE_SIZE (16 KiB) on libcurl 7.88, more on
 * some versions. */
constexpr int32_t kChunkBytes = 256 * 1024;
/* Body bytes an HTTP/1.1 response holds for its reader before its transfer
 * is paused (which stops reading its connection, and no other's): kHeldMax
 * for a bounded range; for an open-ended GET from kHeldFirst, doubled each
 * time the reader takes all it held, up to kHeldMax. An open-ended body
 * abandoned after a few reads pulls little ahead of its reader; one read
 * through soon holds enough to keep the transfer going. */
constexpr size_t kHeldFirst = 32 * 1024;
constexpr size_t kHeldMax = 512 * 1024;
/* Bytes held beside a waiting read's full buffer before its reader is
 * woken (exchange.cpp). */
constexpr size_t kWakeMark = 256 * 1024;
/* The largest chunk the write callback copies with the lock held
 * (exchange.cpp); a larger one is copied with it let go. */
constexpr size_t kLockedCopyMax = 64 * 1024;

/* What an easy handle's callbacks are given: the response, and through
 * which of its two lanes the handle runs (its exchange, or the piece asked
 * ahead of it). */
struct lane {
    response *owner;
};

/* The next piece of an open-ended GET over HTTP/2, asked before the
 * current piece ends (resume.cpp): its own easy handle, running beside the
 * response's, its answer and the bytes it brought kept until the current
 * piece ends and it takes its place. */
struct ahead_piece {
    CURL *easy; /* NULL = none asked */
    int32_t in_engine, added, done, body_started, accounted;
    CURLcode result;
    long code;
    int64_t start, end; /* the range asked */
    answer_head head;
    unsigned char *buf; /* the body so far */
    size_t cap, len;
    int64_t progress;
    char range[48];
    struct curl_slist *lines;        /* its own copy of the request's lines */
    struct curl_slist *signed_lines; /* those with their signature */
    char errbuf[CURL_ERROR_SIZE];
};

/*
 * One request. Body bytes move from libcurl to the caller like this:
 *
 *   libcurl chunk ──write callback──┬─> dest  (the caller's buffer, while a
 *                (engine thread)    │          read is waiting in it: the
 *                                   │          one copy)
 *                                   └─> pend  (what the caller had no room
 *                                              for, or came between reads)
 *
 * Over HTTP/1.1, once pend holds held_max bytes a further chunk is refused
 * with a pause, which stops libcurl reading that transfer's connection
 * alone; read serves pend first and unpauses once it holds half of that.
 * Both copies are made with the engine's lock let go: the engine's into
 * room past what dest and pend hold (filling), the reader's out of what
 * pend holds (taking). Over HTTP/2
 * a pause would stall every stream of the connection in libcurl 7.88, so a
 * chunk is never refused: what a stream can have in flight is bounded by
 * the request instead (a bounded range, or a piece of an open-ended GET).
 *
 * No byte past verdict.limit is kept: the chunk that crosses it is cut, and
 * the transfer ends there as a success (capped).
 *
 * The fields the callbacks touch are the engine's lock's (engine.cpp); a
 * response is otherwise used by the thread of the handle that opened it.
 */
struct response {
    context *ctx;
    CURL *easy;
    lane lanes[2];
    int32_t lane_cur; /* the lane of easy; the other is ahead.easy's */
    ahead_piece ahead;
    /* The reader's wait (engine.cpp): bumped by each wake-up; whether the
     * reader sleeps on it. Atomic. */
    uint32_t wake_seq;
    int32_t sleeping;
    /* Requests to the engine, and their state (engine.cpp). */
    response *queued_next;
    int32_t queued;
    int32_t want_in, want_out, want_unpause, want_ahead_in, want_ahead_out;
    int32_t in_engine;   /* handed to the engine and not taken back */
    int32_t forked;      /* opened in a child of fork: never the engine's */
    int32_t added;       /* in the multi handle */
    int32_t multiplexed; /* the transfer runs as an HTTP/2 stream */
    int local_port;      /* of the connection the transfer runs on; -1 = none yet */
    int32_t metered;     /* a bounded HTTP/1.1 request: counted per origin */
    int32_t admitted;    /* counted in its origin's requests in flight */
    int32_t waiting;     /* in the engine's list of requests waiting for one */
    uint64_t origin;     /* hash of the scheme, host and port it goes to */
    response *wait_next;
    long code;           /* the final status libcurl saw, noted by the engine */
    char redirect[2048]; /* the Location it would follow, noted too */
    int32_t redirect_too_long;
    char *url;          /* own copy, for retries and resumes */
    char *hop_url;      /* where the running exchange goes after a redirect;
                            * NULL = url */
    int32_t foreign;    /* the running exchange goes to another origin:
                            * none of the caller's lines go with it */
    int32_t discarding; /* the body arriving is a redirect's: dropped */
    int64_t discarded;
    struct curl_slist *headers;      /* the caller's lines, then our own */
    struct curl_slist *own;          /* the first of our own lines in headers */
    struct curl_slist *signed_lines; /* the running exchange's lines with its
                                      * signature, when signing; NULL else */
    struct curl_slist *piece_lines;  /* the lines of a piece taken from ahead,
                                      * in use by its transfer */
    char range[48];
    /* A request for several ranges (ranges.cpp): the Range value asked
     * ("A-B,C-D,..."), and the reader of its answer; NULL for any other. */
    char *range_list;
    struct ranges_reader *ranges;
    int64_t req_start, req_end;
    int32_t req_head;
    int32_t resuming; /* the exchange running asks for the rest of a body */
    resume_want want;
    uint64_t rng; /* jitter of the back-off */

    int32_t done;         /* libcurl reported the transfer finished */
    CURLcode result;      /* its outcome, once done */
    int32_t paused;       /* the write callback refused a chunk */
    int32_t body_started; /* header lines after this are trailers */
    int32_t judged;       /* verdict holds the judgement of the final answer */
    int32_t capped;       /* the body ran past verdict.limit and was cut */
    body_verdict verdict;

    answer_head head;       /* as the header lines arrive */
    answer_head final_head; /* frozen at the end of open: what the queries give */

    unsigned char *pend;
    size_t pend_cap, pend_off, pend_len;
    size_t held_max; /* pend's bound over HTTP/1.1: kHeldFirst to kHeldMax */
    unsigned char *dest;
    size_t dest_cap, dest_n;
    int64_t seen_wire;  /* what the engine last saw of the waiting read (engine.cpp) */
    int64_t seen_ms;    /* when it saw it change; -1 = not yet */
    int32_t dest_ready; /* the waiting read returns: enough came, or none for kQuietMs */
    int32_t wake_due;   /* in the engine's list of readers to wake */
    int32_t filling;    /* the engine copies into dest or pend, unlocked */
    int32_t fill_wait;  /* the reader waits for that copy to end */
    int32_t taking;     /* the reader copies out of pend, unlocked */
    response *wake_next;
    int64_t from_wire;
    int64_t exchange_base; /* from_wire when the running exchange began */

    /* Resuming a body that broke off (resume.cpp). */
    int64_t body_at;        /* resource offset of the body's first byte */
    int64_t body_len;       /* bytes the answer promised; -1 = not known */
    int32_t resume_fails;   /* resumed requests in a row that failed */
    int64_t resumed_from;   /* from_wire when the running resumed exchange
                            * began; -1 = the running one is the first */
    int32_t gave_up;        /* reads fail from now on */
    int32_t sent_condition; /* the exchange carried If-Match / If-Unmodified-Since */
    int32_t fresh_retried;  /* a failure on a reused connection was made again */
    int32_t in_pieces;      /* an open-ended GET asked one piece at a time */
    int32_t npieces;        /* pieces asked so far */
    int32_t want_fresh;     /* the running exchange must open a new connection */

    /* The limits of the open or read running (limits.cpp). */
    call_limits limits;
    int64_t progress;  /* every byte libcurl handed over: lines and body */
    limit_hit hit;     /* which limit ended the running exchange */
    int32_t accounted; /* the running exchange is in the wire counts */

    resource_key key; /* the validators' name of the resource */
    int32_t pinned;   /* the response holds a pin on its entry */

    int32_t xport;
    char errbuf[CURL_ERROR_SIZE];
    char errshown[CURL_ERROR_SIZE]; /* errbuf with its secrets masked: err_msg */
};

/* Header parsing (headers.cpp): pure functions on one header line or value. */
void head_reset(answer_head *h);
/* Applies one raw header line (with or without CR LF) to h. */
void head_line(answer_head *h, const char *line, size_t len);
/* "bytes A-B/TOTAL", "bytes A-B/" + asterisk or "bytes " + asterisk +
 * "/TOTAL"; returns 0 and the three numbers (-1 where absent), or -1. */
int parse_content_range(const char *v, size_t len, int64_t *start, int64_t *end, int64_t *total);
/* Entity length the response states: the Content-Range total, else the
 * Content-Length of a 200, else -1. */
int64_t entity_length(const answer_head *h);
/* Why a proxy URL cannot be used (a static text), or NULL when it can:
 * it must parse, name a host, and be http, https, socks4, socks4a, socks5
 * or socks5h (no scheme means http); pure. */
const char *proxy_problem(const char *proxy);

/* Failure kind of a libcurl outcome (VORN_XPORT_* or kXportGeneric). */
int xport_kind(CURLcode rc, long os_errno);

/* Whether a caller's header line may go on the wire: no CR or LF in it
 * (a line cannot hold a NUL). */
int line_ok(const char *line);

/* Strong ETag as sent ("\"abc\""), or NULL when h has none (weak or absent). */
const char *strong_etag(const answer_head *h);

/* The judgement of a HEAD's answer (judge.cpp); pure. */
body_verdict judge_head(const answer_head *h);
/* The judgement of a GET answer described by h to a request for start..end
 * (judge.cpp); pure. */
body_verdict judge_answer(const answer_head *h, int64_t start, int64_t end);
/* The judgement of the answer to a GET for several ranges (judge.cpp):
 * bounded by its Content-Length (and a single range's length), never
 * measured; pure. */
body_verdict judge_ranges(const answer_head *h);
/* The judgement of the answer to a resumed GET (judge.cpp); pure. */
body_verdict judge_resume(const answer_head *h, const resume_want *w);

/* Redirects (origin.cpp): pure decisions on URLs. */
enum class hop { same, foreign, refused };
/* Whether a redirect from URL `from` (the hop that answered) to `to` may be
 * followed, and whether `to` is of the origin of `opened` (the caller's
 * URL); for a refused hop, *why says why. */
hop judge_hop(const char *opened, const char *from, const char *to, const char **why);
/* The URL a followed hop asks (malloc'd, NULL when memory runs out): a
 * foreign one without credentials, a same-origin one with the opened URL's
 * unless it names its own. */
char *hop_url(const char *opened, const char *to, hop kind);
/* 301, 302, 303, 307 and 308: the statuses followed. */
int redirect_status(int status);

/* Retries (retry.cpp): pure decisions, and the wait. */
/* 408, 429, 500, 502, 503 and 504. */
int retryable_status(int status);
/* Connection set-up failures, time-outs and connections that broke before
 * their answer was complete; never name resolution. */
int retryable_failure(CURLcode rc);
/* Milliseconds a Retry-After value asks for: delay-seconds, or an HTTP date
 * taken against now; -1 when absent or unreadable. */
int64_t retry_after_ms(const char *value, time_t now);
/* The wait before retry number n (0 = the first): base doubling per retry,
 * capped, with jitter taking it down to as little as half; at least
 * retry_after_ms when that is >= 0, still capped. */
long backoff_ms(int32_t n, long base_ms, long cap_ms, int64_t retry_after_ms, uint64_t *rng);

/* Validators per resource (validators.cpp), all under ctx->state_lock. */
resource_key key_of(const char *url, const char *const *lines, int32_t nlines);
/* Copies what is known of k into *out and counts a use; 0 when it is
 * known, else -1. */
int seen_lookup(context *c, const resource_key &k, seen_entry *out);
/* Holds the answer h against what is known of k: 1 when it shows another
 * version of the resource, else 0 after remembering what h adds and, once,
 * pinning the entry for the response (*pinned set). A 412 is a change when
 * the request carried a condition of ours (sent_condition). */
int seen_check(context *c, const resource_key &k, const answer_head *h, int sent_condition,
               int32_t *pinned);
/* The response on k is closed: its pin goes. */
void seen_unpin(context *c, const resource_key &k);
/* Whether answer h shows another version than the one seen; pure. */
int seen_differs(const seen_entry *seen, const answer_head *h);

/* Wire counts (context.cpp). */
enum class count { request, retry, resume, fallback, change, wire_bytes, connection };
void count_add(context *c, count what, uint64_t n);

/* Easy handles (context.cpp), under the engine's lock. */
/* One from the pool, reset, or a fresh one; NULL when memory runs out. */
CURL *take_easy(context *c);
/* Back to the pool, or cleaned up when the pool is full. */
void give_easy(context *c, CURL *easy);

/* The engine (engine.cpp). Every call but engine_start and engine_stop is
 * made with the engine's lock held (lock/unlock). */
bool engine_start(context *c);
/* How many times the processes this one descends from (itself included)
 * forked since the first engine started: a context made in a parent sees
 * another count in the child. */
uint32_t forks_seen();
/* Stops and joins the engine thread (in the process that made it) and
 * cleans up the multi handle. */
void engine_stop(context *c);
void lock(context *c);
void unlock(context *c);
/* Gives r's easy handle, set up for its exchange, to the engine to run. */
void hand_over(response *r);
/* Takes r's easy handle back from the engine, aborting an unfinished
 * transfer, and adds its exchange to the wire counts; waits until the
 * engine is done with it. Nothing when it is not the engine's. */
void take_back(response *r);
/* Notes what the caller asks of a running transfer (its status, the
 * Location it would follow): on the engine's thread, at the end of its
 * header lines. */
void note_answer(response *r);
/* The same for the piece asked ahead (ahead.easy). */
void hand_over_ahead(response *r);
void take_back_ahead(response *r);
/* Whether user, given to a callback, is the lane of the piece ahead. */
inline bool is_ahead(const lane *l) { return l != &l->owner->lanes[l->owner->lane_cur]; }
/* Lets a paused transfer go on (the engine hands the held chunk over). */
void unpause(response *r);
/* Wakes r's reader; any thread, with the lock or without it. */
void wake(response *r);
/* The reader's wait: lets the lock go until woken, or for ms (-1 = no
 * limit), and takes it back. Wake-ups may be spurious. */
void sleep_for(response *r, int64_t ms);
/* Wakes r's reader once the engine's round ends (callbacks, engine
 * thread): one wake-up for all that the round brought. */
void wake_later(response *r);
/* Takes r out of the readers the engine is to wake (it is being closed). */
void forget_wakes(response *r);
/* Every byte the running exchange was to bring is in: its transfer is
 * about to end on its own. */
bool exchange_complete(const response *r);

/* What drive waits for, besides the end of the transfer. */
enum class wait_for {
    body,  /* any body byte: the final header lines are complete */
    ahead, /* the piece asked ahead has its answer, or ended */
    dest,  /* the waiting read's buffer full, or some bytes in it and none
            * more for kQuietMs */
    end    /* the end only, or a refused chunk (pend is full) */
};
/* Waits until r has what w names, or its transfer is done, or a limit of
 * the call is hit (the transfer is then ended as a time-out). The clock is
 * read once per wait. Returns 0. */
int drive(response *r, wait_for w);
/* Waits ms milliseconds, the lock let go meanwhile (a back-off). */
void pause_ms(response *r, long ms);

/* Building a request (request.cpp). */
/* The easy handle's options for r's next exchange; false when libcurl
 * refuses one. */
bool set_options(context *c, response *r);
/* The same for the piece asked ahead: GET start..end on ahead.easy. */
bool set_ahead_options(context *c, response *r, int64_t start, int64_t end);
/* Whether every one of the caller's lines may go on the wire as it is. */
bool caller_lines_ok(const vorn_request *req);
/* Copies the caller's lines into r->headers; false when memory runs out. */
bool copy_caller_headers(response *r, const vorn_request *req);
/* Replaces the lines of our own, which follow the caller's in r->headers,
 * with `line` (NULL = none); false when memory runs out. */
bool set_own_line(response *r, const char *line);
/* The condition holding r's requests to the version seen before: If-Match
 * on a strong ETag, else If-Unmodified-Since, unless the caller sends that
 * header itself; false when memory runs out. */
bool set_condition(response *r, const seen_entry *seen);
/* A hash of the scheme, host and port url names (its origin). */
uint64_t origin_hash(const char *url);
/* Wipes header lines (they may carry credentials) and frees them. */
void free_headers(struct curl_slist *l);

/* One exchange and the retries of an open (exchange.cpp). */
/* The callbacks libcurl calls on the engine's thread. */
size_t on_header(char *line, size_t size, size_t nitems, void *user);
size_t on_body(char *data, size_t size, size_t nmemb, void *user);
/* Judges the final answer's header lines once (judge.cpp's rules). */
void judge(response *r);
/* pend is a ring. grow makes room for n more bytes (false when memory runs
 * out; never while the reader copies out of it); room_at gives where the
 * next n bytes go, held_at where the oldest n are; drop lets the oldest n
 * go. */
struct ring_span {
    unsigned char *p[2];
    size_t n[2];
};
bool pend_grow(response *r, size_t n);
ring_span pend_room_at(const response *r, size_t n);
ring_span pend_held_at(const response *r, size_t n);
void pend_drop(response *r, size_t n);
/* r's xport and errbuf for libcurl outcome rc. */
void set_error(response *r, CURLcode rc);
/* Ends the exchange where it stands; nothing it received is handed over. */
void stop_exchange(response *r);
/* Ends the exchange, leaving r a failed open that says text (kind 0). */
void fail_open(response *r, const char *text);
/* Starts one exchange: head, or a GET for start..end (start -1 = no
 * range). A resuming one keeps the body count. 0, or -1 with r failed. */
int start_exchange(response *r, int head, int64_t start, int64_t end, int resuming);
/* The next exchange starts from the URL the caller opened. */
void back_to_opened_url(response *r);
/* Waits for the final answer's header lines, following redirects; 0, or
 * -1 when a hop was refused (fail_open done). */
int await_answer(response *r);
/* The exchange ended inside its answer's header block: made a broken
 * connection (retryable) with a text saying so. */
bool headers_cut(response *r);
enum outcome {
    EX_ANSWER, /* an HTTP answer, described by final_head */
    EX_FAILED, /* no answer: a transport failure, with its kind and text */
    EX_REFUSED /* an answer whose body cannot be used (fail_open done) */
};
/* The exchanges of an open, with its retries; the last one's outcome. */
outcome run_with_retries(response *r, int head, int64_t start, int64_t end);

/* The probe's fallback (probe.cpp). */
/* A HEAD answer that is refused, or gives no length at all. */
bool probe_needs_fallback(const answer_head *h);
/* Answers the probe from GET bytes=0-0; the HEAD's answer stands when that
 * fails on the wire. */
void head_fallback(response *r);

/* Bodies past their first exchange (resume.cpp). */
/* The last byte of the piece of an open-ended GET that starts at `at`. */
int64_t piece_end(const response *r, int64_t at, int64_t last);
/* Where the accepted answer's body sits and how long it was promised. */
void note_body(response *r);
/* The piece running ended where it was asked to, before the body does. */
bool piece_done(const response *r);
/* The body broke off before the length its answer promised. */
bool body_broke(const response *r);
/* Reads fail from now on; returns -1. */
int give_up(response *r);
/* Asks for the rest of the body (planned: its next piece); 0 once bytes
 * come, -1 when the read fails. */
int resume(response *r, bool planned);
/* Asks the piece after the current one over HTTP/2, when there is one and
 * the reader has taken half of the current piece. */
void ask_ahead(response *r);
/* Drops the piece asked ahead, if any. */
void drop_ahead(response *r);

/* The record's operations (record.cpp) */
int op_open(void *ctx, const vorn_request *req, vorn_response **out);
int op_read(vorn_response *resp, void *buf, size_t cap, size_t *out_n);
void op_close(vorn_response *resp);
int op_http_status(vorn_response *resp);
int64_t op_content_length(vorn_response *resp);
int64_t op_entity_length(vorn_response *resp);
int op_accept_ranges(vorn_response *resp);
int64_t op_range_start(vorn_response *resp);
int64_t op_range_end(vorn_response *resp);
int op_xport(vorn_response *resp);
const char *op_err_msg(vorn_response *resp);
int64_t op_bytes_from_wire(vorn_response *resp);

/* The record's open in two steps (record.cpp): a response for req (NULL
 * when memory runs out), and its first exchange, until the final answer's
 * header lines are in; 0, or nonzero with r a failed open. */
response *new_response(context *c, const vorn_request *req);
int open_response(response *r, const vorn_request *req);
/* The record's read of the body's bytes as they came, with the lock held;
 * in_open: part of the open running, under its time limit. */
int read_raw(response *r, void *buf, size_t cap, size_t *out_n, bool in_open);

/* Several ranges in one request (ranges.cpp). */
/* The read of a response to several ranges whose answer brings them: the
 * asked bytes only; without the lock. */
int ranges_read(response *r, void *buf, size_t cap, size_t *out_n);
/* Frees what such a response holds for it. */
void ranges_free(response *r);

/* Request signing's glue (s3_answers.cpp, s3_errors.cpp). */
/* The open of a signing context: op_open, with an object store's refusal
 * turned into a failed open naming its code. */
int op_signed_open(void *ctx, const vorn_request *req, vorn_response **out);
/* The store's refusal check of op_signed_open, on the answer of a GET
 * opened as *out: 0 when it stands, -1 with *out a failed open. */
int signed_refusal(void *ctx, const vorn_request *req, vorn_response **out);
/* op_err_msg of a signing context: also without its secret key, session
 * token or whole access key id, whatever text quoted them. */
const char *op_signed_err_msg(vorn_response *resp);

}  // namespace vcurl

#endif /* VORN_CURL_INTERNAL_H */
