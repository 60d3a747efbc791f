// The threads a database file's scan prefetches run on, so the next
// windows of a scan are fetched while SQLite reads the one before them. Up
// to kSlots jobs are in hand at once, each on a thread of its own: a
// forward run keeps its next window in flight while the one before it
// arrives, so the link does not wait for a request between windows. The
// pages of a job are entered in the layer as being fetched once it
// starts, so a read that needs one of them waits for it there rather than
// asking again.
#include "sqlite_internal.h"

#include <pthread.h>
#include <stdlib.h>

namespace vsql {

namespace {

constexpr int kSlots = 2;

// A job from when it is posted until it is done.
struct Job {
    vorn_cache_range *r;  // NULL = a free slot
    size_t n;
    uint64_t id;
    bool taken;  // a thread runs it
};

}  // namespace

struct PrefetchWorker {
    pthread_t thread[kSlots];
    int nthreads;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    Job slot[kSlots];
    uint64_t next_id;
    bool stop;
    File *file;
};

namespace {

void run(File *p, vorn_cache_range *r, size_t n) {
    // A prefetch that fails leaves the pages to be read when SQLite asks.
    (void)prefetch_ranges(&p->transport, p->url, p->headers, p->nheaders, r, n);
}

void *work(void *arg) {
    PrefetchWorker *w = static_cast<PrefetchWorker *>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        Job *j = nullptr;
        while (!w->stop) {
            for (Job &s : w->slot)
                if (s.r != nullptr && !s.taken && (j == nullptr || s.id < j->id)) j = &s;
            if (j != nullptr) break;
            pthread_cond_wait(&w->changed, &w->lock);
        }
        if (j == nullptr) break;
        j->taken = true;
        pthread_mutex_unlock(&w->lock);
        run(w->file, j->r, j->n);
        pthread_mutex_lock(&w->lock);
        free(j->r);
        *j = Job{};
        pthread_cond_broadcast(&w->changed);
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

PrefetchWorker *start_worker(File *p) {
    PrefetchWorker *w = static_cast<PrefetchWorker *>(calloc(1, sizeof(PrefetchWorker)));
    if (w == nullptr) return nullptr;
    w->file = p;
    w->next_id = 1;
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->changed, nullptr);
    while (w->nthreads < kSlots && pthread_create(&w->thread[w->nthreads], nullptr, work, w) == 0)
        w->nthreads++;
    if (w->nthreads == 0) {
        pthread_cond_destroy(&w->changed);
        pthread_mutex_destroy(&w->lock);
        free(w);
        return nullptr;
    }
    return w;
}

Job *free_slot(PrefetchWorker *w) {
    // One slot per thread: with fewer threads, fewer jobs at once.
    for (int i = 0; i < w->nthreads; ++i)
        if (w->slot[i].r == nullptr) return &w->slot[i];
    return nullptr;
}

uint64_t post(PrefetchWorker *w, Job *s, vorn_cache_range *r, size_t n) {
    *s = Job{r, n, w->next_id++, false};
    pthread_cond_broadcast(&w->changed);
    return s->id;
}

}  // namespace

bool prefetch_later(File *p, vorn_cache_range *r, size_t n, bool wait, uint64_t *id) {
    *id = 0;
    if (p->worker == nullptr) p->worker = start_worker(p);
    PrefetchWorker *w = p->worker;
    if (w == nullptr) {  // no thread: here, then
        run(p, r, n);
        free(r);
        return true;
    }
    pthread_mutex_lock(&w->lock);
    Job *s = free_slot(w);
    while (s == nullptr && wait) {
        pthread_cond_wait(&w->changed, &w->lock);
        s = free_slot(w);
    }
    if (s != nullptr) *id = post(w, s, r, n);
    pthread_mutex_unlock(&w->lock);
    if (s == nullptr) free(r);
    return s != nullptr;
}

void wait_job(File *p, uint64_t id) {
    PrefetchWorker *w = p->worker;
    if (w == nullptr) return;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        bool pending = false;
        for (const Job &s : w->slot)
            if (s.r != nullptr && (id == 0 || s.id == id)) pending = true;
        if (!pending) break;
        pthread_cond_wait(&w->changed, &w->lock);
    }
    pthread_mutex_unlock(&w->lock);
}

void stop_worker(File *p) {
    PrefetchWorker *w = p->worker;
    if (w == nullptr) return;
    pthread_mutex_lock(&w->lock);
    w->stop = true;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    for (int i = 0; i < w->nthreads; ++i) pthread_join(w->thread[i], nullptr);
    for (Job &s : w->slot) free(s.r);  // posted and never started
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
    free(w);
    p->worker = nullptr;
}

}  // namespace vsql
