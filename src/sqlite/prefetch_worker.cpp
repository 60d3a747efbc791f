// The thread a database file's scan prefetches run on, so the next window
// of a scan is fetched while SQLite reads the one before it. One job at a
// time: a new one waits for the one under way. The pages of a job are
// entered in the layer as being fetched once it starts, so a read that
// needs one of them waits for it there rather than asking again.
#include "sqlite_internal.h"

#include <pthread.h>
#include <stdlib.h>

namespace vsql {

struct PrefetchWorker {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    vorn_cache_range *job;  // waiting to start, NULL = none
    size_t njob;
    bool busy;  // a job is waiting or under way
    bool stop;
    File *file;
};

namespace {

void run(File *p, vorn_cache_range *r, size_t n) {
    // A prefetch that fails leaves the pages to be read when SQLite asks.
    (void)vorn_stack_prefetch(p->transport.stack, p->url, p->headers, p->nheaders, r, n);
    free(r);
}

void *work(void *arg) {
    PrefetchWorker *w = static_cast<PrefetchWorker *>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (w->job == nullptr && !w->stop) pthread_cond_wait(&w->changed, &w->lock);
        if (w->job == nullptr) break;
        vorn_cache_range *r = w->job;
        size_t n = w->njob;
        w->job = nullptr;
        pthread_mutex_unlock(&w->lock);
        run(w->file, r, n);
        pthread_mutex_lock(&w->lock);
        w->busy = false;
        pthread_cond_broadcast(&w->changed);
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

PrefetchWorker *start_worker(File *p) {
    PrefetchWorker *w = static_cast<PrefetchWorker *>(calloc(1, sizeof(PrefetchWorker)));
    if (w == nullptr) return nullptr;
    w->file = p;
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->changed, nullptr);
    if (pthread_create(&w->thread, nullptr, work, w) != 0) {
        pthread_cond_destroy(&w->changed);
        pthread_mutex_destroy(&w->lock);
        free(w);
        return nullptr;
    }
    return w;
}

}  // namespace

void prefetch_later(File *p, vorn_cache_range *r, size_t n) {
    if (p->worker == nullptr) p->worker = start_worker(p);
    PrefetchWorker *w = p->worker;
    if (w == nullptr) return run(p, r, n);  // no thread: here, then
    pthread_mutex_lock(&w->lock);
    while (w->busy) pthread_cond_wait(&w->changed, &w->lock);
    w->job = r;
    w->njob = n;
    w->busy = true;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
}

void wait_worker(File *p) {
    PrefetchWorker *w = p->worker;
    if (w == nullptr) return;
    pthread_mutex_lock(&w->lock);
    while (w->busy) pthread_cond_wait(&w->changed, &w->lock);
    pthread_mutex_unlock(&w->lock);
}

void stop_worker(File *p) {
    PrefetchWorker *w = p->worker;
    if (w == nullptr) return;
    pthread_mutex_lock(&w->lock);
    w->stop = true;
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    free(w->job);  // posted and never started
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
    free(w);
    p->worker = nullptr;
}

}  // namespace vsql
