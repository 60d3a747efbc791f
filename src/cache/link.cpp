/* What each origin's link costs: time to first byte and rate, measured on
 * the layer's own inner requests and smoothed, so windows, read-ahead and
 * gap reads are sized by the link rather than by fixed numbers. */
#include "cache_internal.h"

#include <string.h>
#include <time.h>

namespace vcache {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool past(double deadline) { return deadline > 0 && now_seconds() >= deadline; }

// The scheme, host and port of a URL: everything before the first '/'
// after "://" (the whole URL when it has no "://").
uint64_t origin_key(const char *url) {
    const char *p = strstr(url, "://");
    const char *end = p ? strchr(p + 3, '/') : nullptr;
    if (!end) end = url + strlen(url);
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char *q = url; q < end; q++) h = (h ^ (unsigned char)*q) * 0x100000001b3ull;
    return h ? h : 1;
}

namespace {

Link *find_link(Cache *c, uint64_t origin, bool take) {
    Link *victim = &c->links[0];
    for (Link &l : c->links) {
        if (l.origin == origin) return &l;
        if (l.used < victim->used) victim = &l;
    }
    if (!take) return nullptr;
    *victim = Link{origin, 0, 0, 0, false};
    return victim;
}

double smooth(double old, double sample) { return old > 0 ? old * 0.75 + sample * 0.25 : sample; }

}  // namespace

void note_link(Cache *c, uint64_t origin, double ttfb, int64_t bytes, double seconds) {
    pthread_mutex_lock(&c->lock);
    Link *l = find_link(c, origin, true);
    l->used = ++c->clock;
    if (ttfb > 0) l->ttfb = smooth(l->ttfb, ttfb);
    if (bytes >= kRateFloor && seconds > 0) l->rate = smooth(l->rate, (double)bytes / seconds);
    pthread_mutex_unlock(&c->lock);
}

bool serves_ranges(Cache *c, uint64_t origin) {
    Link *l = find_link(c, origin, false);
    return !l || !l->single;
}

void refuse_ranges(Cache *c, uint64_t origin) {
    Link *l = find_link(c, origin, true);
    l->used = ++c->clock;
    l->single = true;
}

double link_ttfb(Cache *c, uint64_t origin) {
    Link *l = find_link(c, origin, false);
    return l ? l->ttfb : 0;
}

int64_t link_bdp(Cache *c, uint64_t origin) {
    Link *l = find_link(c, origin, false);
    if (!l || l->ttfb <= 0 || l->rate <= 0) return 0;
    double bdp = l->ttfb * l->rate;
    return bdp > 1e15 ? (int64_t)1e15 : (int64_t)bdp;
}

}  // namespace vcache
