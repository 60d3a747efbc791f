/*
 * The probe's fallback: a HEAD that is refused or gives no length is asked
 * again as GET bytes=0-0, and the probe answered from that.
 */
#include "curl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace vcurl {

/* A HEAD that is refused, or that gives no length at all. */
bool probe_needs_fallback(const answer_head *h) {
    if (h->status == 403 || h->status == 405 || h->status == 501) return true;
    return h->status >= 200 && h->status <= 299 && h->content_length < 0 && entity_length(h) < 0;
}

/* Asks GET bytes=0-0 in place of the probe's HEAD and answers the probe
 * from it: a 206 becomes a 200 whose lengths are its total, a 200 stays
 * with its Content-Length, and any other status is the answer. The body is
 * not read. When the GET fails on the wire, the HEAD's answer stands. */
void head_fallback(response *r) {
    const answer_head probe = r->final_head;
    count_add(r->ctx, count::fallback, 1);
    outcome o = run_with_retries(r, 0, 0, 0);
    stop_exchange(r);
    r->from_wire = 0;
    r->req_head = 1;
    r->req_start = r->req_end = -1;
    r->result = CURLE_OK;
    if (o != EX_ANSWER) {
        r->final_head = probe;
        r->xport = 0;
        r->errbuf[0] = '\0';
        return;
    }
    answer_head *g = &r->final_head;
    if (g->status == 206) {
        g->status = 200;
        g->content_length = g->range_total;
        g->range_start = g->range_end = g->range_total = -1;
        g->accept_ranges = 1; /* the range was honoured */
    }
}

}  // namespace vcurl
