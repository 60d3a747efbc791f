/*
 * The engine: one thread per context that owns the context's one multi
 * handle and drives every transfer on it, so that concurrent requests share
 * connections (HTTP/2 streams on one connection per origin, a bounded pool
 * of HTTP/1.1 connections) the way one libcurl multi handle shares them.
 *
 *   caller threads                          engine thread
 *   open / read / close                     curl_multi_perform: callbacks
 *     take ctx lock ─ logic ─ wait ◄──wake─── fill responses' buffers
 *     add / remove / unpause ──queue+wake──► run the queued requests
 *                                            end of round: wake-ups owed
 *                                            curl_multi_poll (lock let go)
 *
 * One mutex, the engine's lock, guards the multi handle, every easy handle
 * while it is in it, and every response field the callbacks touch. The
 * engine holds it except while libcurl moves bytes and while it polls; a
 * caller holds it through its open, read or close except while it waits
 * (for bytes, an answer, the end, a back-off) and while it copies bytes out
 * of its ring. A waiting caller sleeps on its response's futex word
 * (wake, sleep_for); the engine wakes it once per batch (exchange.cpp says
 * when), mostly at the end of its round. Callers never call libcurl on the
 * multi handle or on an easy handle in it: they queue a request to the
 * engine and wake it when it polls (curl_multi_wakeup is the one call
 * libcurl allows from any thread). An easy handle out of the multi handle
 * is the caller's own.
 */
#include "curl_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace vcurl {
namespace {

/* A server that sent more than its answer's framing said leaves bytes on
 * the connection, which the next request reusing it would read as its own
 * answer. libcurl notices only when they come in the same read as the end
 * of the body. So the engine keeps the connections that must be silent
 * between answers, HTTP/1 in clear text (on TLS, records such as session
 * tickets may legitimately wait, and HTTP/2 sends frames of its own at any
 * time), and before it starts a transfer and after transfers end it looks
 * at each one no transfer is on: one with bytes waiting is shut down, so
 * that libcurl finds it closed and never reuses it. */
bool quiet_url(const response *r) {
    const char *url = r->hop_url ? r->hop_url : r->url;
    return strncasecmp(url, "http:", 5) == 0 &&
           r->ctx->http_version != long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
}

curl_socket_t open_socket(void *user, curlsocktype, struct curl_sockaddr *a) {
    response *r = static_cast<response *>(user);
    const curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd == CURL_SOCKET_BAD || !quiet_url(r)) return fd;
    engine &e = r->ctx->eng;
    if (e.nquiet == e.quiet_cap) {
        const int32_t cap = e.quiet_cap ? e.quiet_cap * 2 : 16;
        void *p = realloc(e.quiet, size_t(cap) * sizeof *e.quiet);
        if (!p) return fd; /* unwatched, as libcurl alone would have it */
        e.quiet = static_cast<engine::quiet_conn *>(p);
        e.quiet_cap = cap;
    }
    e.quiet[e.nquiet].fd = fd;
    e.quiet[e.nquiet].port = 0; /* known once it connects */
    e.nquiet++;
    return fd;
}

int close_socket(void *user, curl_socket_t fd) {
    engine &e = static_cast<context *>(user)->eng;
    for (int32_t i = 0; i < e.nquiet; ++i)
        if (e.quiet[i].fd == fd) {
            e.quiet[i] = e.quiet[--e.nquiet];
            break;
        }
    return ::close(fd);
}

/* The local port of a watched connection, asked of the system once it has
 * one (from its connect on, it keeps it). */
int local_port(engine::quiet_conn *q) {
    if (q->port > 0) return q->port;
    sockaddr_storage a;
    socklen_t n = sizeof a;
    if (getsockname(q->fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return -1;
    int port = -1;
    if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    if (port > 0) q->port = port;
    return port;
}

/* Shuts fd down when bytes wait on it; whether it did. */
bool shut_if_spoiled(curl_socket_t fd) {
    char ch;
    if (recv(fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
    shutdown(fd, SHUT_RDWR);
    return true;
}

/* Shuts down each watched connection that no transfer is on and that has
 * bytes waiting. */
void drop_spoiled(context *c) {
    engine &e = c->eng;
    for (int32_t i = 0; i < e.nquiet; ++i) {
        const curl_socket_t fd = e.quiet[i].fd;
        const int port = local_port(&e.quiet[i]);
        bool busy = false;
        for (int32_t j = 0; j < e.nrunning && !busy; ++j) busy = e.running[j]->local_port == port;
        if (!busy) shut_if_spoiled(fd);
    }
}

/* A transfer has its connection and is about to send its request: a
 * reused one with bytes waiting is shut down and the transfer aborted (it
 * is then made again on a new connection, see exchange.cpp). */
int on_prereq(void *user, char *, char *, int, int port) {
    response *r = static_cast<response *>(user);
    r->local_port = port;
    if (!quiet_url(r)) return CURL_PREREQFUNC_OK;
    engine &e = r->ctx->eng;
    for (int32_t i = 0; i < e.nquiet; ++i)
        if (local_port(&e.quiet[i]) == port && shut_if_spoiled(e.quiet[i].fd))
            return CURL_PREREQFUNC_ABORT;
    return CURL_PREREQFUNC_OK;
}

/* Adds what r's exchange received and the connections it opened to the
 * wire counts, once per exchange; while its transfer is still running
 * (about to be aborted), the bytes waiting unread on its connection too. */
/* Adds what easy's transfer received and the connections it opened to the
 * wire counts; while it still runs (about to be aborted), the bytes waiting
 * unread on its HTTP/1.1 connection too. */
void add_counts(context *c, CURL *easy, bool running, bool multiplexed) {
    curl_off_t body = 0;
    long connects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK || body < 0) body = 0;
    uint64_t bytes = uint64_t(body);
    if (running && !multiplexed) {
        /* Closed early: what reached the socket is lost with it. On TLS
         * this is record bytes, near enough to the body bytes in them. */
        curl_socket_t fd = CURL_SOCKET_BAD;
        int waiting = 0;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
            fd != CURL_SOCKET_BAD && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
            bytes += uint64_t(waiting);
    }
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects < 0)
        connects = 0;
    pthread_mutex_lock(&c->state_lock);
    c->counts.wire_bytes += bytes;
    c->counts.connections += uint64_t(connects);
    pthread_mutex_unlock(&c->state_lock);
}

void account(response *r) {
    if (r->accounted || !r->easy) return;
    r->accounted = 1;
    add_counts(r->ctx, r->easy, r->added && !r->done, r->multiplexed);
}

/* Takes the piece asked ahead out of the multi handle. */
void take_out_ahead(context *c, response *r) {
    ahead_piece &a = r->ahead;
    if (!a.accounted) {
        a.accounted = 1;
        add_counts(c, a.easy, !a.done, true);
    }
    curl_multi_remove_handle(c->eng.multi, a.easy);
    a.added = 0;
}

bool put_in(context *c, response *r);

engine::origin_count *origin_of(engine &e, uint64_t origin) {
    for (int32_t i = 0; i < e.norigins; ++i)
        if (e.origins[i].origin == origin) return &e.origins[i];
    if (e.norigins == e.origins_cap) {
        const int32_t cap = e.origins_cap ? e.origins_cap * 2 : 8;
        void *p = realloc(e.origins, size_t(cap) * sizeof *e.origins);
        if (!p) return NULL;
        e.origins = static_cast<engine::origin_count *>(p);
        e.origins_cap = cap;
    }
    engine::origin_count *o = &e.origins[e.norigins++];
    o->origin = origin;
    o->n = 0;
    return o;
}

void unlink_waiting(engine &e, response *r) {
    response **p = &e.waiting;
    response *prev = NULL;
    while (*p && *p != r) {
        prev = *p;
        p = &(*p)->wait_next;
    }
    if (!*p) return;
    *p = r->wait_next;
    if (e.waiting_tail == r) e.waiting_tail = prev;
    r->wait_next = NULL;
    r->waiting = 0;
}

/* Starts r now, or lets it wait while its origin has host_connections
 * bounded HTTP/1.1 requests in flight (a connection each). Open-ended
 * bodies are not counted, and a transfer paused for its reader gives its
 * place up (keeping its connection): a body whose reader does not read may
 * stay open for long, and would otherwise hold a place others wait for,
 * the reader's own next request among them. */
bool admit(context *c, response *r) {
    engine &e = c->eng;
    if (r->metered) {
        engine::origin_count *o = origin_of(e, r->origin);
        if (o && o->n >= c->host_connections) {
            r->waiting = 1;
            r->wait_next = NULL;
            if (e.waiting_tail)
                e.waiting_tail->wait_next = r;
            else
                e.waiting = r;
            e.waiting_tail = r;
            return true;
        }
        if (o) {
            o->n++;
            r->admitted = 1;
        }
    }
    return put_in(c, r);
}

void release(context *c, response *r);

}  // namespace

void forget_wakes(response *r) {
    engine &e = r->ctx->eng;
    if (!r->wake_due) return;
    for (response **p = &e.wakes; *p; p = &(*p)->wake_next)
        if (*p == r) {
            *p = r->wake_next;
            break;
        }
    r->wake_next = NULL;
    r->wake_due = 0;
}

namespace {

/* r's transfer could not be started: it ends as a failure. */
void fail_start(context *c, response *r) {
    release(c, r);
    r->in_engine = 0;
    r->done = 1;
    r->result = CURLE_FAILED_INIT;
    snprintf(r->errbuf, sizeof r->errbuf, "%s", curl_easy_strerror(r->result));
    wake_later(r);
}

/* r's place in its origin's count is free: the first request waiting for
 * that origin starts. */
void release(context *c, response *r) {
    if (!r->admitted) return;
    r->admitted = 0;
    engine &e = c->eng;
    engine::origin_count *o = origin_of(e, r->origin);
    if (!o) return;
    o->n--;
    for (response *w = e.waiting; w; w = w->wait_next) {
        if (w->origin != r->origin) continue;
        unlink_waiting(e, w);
        o->n++;
        w->admitted = 1;
        if (!put_in(c, w)) fail_start(c, w);
        return;
    }
}

/* Takes easy out of the multi handle; an unfinished transfer is aborted
 * (over HTTP/1.1 libcurl closes its connection, over HTTP/2 it resets the
 * stream). Engine thread, lock held. */
void take_out(context *c, response *r) {
    account(r);
    curl_multi_remove_handle(c->eng.multi, r->easy);
    r->added = 0;
    engine &e = c->eng;
    forget_wakes(r);
    for (int32_t i = 0; i < e.nrunning; ++i)
        if (e.running[i] == r) {
            e.running[i] = e.running[--e.nrunning];
            break;
        }
    release(c, r);
}

/* Puts r's easy handle in the multi handle; false when it cannot be. */
bool put_in(context *c, response *r) {
    engine &e = c->eng;
    if (e.nrunning == e.running_cap) {
        const int32_t cap = e.running_cap ? e.running_cap * 2 : 16;
        void *p = realloc(e.running, size_t(cap) * sizeof(response *));
        if (!p) return false;
        e.running = static_cast<response **>(p);
        e.running_cap = cap;
    }
    curl_easy_setopt(r->easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(r->easy, CURLOPT_OPENSOCKETDATA, r);
    curl_easy_setopt(r->easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(r->easy, CURLOPT_CLOSESOCKETDATA, c);
    curl_easy_setopt(r->easy, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(r->easy, CURLOPT_PREREQDATA, r);
    r->local_port = -1;
    if (curl_multi_add_handle(e.multi, r->easy) != CURLM_OK) return false;
    e.running[e.nrunning++] = r;
    r->added = 1;
    return true;
}

/* Hands each finished transfer's outcome to its response. */
void collect_done(context *c) {
    int queued = 0;
    int ended = 0;
    CURLMsg *m;
    while ((m = curl_multi_info_read(c->eng.multi, &queued)) != NULL) {
        if (m->msg != CURLMSG_DONE) continue;
        char *p = NULL;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
        lane *l = reinterpret_cast<lane *>(p);
        if (!l) continue;
        response *r = l->owner;
        const CURLcode result = m->data.result;
        if (is_ahead(l)) {
            if (r->ahead.easy != m->easy_handle) continue;
            take_out_ahead(c, r);
            r->ahead.done = 1;
            r->ahead.result = result;
            wake_later(r);
            continue;
        }
        if (r->easy != m->easy_handle) continue;
        note_answer(r); /* the Location is known once the transfer is done */
        /* While the easy handle is still in the multi handle, which holds
         * the connection it leaves behind; finished, so the counts look for
         * no bytes left on it. */
        r->done = 1;
        take_out(c, r);
        r->result = result;
        if (r->capped) {
            /* The write error was ours: the body was cut where its headers
             * said it ends. */
            r->result = CURLE_OK;
            r->errbuf[0] = '\0';
        }
        ended++;
        wake_later(r);
    }
    if (ended) drop_spoiled(c);
}

/* Runs the requests callers queued. Engine thread, lock held. */
void run_queue(context *c) {
    while (c->eng.queue) {
        response *r = c->eng.queue;
        c->eng.queue = r->queued_next;
        r->queued_next = NULL;
        r->queued = 0;
        if (r->want_ahead_out) {
            r->want_ahead_out = r->want_ahead_in = 0;
            if (r->ahead.added) take_out_ahead(c, r);
            r->ahead.in_engine = 0;
            wake_later(r);
        }
        if (r->want_ahead_in) {
            r->want_ahead_in = 0;
            if (curl_multi_add_handle(c->eng.multi, r->ahead.easy) == CURLM_OK) {
                r->ahead.added = 1;
            } else {
                r->ahead.in_engine = 0;
                r->ahead.done = 1;
                r->ahead.result = CURLE_FAILED_INIT;
            }
            wake_later(r);
        }
        if (r->want_out) {
            r->want_out = 0;
            if (r->waiting) unlink_waiting(c->eng, r);
            if (r->added) take_out(c, r);
            r->want_in = r->want_unpause = 0;
            r->in_engine = 0;
            wake_later(r);
            continue;
        }
        if (r->want_in) {
            r->want_in = 0;
            drop_spoiled(c);
            if (!admit(c, r)) {
                fail_start(c, r);
                continue;
            }
        }
        if (r->want_unpause && r->added) {
            r->want_unpause = 0;
            /* Done with the lock let go: the write callback it calls takes
             * the lock itself (see engine_main). */
            engine &e = c->eng;
            if (e.nunpause < int32_t(sizeof e.unpause / sizeof e.unpause[0])) {
                e.unpause[e.nunpause].r = r;
                e.unpause[e.nunpause].easy = r->easy;
                e.nunpause++;
            } else {
                r->want_unpause = 1; /* the next round */
                e.more = 1;
            }
        }
    }
}

/* Transfers paused for their readers give up their places (see admit). */
void release_paused(context *c) {
    engine &e = c->eng;
    for (int32_t i = 0; i < e.nrunning; ++i)
        if (e.running[i]->paused && e.running[i]->admitted) release(c, e.running[i]);
}

/* Lets the transfers run_queue found paused go on: libcurl hands each
 * held chunk to the write callback. Lock let go. */
void run_unpauses(context *c) {
    engine &e = c->eng;
    for (int32_t i = 0; i < e.nunpause; ++i)
        e.unpause[i].rc = curl_easy_pause(e.unpause[i].easy, CURLPAUSE_CONT);
}

/* The outcome of each: a chunk cut at the limit fails the write on
 * purpose. Lock held. */
void end_unpauses(context *c) {
    engine &e = c->eng;
    for (int32_t i = 0; i < e.nunpause; ++i) {
        response *r = e.unpause[i].r;
        if (e.unpause[i].rc != CURLE_OK && !r->done && r->added) {
            take_out(c, r);
            r->done = 1;
            r->result = r->capped ? CURLE_OK : e.unpause[i].rc;
        }
        wake_later(r);
    }
    e.nunpause = 0;
}

/* The round's end: each reader due a wake-up gets one, and a waiting read
 * whose buffer holds bytes returns once kQuietMs passed without more of the
 * body (a part filled buffer), or since it filled (one that waits for the
 * ring to hold more beside it): a read is never held long for a wake-up
 * saved. Returns how long the engine may poll: until the next such moment.
 * Lock held. */
long end_round(context *c) {
    engine &e = c->eng;
    long poll_ms = 1000;
    int64_t now = -1;
    for (int32_t i = 0; i < e.nrunning; ++i) {
        response *r = e.running[i];
        if (!r->dest || r->dest_n == 0 || r->dest_ready) continue;
        if (now < 0) now = now_ms();
        /* A full buffer counts from when it filled, a part filled one from
         * its last byte. */
        const int64_t mark = r->dest_n == r->dest_cap ? -1 : r->from_wire;
        if (mark != r->seen_wire || r->seen_ms < 0) {
            r->seen_wire = mark;
            r->seen_ms = now;
        } else if (now - r->seen_ms >= kQuietMs) {
            r->dest_ready = 1;
            wake_later(r);
            continue;
        }
        const long left = long(r->seen_ms + kQuietMs - now);
        if (left < poll_ms) poll_ms = left > 0 ? left : 0;
    }
    /* Last, just before the lock is let go: a reader woken does not find
     * the engine still holding it. */
    while (e.wakes) {
        response *r = e.wakes;
        e.wakes = r->wake_next;
        r->wake_next = NULL;
        r->wake_due = 0;
        wake(r);
    }
    return poll_ms;
}

/* The engine's loop. It holds the lock to run callers' requests and to
 * collect finished transfers, and lets it go while libcurl moves bytes
 * (curl_multi_perform, whose callbacks take the lock for what they touch)
 * and while it polls, so a reader copies its bytes while the next ones
 * come in. */
void *engine_main(void *arg) {
    context *c = static_cast<context *>(arg);
    engine &e = c->eng;
    pthread_mutex_lock(&e.lock);
    while (!e.stopping) {
        e.more = 0;
        run_queue(c);
        pthread_mutex_unlock(&e.lock);
        run_unpauses(c);
        int running = 0;
        curl_multi_perform(e.multi, &running);
        pthread_mutex_lock(&e.lock);
        end_unpauses(c);
        collect_done(c);
        release_paused(c);
        const long poll_ms = end_round(c);
        if (e.queue || e.more) continue;
        e.polling = 1;
        pthread_mutex_unlock(&e.lock);
        /* Socket activity, libcurl's next timer or a caller's wake-up. */
        curl_multi_poll(e.multi, NULL, 0, int(poll_ms), NULL);
        pthread_mutex_lock(&e.lock);
        e.polling = 0;
    }
    pthread_mutex_unlock(&e.lock);
    return NULL;
}

void enqueue(response *r) {
    context *c = r->ctx;
    if (!r->queued) {
        r->queued = 1;
        r->queued_next = NULL;
        response **p = &c->eng.queue;
        while (*p) p = &(*p)->queued_next;
        *p = r;
    }
    /* An engine not polling looks at its queue before it polls again. */
    if (c->eng.polling) curl_multi_wakeup(c->eng.multi);
}

bool satisfied(const response *r, wait_for w) {
    if (w == wait_for::ahead) return r->ahead.done || r->ahead.body_started;
    if (r->done) return true;
    switch (w) {
    case wait_for::body: return r->from_wire > r->exchange_base;
    case wait_for::ahead: break;
    case wait_for::dest: return (r->dest_n == r->dest_cap && r->dest_cap > 0) || r->dest_ready;
    case wait_for::end: return r->paused != 0;
    }
    return false;
}

/* Ends r's transfer where it stands, as a time-out. */
void fail_limit(response *r, limit_hit hit) {
    take_back(r);
    r->done = 1;
    r->paused = 0;
    r->result = CURLE_OPERATION_TIMEDOUT;
    r->hit = hit;
    if (hit == limit_hit::total)
        snprintf(r->errbuf, sizeof r->errbuf, "Operation timed out after %ld milliseconds",
                 r->ctx->total_ms);
    else
        snprintf(r->errbuf, sizeof r->errbuf,
                 "Operation too slow: less than %ld bytes/s for %ld seconds", r->ctx->low_speed,
                 r->ctx->stall_s);
}

/* Forks into children of this process, counted in each child: a cheaper
 * question than getpid for every call. */
uint32_t forks;
pthread_once_t fork_watch = PTHREAD_ONCE_INIT;
void count_fork() { __atomic_add_fetch(&forks, 1, __ATOMIC_RELAXED); }

}  // namespace

uint32_t forks_seen() { return __atomic_load_n(&forks, __ATOMIC_RELAXED); }

bool engine_start(context *c) {
    c->eng.multi = curl_multi_init();
    if (!c->eng.multi) return false;
    /* HTTP/2 streams share a connection; the HTTP/1.1 pool is kept by
     * admit, above. */
    if (curl_multi_setopt(c->eng.multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX)) != CURLM_OK)
        return false;
    /* Idle connections kept: libcurl's default follows the transfers in
     * the multi handle at the moment, and would close a pool's idle
     * connections whenever few transfers run. */
    curl_multi_setopt(c->eng.multi, CURLMOPT_MAXCONNECTS, long(kIdleConnections));
    if (pthread_mutex_init(&c->eng.lock, NULL) != 0) return false;
    c->eng.inited = 1;
    c->eng.pid = getpid();
    pthread_once(&fork_watch, [] { pthread_atfork(NULL, NULL, count_fork); });
    c->eng.forks = forks_seen();
    if (pthread_create(&c->eng.thread, NULL, engine_main, c) != 0) return false;
    c->eng.started = 1;
    return true;
}

void engine_stop(context *c) {
    if (c->eng.started) {
        if (getpid() == c->eng.pid) {
            pthread_mutex_lock(&c->eng.lock);
            c->eng.stopping = 1;
            curl_multi_wakeup(c->eng.multi);
            pthread_mutex_unlock(&c->eng.lock);
            pthread_join(c->eng.thread, NULL);
        } else {
            /* A child of fork: the engine thread is not in this process.
             * Its memory is left as it is; nothing of it is touched. */
            c->eng.forked = 1;
            return;
        }
    }
    if (c->eng.multi) curl_multi_cleanup(c->eng.multi);
    c->eng.multi = NULL;
    free(c->eng.running);
    free(c->eng.quiet);
    free(c->eng.origins);
    if (c->eng.inited) pthread_mutex_destroy(&c->eng.lock);
}

void note_answer(response *r) {
    long code = 0;
    if (curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) r->code = code;
    char *to = NULL;
    r->redirect[0] = '\0';
    r->redirect_too_long = 0;
    if (curl_easy_getinfo(r->easy, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to) {
        const size_t n = strlen(to);
        if (n < sizeof r->redirect)
            memcpy(r->redirect, to, n + 1);
        else
            r->redirect_too_long = 1;
    }
}

void lock(context *c) { pthread_mutex_lock(&c->eng.lock); }
void unlock(context *c) { pthread_mutex_unlock(&c->eng.lock); }

void hand_over(response *r) {
    r->in_engine = 1;
    r->want_in = 1;
    enqueue(r);
}

void take_back(response *r) {
    if (!r->in_engine) {
        if (r->easy) account(r);
        return;
    }
    engine &e = r->ctx->eng;
    if (!r->added && !r->queued) {
        /* Out of the multi handle already (finished, or waiting for its
         * turn): what is left is the engine's lists, under the lock held
         * here, so no round trip to the engine is needed. */
        if (r->waiting) unlink_waiting(e, r);
        r->want_in = r->want_unpause = 0;
        r->in_engine = 0;
        if (r->easy) account(r);
        return;
    }
    r->want_out = 1;
    enqueue(r);
    while (r->in_engine) sleep_for(r, -1);
}

void hand_over_ahead(response *r) {
    r->ahead.in_engine = 1;
    r->want_ahead_in = 1;
    enqueue(r);
}

void take_back_ahead(response *r) {
    if (!r->ahead.in_engine) return;
    r->want_ahead_out = 1;
    enqueue(r);
    while (r->ahead.in_engine) sleep_for(r, -1);
}

/* A reader's wait is a futex on its response's wake count: the waker
 * bumps it and makes the system call only while the reader sleeps (the
 * first waker of a sleep, which marks it ended), and the
 * reader takes the engine's lock back as any thread would (a condition
 * variable takes it back marked contended, costing a wake-up call at each
 * unlock after). */
void wake(response *r) {
    __atomic_add_fetch(&r->wake_seq, 1, __ATOMIC_SEQ_CST);
    if (__atomic_exchange_n(&r->sleeping, 0, __ATOMIC_SEQ_CST))
        syscall(SYS_futex, &r->wake_seq, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

void sleep_for(response *r, int64_t ms) {
    const uint32_t seq = __atomic_load_n(&r->wake_seq, __ATOMIC_SEQ_CST);
    __atomic_store_n(&r->sleeping, 1, __ATOMIC_SEQ_CST);
    unlock(r->ctx);
    timespec ts;
    if (ms >= 0) {
        ts.tv_sec = time_t(ms / 1000);
        ts.tv_nsec = long(ms % 1000) * 1000000L;
    }
    /* A bump between the load and the call makes it return at once. */
    syscall(SYS_futex, &r->wake_seq, FUTEX_WAIT_PRIVATE, seq, ms >= 0 ? &ts : NULL, NULL, 0);
    __atomic_store_n(&r->sleeping, 0, __ATOMIC_SEQ_CST);
    lock(r->ctx);
}

void wake_later(response *r) {
    if (r->wake_due) return;
    engine &e = r->ctx->eng;
    r->wake_due = 1;
    r->wake_next = e.wakes;
    e.wakes = r;
}

void unpause(response *r) {
    if (!r->in_engine) return;
    r->want_unpause = 1;
    enqueue(r);
}

int drive(response *r, wait_for w) {
    bool waited = false;
    for (;;) {
        if (satisfied(r, w)) break;
        int64_t wait = 0;
        const limit_hit hit = check_limits(&r->limits, now_ms(), r->progress + r->ahead.progress,
                                           r->ctx->stall_s, r->ctx->low_speed, &wait);
        if (hit != limit_hit::none) {
            fail_limit(r, hit);
            break;
        }
        /* Until the engine signals, and no longer than until a limit is
         * due. */
        sleep_for(r, wait);
        waited = true;
    }
    if (waited) wait_ends(&r->limits, now_ms());
    return 0;
}

void pause_ms(response *r, long ms) {
    if (ms <= 0) return;
    const int64_t until = now_ms() + ms;
    for (int64_t now = now_ms(); now < until; now = now_ms()) sleep_for(r, until - now);
}

}  // namespace vcurl
