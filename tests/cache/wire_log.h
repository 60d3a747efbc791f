// The inner requests a programmable transport was asked, as the layer's
// tests compare them.
#ifndef VORN_TESTS_CACHE_WIRE_LOG_H
#define VORN_TESTS_CACHE_WIRE_LOG_H

#include "script_transport.h"

#include <string>
#include <vector>

// The requests made since *seen (moved past them), as "start-end" (probes
// "HEAD").
inline std::vector<std::string> requests_since(const vt::ScriptTransport &t, size_t *seen) {
    std::vector<std::string> out;
    for (; *seen < t.requests.size(); ++*seen) {
        const vt::Request &q = t.requests[*seen];
        out.push_back(q.head ? "HEAD" : std::to_string(q.start) + "-" + std::to_string(q.end));
    }
    return out;
}

#endif
