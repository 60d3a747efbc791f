// libvorn_stack without a network: which URLs it serves, its options (kept
// as copies), the simulated transport's byte sources and fault flags, the
// layer on, off and automatic, lazy building under many threads, its error
// lines, prefetch and stats.
#include "start_line.h"
#include "vorn_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns one vorn_stack for the length of a scope. A failed creation is recorded with EXPECT because
// gtest's ASSERT cannot return from a constructor, so s may be null afterwards while the test runs
// on. The destructor frees the stack, so tests close their handles before the StackPtr leaves
// scope.
struct StackPtr {
    vorn_stack *s;
    explicit StackPtr(const vorn_stack_options *o = nullptr) {
        char err[256] = "";
        s = vorn_stack_new(o, err, sizeof err);
        EXPECT_NE(s, nullptr) << err;
    }
    ~StackPtr() { vorn_stack_free(s); }
};

// Reads from the handle's position to its end, which shows as VORN_OK with n == 0. A failed read
// is recorded and ends the loop, and the bytes gathered so far are returned, so a caller's
// comparison fails as well. With the 7000-byte buffer, a 100000-byte payload takes at least 15
// reads that bring data and one more that finds the end.
std::vector<unsigned char> read_all(vorn_handle *h) {
    std::vector<unsigned char> out;
    unsigned char buf[7000];
    for (;;) {
        size_t n = 0;
        int rc = vorn_read(h, buf, sizeof buf, &n);
        EXPECT_EQ(rc, VORN_OK) << vorn_last_error_msg(h);
        if (rc != VORN_OK || n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Opens url without extra headers. A failure is recorded but does not stop the test, and the
// result may then be null, which is why some callers follow with ASSERT_NE. The caller closes the
// handle.
vorn_handle *open_ok(vorn_stack *s, const char *url) {
    vorn_handle *h = nullptr;
    char err[256] = "";
    EXPECT_EQ(vorn_stack_open(s, url, nullptr, 0, &h, err, sizeof err), VORN_OK) << err;
    return h;
}

// Writes bytes to a new file and returns its path; the caller unlinks it. The template is a local
// array and not a pointer to a literal because mkstemp replaces the six X characters in place.
std::string temp_file(const std::vector<unsigned char> &bytes) {
    char path[] = "/tmp/vorn_stack_testXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // An empty vector's data() may be null, so nothing is written and the file stays empty.
    if (!bytes.empty()) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    close(fd);
    return path;
}

// The rows fix how strict the prefix match is. Case is ignored for http, https and s3 but not for
// mem:, and both slashes must follow the colon, so "http:/h" is OTHER. What comes after the prefix
// may be missing, as in "mem:". Null and empty strings are OTHER and not an error.
TEST(StackUrlKind, ByBeginningAlone) {
    struct Row {
        const char *url;
        int kind;
    } rows[] = {
        {"mem:x", VORN_STACK_URL_MEM},
        {"mem:", VORN_STACK_URL_MEM},
        {"MEM:x", VORN_STACK_URL_OTHER},
        {"http://h/f", VORN_STACK_URL_HTTP},
        {"HTTPS://h/f", VORN_STACK_URL_HTTP},
        {"HtTp://h", VORN_STACK_URL_HTTP},
        {"http:/h", VORN_STACK_URL_OTHER},
        {"s3://bucket/key", VORN_STACK_URL_S3},
        {"S3://bucket", VORN_STACK_URL_S3},
        {"s3:/bucket/key", VORN_STACK_URL_OTHER},
        {"s3bucket/key", VORN_STACK_URL_OTHER},
        {"ftp://h/f", VORN_STACK_URL_OTHER},
        {"/etc/passwd", VORN_STACK_URL_OTHER},
        {"file:///etc/passwd", VORN_STACK_URL_OTHER},
        {"", VORN_STACK_URL_OTHER},
        {nullptr, VORN_STACK_URL_OTHER},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vorn_stack_url_kind(r.url), r.kind) << (r.url ? r.url : "(null)");
}

// Each row spoils one setting in otherwise zeroed options. Creation must return null, and the
// error line must contain the name of the offending field.
TEST(StackOptions, OutOfRangeRefused) {
    struct Row {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*set)(vorn_stack_options *);
    } rows[] = {
        {"layer", [](vorn_stack_options *o) { o->layer = 3; }},
        {"layer", [](vorn_stack_options *o) { o->layer = -1; }},
        {"strategy", [](vorn_stack_options *o) { o->strategy = 3; }},
        {"block_cache_size", [](vorn_stack_options *o) { o->block_cache_size = -1; }},
        {"seek_threshold", [](vorn_stack_options *o) { o->seek_threshold = -5; }},
        {"fake_data",
         [](vorn_stack_options *o) {
             // Static because the options keep only a pointer to the bytes, and the setter has
             // returned by the time vorn_stack_new looks at them.
             static const char bytes[] = "abc";
             o->fake_data = bytes;
             // A negative size is refused here because fake_data is set. With no data, -1 is valid
             // and selects the generated 1 MiB payload, as ByteSources checks.
             o->fake_size = -1;
         }},
    };
    for (const Row &r : rows) {
        vorn_stack_options o{};
        r.set(&o);
        char err[256] = "";
        vorn_stack *s = vorn_stack_new(&o, err, sizeof err);
        EXPECT_EQ(s, nullptr) << r.what;
        EXPECT_NE(std::strstr(err, r.what), nullptr) << err;
        // Does nothing when the row passes, since s is null; it frees the stack if one was created
        // by mistake.
        vorn_stack_free(s);
    }
    // NULL err is allowed; NULL stack frees nothing.
    vorn_stack_options o{};
    o.layer = 9;
    EXPECT_EQ(vorn_stack_new(&o, nullptr, 0), nullptr);
    vorn_stack_free(nullptr);
}

// Two stacks cover the two kinds of input: strings first, then a block of bytes. The temporary
// file stays in place until its content has been read, because it is the path string that must
// have been copied.
TEST(StackOptions, StringsAndBytesAreCopied) {
    std::vector<unsigned char> file_bytes = {'f', 'i', 'l', 'e'};
    std::string path = temp_file(file_bytes);
    char *path_copy = strdup(path.c_str());
    char *agent = strdup("agent");
    vorn_stack_options o{};
    o.fake_file = path_copy;
    o.network.user_agent = agent;
    StackPtr sp(&o);
    // The caller's strings are gone (and overwritten) before the first open.
    std::memset(path_copy, 'x', std::strlen(path_copy));
    std::free(path_copy);
    std::free(agent);
    vorn_handle *h = open_ok(sp.s, "mem:a");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), file_bytes);
    vorn_close(h);
    unlink(path.c_str());

    unsigned char *data = static_cast<unsigned char *>(std::malloc(3));
    std::memcpy(data, "xyz", 3);
    vorn_stack_options d{};
    d.fake_data = data;
    d.fake_size = 3;
    StackPtr sd(&d);
    // Cleared before the free, so that a stack which had kept the pointer would not find "xyz"
    // still lying there and pass by luck.
    std::memset(data, 0, 3);
    std::free(data);
    h = open_ok(sd.s, "mem:b");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_all(h), (std::vector<unsigned char>{'x', 'y', 'z'}));
    vorn_close(h);
}

// The three byte sources, in their order of precedence.
TEST(StackSimulated, ByteSources) {
    std::vector<unsigned char> file_bytes(100000);
    // The cast keeps the low eight bits: index 36 gives 255 and index 37 gives 262, stored as 6.
    // As 7 is odd, all 256 byte values occur before the pattern repeats.
    for (size_t i = 0; i < file_bytes.size(); ++i) file_bytes[i] = (unsigned char)(i * 7 + 3);
    std::string path = temp_file(file_bytes);
    static const unsigned char data[] = {9, 8, 7, 6};
    {
        // File and data are both set, and the file's bytes must win.
        vorn_stack_options o{};
        o.fake_file = path.c_str();
        o.fake_data = data;
        o.fake_size = 4;
        StackPtr sp(&o);
        vorn_handle *h = open_ok(sp.s, "mem:one");
        EXPECT_EQ(read_all(h), file_bytes);
        vorn_close(h);
        // Every mem: name reads the same bytes.
        h = open_ok(sp.s, "mem:another");
        EXPECT_EQ(read_all(h), file_bytes);
        vorn_close(h);
    }
    {
        vorn_stack_options o{};
        o.fake_data = data;
        o.fake_size = 4;
        StackPtr sp(&o);
        vorn_handle *h = open_ok(sp.s, "mem:x");
        EXPECT_EQ(read_all(h), std::vector<unsigned char>(data, data + 4));
        vorn_close(h);
    }
    // The generated payload: 1 MiB for a negative fake_size, fake_size bytes
    // otherwise, without a short period.
    for (int64_t size : {int64_t(-1), int64_t(0), int64_t(5000)}) {
        vorn_stack_options o{};
        o.fake_size = size;
        StackPtr sp(&o);
        vorn_handle *h = open_ok(sp.s, "mem:gen");
        std::vector<unsigned char> got = read_all(h);
        vorn_close(h);
        EXPECT_EQ(got.size(), size < 0 ? size_t(1) << 20 : size_t(size));
        // The comparison needs two full blocks of 256 bytes, so the empty payload skips it. If the
        // first two blocks were equal, the payload could repeat every 256 bytes, and a read from a
        // wrong offset could go unnoticed.
        if (got.size() > 512) {
            EXPECT_NE(std::memcmp(got.data(), got.data() + 256, 256), 0);
        }
    }
    unlink(path.c_str());
}

// Opening succeeds in every row, even with a fault flag set; the fault shows only in the result of
// the first read.
TEST(StackSimulated, FaultFlagsReachTheTransport) {
    struct Row {
        int flags;
        int want;  // the first read's result
    } rows[] = {
        {0, VORN_OK},
        {VORN_FAKE_NOT_FOUND, VORN_E_NOT_FOUND},
        {VORN_FAKE_REFUSED, VORN_E_REFUSED},
    };
    for (const Row &r : rows) {
        vorn_stack_options o{};
        o.fake_size = 1000;
        o.fake_flags = r.flags;
        StackPtr sp(&o);
        vorn_handle *h = open_ok(sp.s, "mem:f");
        unsigned char buf[16];
        size_t n = 0;
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), r.want) << r.flags;
        vorn_close(h);
    }
}

// The number of requests shows that strategy and block size reached the handle. The offsets lie at
// least 19990 bytes apart, so no 512-byte block can hold two of them and four refills are needed,
// while a block of 1 << 20 bytes holds the whole 100000-byte file.
TEST(StackHandles, SettingsApplied) {
    struct Row {
        int32_t strategy;
        int64_t cache_size;
        int want_requests;  // for four 1-byte reads at spread offsets
    } rows[] = {
        // Block mode with blocks that cover the file: one refill answers all.
        {VORN_STACK_STRATEGY_BLOCK, 1 << 20, 1},
        // Block mode with small blocks: one refill per read.
        {VORN_STACK_STRATEGY_BLOCK, 512, 4},
    };
    for (const Row &r : rows) {
        vorn_stack_options o{};
        o.fake_size = 100000;
        o.strategy = r.strategy;
        o.block_cache_size = r.cache_size;
        StackPtr sp(&o);
        vorn_handle *h = open_ok(sp.s, "mem:s");
        unsigned char b;
        size_t n;
        for (int64_t off : {10, 20000, 50000, 90000})
            ASSERT_EQ(vorn_read_at(h, off, &b, 1, &n), VORN_OK) << vorn_last_error_msg(h);
        // The length probe may be a request of its own.
        EXPECT_GE(vorn_stat_requests(h), uint64_t(r.want_requests));
        // Allowing one extra request gives 1 to 2 for the first row and 4 to 5 for the second. The
        // ranges do not overlap, so a setting that was ignored cannot satisfy both rows.
        EXPECT_LE(vorn_stat_requests(h), uint64_t(r.want_requests + 1));
        vorn_close(h);
    }
}

// Whether a mem: URL's record is the layer or the simulated transport itself.
TEST(StackLayer, OnOffAuto) {
    static const unsigned char one = 1;
    // Made only for its open function pointer, which identifies the simulated transport in the
    // comparison below. Its single byte is never read.
    vorn_backend fake = vorn_backend_fake(&one, 1);
    struct Row {
        int32_t layer;
        bool mem_layered;
    } rows[] = {
        {VORN_STACK_LAYER_AUTO, false},
        {VORN_STACK_LAYER_ON, true},
        {VORN_STACK_LAYER_OFF, false},
    };
    for (const Row &r : rows) {
        vorn_stack_options o{};
        o.layer = r.layer;
        o.fake_size = 70000;
        StackPtr sp(&o);
        char err[256] = "";
        const vorn_backend *b = vorn_stack_backend(sp.s, "mem:l", err, sizeof err);
        ASSERT_NE(b, nullptr) << err;
        // A record whose open differs from the simulated transport's is taken to be the layer.
        // AUTO leaves mem: URLs without one, just as OFF does.
        EXPECT_EQ(b->open != fake.open, r.mem_layered) << r.layer;
        // The same record every time.
        EXPECT_EQ(vorn_stack_backend(sp.s, "mem:other", err, sizeof err), b);
        vorn_handle *h = open_ok(sp.s, "mem:l");
        EXPECT_EQ(read_all(h).size(), 70000u);
        vorn_close(h);
        // Only a layer's record is asked for cache counts. All 70000 bytes were read through it,
        // so it must have served at least that many.
        if (r.mem_layered) {
            vorn_cache_counts c{};
            ASSERT_EQ(vorn_cache_stats(b, &c), VORN_OK);
            EXPECT_GE(c.bytes_served, 70000u);
        }
    }
    vorn_backend_fake_free(&fake);
}

// The stack is built lazily, so the first opens race to build it. All threads are released
// together to provoke that race, and each must end up with the same backend record.
TEST(StackBuild, OnceUnderManyThreads) {
    constexpr int kThreads = 16;
    vorn_stack_options o{};
    o.layer = VORN_STACK_LAYER_ON;
    o.fake_size = 50000;
    StackPtr sp(&o);
    // The count must match the number of threads started, as each arrives exactly once.
    vt::StartLine line(kThreads);
    // Each thread writes only its own element, so no lock is needed, and the joins make the values
    // visible to the checks that follow.
    std::vector<const vorn_backend *> seen(kThreads);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            line.arrive_and_wait();
            vorn_handle *h = nullptr;
            if (vorn_stack_open(sp.s, "mem:t", nullptr, 0, &h, nullptr, 0) != VORN_OK) {
                bad++;
                // The slot in seen stays null. No other thread is left waiting, because this one
                // has already passed the start line.
                return;
            }
            seen[i] = vorn_stack_backend(sp.s, "mem:t", nullptr, 0);
            unsigned char buf[100];
            size_t n = 0;
            // The last thread reads bytes 15000 to 15099 of 50000, so no read touches the end and
            // a short count is always an error.
            if (vorn_read_at(h, i * 1000, buf, sizeof buf, &n) != VORN_OK || n != sizeof buf) bad++;
            vorn_close(h);
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
    // One layer served every handle: its counts hold all their reads.
    vorn_cache_counts c{};
    ASSERT_EQ(vorn_cache_stats(seen[0], &c), VORN_OK);
    EXPECT_GE(c.bytes_served, uint64_t(kThreads) * 100);
}

// An error line may quote the scheme but nothing after the first colon. In "user:hunter2@host/f"
// the text before that colon is taken for the scheme, so 'user:' appears and the password does
// not.
TEST(StackErrors, LinesNameNoSecret) {
    // The URL has 9 + 4100 = 4109 characters, above the limit of 4095. The string must outlive
    // rows, which holds only its c_str() pointer.
    std::string long_url = "http://h/" + std::string(4100, 'a');
    struct Row {
        const char *url;
        const char *header;
        const char *want;    // in the line
        const char *secret;  // never in the line
    } rows[] = {
        {"ftp://user:hunter2@h/f", nullptr, "'ftp:'", "hunter2"},
        {"gopher://h/?token=abcdef", nullptr, "'gopher:'", "abcdef"},
        {"/local/path/secret", nullptr, "not a URL with a scheme", "secret"},
        {"user:hunter2@host/f", nullptr, "'user:'", "hunter2"},
        {long_url.c_str(), nullptr, "longer than 4095", "aaaa"},
        {"mem:x", "X-Key: hunter2\r\nEvil: 1", "CR or LF", "hunter2"},
    };
    StackPtr sp;
    for (const Row &r : rows) {
        // A non-null marker that is never dereferenced. It shows that a refused open sets the
        // handle to null itself and does not leave the old value.
        vorn_handle *h = reinterpret_cast<vorn_handle *>(1);
        char err[256] = "";
        const char *hdr = r.header;
        int rc = vorn_stack_open(sp.s, r.url, r.header ? &hdr : nullptr, r.header ? 1 : 0, &h, err,
                                 sizeof err);
        EXPECT_EQ(rc, VORN_E_INVALID_ARG) << r.want;
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(std::strstr(err, r.want), nullptr) << err;
        EXPECT_EQ(std::strstr(err, r.secret), nullptr) << err;
        // vorn_stack_backend takes no headers, so the row with the bad header is left out: its URL
        // alone is valid.
        if (r.header == nullptr) {
            EXPECT_EQ(vorn_stack_backend(sp.s, r.url, nullptr, 0), nullptr);
        }
    }
    char err[256] = "";
    vorn_handle *h = nullptr;
    // Three calls with one null argument each: the stack, the URL and the place for the handle.
    EXPECT_EQ(vorn_stack_open(nullptr, "mem:x", nullptr, 0, &h, err, sizeof err),
              VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_stack_open(sp.s, nullptr, nullptr, 0, &h, err, sizeof err), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_stack_open(sp.s, "mem:x", nullptr, 0, nullptr, err, sizeof err),
              VORN_E_INVALID_ARG);
}

// Creating the stack succeeds although the path cannot be read. The error comes from the first
// call that needs the backend, and it names the option.
TEST(StackErrors, UnreadableFakeFileThenNothingBuilt) {
    vorn_stack_options o{};
    o.fake_file = "/nonexistent/vorn-stack-test";
    StackPtr sp(&o);
    char err[256] = "";
    vorn_handle *h = nullptr;
    EXPECT_EQ(vorn_stack_open(sp.s, "mem:x", nullptr, 0, &h, err, sizeof err), VORN_E_INVALID_ARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::strstr(err, "fake_file"), nullptr) << err;
    // The failure is not kept: a second open tries (and fails) again.
    err[0] = '\0';
    // The second attempt goes through vorn_stack_backend, which must report the same cause. err
    // was emptied first, so the text found below cannot be left over from the open.
    EXPECT_EQ(vorn_stack_backend(sp.s, "mem:x", err, sizeof err), nullptr);
    EXPECT_NE(std::strstr(err, "fake_file"), nullptr) << err;
}

TEST(StackPrefetchAndStats, WithoutNetwork) {
    StackPtr sp;
    vorn_cache_range r = {0, 100};
    // No layer over the simulated transport: nothing to bring in.
    EXPECT_EQ(vorn_stack_prefetch(sp.s, "mem:p", nullptr, 0, &r, 1), VORN_OK);
    // Prefetch refuses a URL of an unserved kind even where it would have nothing to do.
    EXPECT_EQ(vorn_stack_prefetch(sp.s, "ftp://h/f", nullptr, 0, &r, 1), VORN_E_INVALID_ARG);
    vorn_stack_counts c;
    // Filled with ones so that the zeros checked below must have been written by vorn_stack_stats.
    std::memset(&c, 0xff, sizeof c);
    ASSERT_EQ(vorn_stack_stats(sp.s, &c), VORN_OK);
    EXPECT_EQ(c.has_layer, 0);
    EXPECT_EQ(c.has_wire, 0);
    EXPECT_EQ(c.layer.inner_requests, 0u);
    EXPECT_EQ(c.wire.requests, 0u);
    EXPECT_EQ(vorn_stack_stats(nullptr, &c), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_stack_stats(sp.s, nullptr), VORN_E_INVALID_ARG);
}

}  // namespace
