// vorn demo: the same few steps against an honest simulated server and
// against faulty ones, one line per step, then each handle's report. The
// faulty servers' failures are what the tour shows, so they do not fail it.
#include "commands.h"
#include "session.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tool {
namespace {

constexpr size_t kDemoSize = 64 * 1024;

struct DemoServer {
    const char *name;
    const char *url;
    int flags;
};

// The flags alone pick the fault: run_demo builds each backend from them, while the url is only
// printed and passed to open_on.
constexpr DemoServer kServers[] = {
    {"an honest server", "mem:demo/honest", 0},
    {"a server ignoring ranges", "mem:demo/ignores-ranges", VORN_FAKE_IGNORE_RANGE},
    {"a server truncating bodies", "mem:demo/truncating", VORN_FAKE_TRUNCATE},
    {"a server trickling one byte per read", "mem:demo/trickling", VORN_FAKE_TRICKLE},
    {"a server answering 404", "mem:demo/not-found", VORN_FAKE_NOT_FOUND},
};

void step(const char *what, const std::string &outcome) {
    std::printf("  %-24s %s\n", what, outcome.c_str());
}

std::string failed(vorn_handle *h, int rc) { return "failed: " + describe_error(h, rc); }

// Reads len bytes at the position and says whether they are the payload's.
std::string read_step(vorn_handle *h, const std::vector<unsigned char> &payload, size_t len) {
    // Taken before the read, which moves the position; the outcome line and the comparison both
    // need where the bytes came from.
    int64_t at = vorn_position(h);
    std::vector<unsigned char> buf(len);
    size_t n = 0;
    int rc = vorn_read(h, buf.data(), len, &n);
    std::string got =
        std::to_string(n) + " of " + std::to_string(len) + " bytes at " + std::to_string(at);
    if (n > 0) {
        // The bounds are tested before memcmp, so a negative position or a delivery past the
        // payload's end counts as a mismatch instead of reading outside the vector. At 65436 with
        // 64 bytes, 65500 <= 65536 holds and the bytes are compared.
        bool same = at >= 0 && uint64_t(at) + n <= payload.size() &&
                    std::memcmp(buf.data(), payload.data() + at, n) == 0;
        got += same ? ", matching the payload" : ", NOT matching the payload";
    }
    // A read can deliver bytes and still fail, so the count and verdict stay in front of the
    // error.
    return rc == 0 ? got : got + "; " + failed(h, rc);
}

// No step stops the tour: after a failed seek the last read still runs, from whatever position the
// handle then reports, and read_step prints that position.
void tour(Session *s, const std::vector<unsigned char> &payload) {
    vorn_handle *h = s->handle();
    int64_t len = -1;
    int rc = vorn_length(h, &len);
    step("length", rc == 0 ? std::to_string(len) + " bytes" : failed(h, rc));

    step("read 32 at the start", read_step(h, payload, 32));

    // Whence 2 counts from the end: 65536 - 100 gives 65436, so the read of 64 that follows stops
    // 36 bytes short of the end.
    rc = vorn_seek(h, -100, 2);
    step("seek to 100 before end",
         rc == 0 ? "position " + std::to_string(vorn_position(h)) : failed(h, rc));

    step("read 64 near the end", read_step(h, payload, 64));
}

}  // namespace

int run_demo(const Options &opt) {
    std::vector<unsigned char> payload;
    std::string err;
    if (!generated_payload(kDemoSize, &payload, &err)) {
        std::fprintf(stderr, "vorn: demo: %s\n", err.c_str());
        return kExitFailed;
    }
    std::printf("vorn demo: %zu bytes served by simulated servers, no network\n", payload.size());
    for (const DemoServer &srv : kServers) {
        std::printf("\n%s (%s)\n", srv.name, srv.url);
        vorn_backend b = vorn_backend_fake_mode(payload.data(), payload.size(), srv.flags);
        // Declared outside the block because it is tested after the session is gone. The block
        // ends the session before the backend under it is freed, and the report is printed inside
        // while the handle is still there.
        int st;
        {
            Session s("demo", opt);
            st = s.open_on(b, srv.url);
            if (st == kExitOk) {
                tour(&s, payload);
                std::printf("%s\n", vorn_result_json(s.handle()));
            }
        }
        vorn_backend_fake_free(&b);
        // Only a handle that fails to open ends the demo early; tour returns nothing, so a failed
        // step never reaches st.
        if (st != kExitOk) return st;
    }
    return kExitOk;
}

}  // namespace tool
