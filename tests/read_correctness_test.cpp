// Random walks over reads, positional reads, seeks and setting changes, with
// a fixed seed per run. Whatever the strategy, cache, bypass, seek threshold
// or transport behaviour, every byte handed out must be the resource byte at
// the position it was read from, no read may return more than asked, and the
// position must move by exactly what was delivered.
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Drives one handle per test case through a random sequence of operations and compares it with a
// small model of what the handle should report. SetUp builds the transport and handle from the
// case's parameters, and the test body then draws reads, positional reads, seeks and setting
// changes. Each operation checks its own result, through check_read or check_failed_seek where the
// rules are shared, and updates pos, delivered or strategy_now. After each step the body compares
// the handle's position and delivered count with that model, so an error is caught at the step
// that caused it.
constexpr size_t kSize = 150000;  // more than two discard passes
constexpr int kOps = 1500;
constexpr int kTrickleOps = 400;  // one read call per byte: fewer steps, same coverage of paths
constexpr int64_t kMiB = 1048576;

// The first two use the library's fake backend and the other three a ScriptTransport. The caps of
// 61 and 997 limit single reads, and ScriptFlaky adds random caps and read failures, which makes
// it the one transport where a transport error is acceptable.
enum class Wire { Fake, FakeTrickle, ScriptCap61, ScriptCap997, ScriptFlaky };

const char *wire_name(Wire w) {
    switch (w) {
    case Wire::Fake: return "Fake";
    case Wire::FakeTrickle: return "FakeTrickle";
    case Wire::ScriptCap61: return "ScriptCap61";
    case Wire::ScriptCap997: return "ScriptCap997";
    case Wire::ScriptFlaky: return "ScriptFlaky";
    }
    return "?";
}

struct Settings {
    const char *name;
    size_t cache, bypass;
    int64_t threshold;
};

// The row index is part of the test parameter and of the seeds, so reordering rows changes the
// walks. A new row also needs the Range in the instantiation below to grow.
const Settings kSettings[] = {
    {"Defaults", 8192, 8192, kMiB},
    {"NoCacheThreshold0", 0, 0, 0},
    {"TinyCacheNoBypass", 7, 0, 100},
    {"SmallCacheSmallBypass", 100, 50, 65536},
    {"MidCacheLargeBypassThreshold1", 4096, 100000, 1},
};

using Param = std::tuple<Wire, int, int>;  // transport, strategy, settings row

class ReadCorrectness : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        std::tie(wire, strategy, row) = GetParam();
        // Strategy stays below 10 and so does row, so each case gets its own seed: ScriptCap997
        // (3) with strategy 1 and row 4 adds 314.
        rng.seed(0x5eed0000u +
                 static_cast<unsigned>(static_cast<int>(wire) * 100 + strategy * 10 + row));
        data = vt::pattern(kSize, 21);
        switch (wire) {
        case Wire::Fake: b = vorn_backend_fake(data.data(), data.size()); break;
        case Wire::FakeTrickle:
            b = vorn_backend_fake_mode(data.data(), data.size(), VORN_FAKE_TRICKLE);
            break;
        case Wire::ScriptCap61:
        case Wire::ScriptCap997:
        case Wire::ScriptFlaky: {
            st.reset(new vt::ScriptTransport);
            // Faults draw from their own generator, so the number of requests made does not shift
            // the sequence of operations drawn from rng.
            std::mt19937 faults(row * 7 + strategy);
            // The generator is captured by value; mutable lets its state advance from one request
            // to the next.
            st->responder = [this, faults](const vorn_request &req) mutable {
                vt::Answer a = vt::honest_answer(data, req);
                if (wire == Wire::ScriptCap61) a.read_cap = 61;
                if (wire == Wire::ScriptCap997) a.read_cap = 997;
                if (wire == Wire::ScriptFlaky) {
                    a.read_cap = 1 + faults() % 3000;
                    // About one answer in eight gets a failure point, from 0 up to the full body
                    // size. The + 1 makes the end reachable and avoids a modulo by zero when the
                    // body is empty.
                    if (faults() % 8 == 0)
                        a.fail_read_after = static_cast<int64_t>(faults() % (a.body.size() + 1));
                }
                return a;
            };
            b = st->backend();
            break;
        }
        }
        h = vorn_open(&b, "mem:random");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), VORN_OK);
        ASSERT_EQ(vorn_set_cache_size(h, kSettings[row].cache), VORN_OK);
        ASSERT_EQ(vorn_set_large_read_bypass(h, kSettings[row].bypass), VORN_OK);
        ASSERT_EQ(vorn_set_seek_threshold(h, kSettings[row].threshold), VORN_OK);
        // Must stay larger than the longest length pick_len gives, 70000, since reads write
        // straight into it.
        buf.assign(80000, '\0');
    }
    void TearDown() override {
        // The handle is closed before the checks, so that a stream it still held does not count as
        // left open, and before the fake backend is freed.
        vorn_close(h);
        if (st) {
            EXPECT_TRUE(st->each_closed_once());
            EXPECT_EQ(st->open_now(), 0);
        } else {
            vorn_backend_fake_free(&b);
        }
    }

    int64_t pick(int64_t lo, int64_t hi) {  // inclusive
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    }
    // Weighted towards short reads: 10% are 0 to 2 bytes, 30% up to 64, 30% up to 4096, 20% up to
    // 20000 and 10% up to 70000. The bypass setting of 100000 is therefore larger than any read
    // asked for.
    size_t pick_len() {
        switch (pick(0, 9)) {
        case 0: return static_cast<size_t>(pick(0, 2));
        case 1:
        case 2:
        case 3: return static_cast<size_t>(pick(1, 64));
        case 4:
        case 5:
        case 6: return static_cast<size_t>(pick(65, 4096));
        case 7:
        case 8: return static_cast<size_t>(pick(4097, 20000));
        default: return static_cast<size_t>(pick(20001, 70000));
        }
    }
    // Reaches slightly below 0 and past the end, so refused offsets and reads beyond the resource
    // both occur.
    int64_t pick_offset() { return pick(-3, static_cast<int64_t>(kSize) + 50); }
    bool may_fail_reads() const { return wire == Wire::ScriptFlaky; }

    // Checks one read of len at `from` that delivered n bytes with rc.
    void check_read(const char *what, int rc, size_t len, size_t n, int64_t from) {
        SCOPED_TRACE(std::string(what) + " of " + std::to_string(len) + " at " +
                     std::to_string(from));
        ASSERT_LE(n, len);
        const int64_t size = static_cast<int64_t>(kSize);
        if (from >= size) {
            EXPECT_EQ(n, 0u);
            // Stream mode meets a 416 as an error while the length is unknown.
            EXPECT_TRUE(rc == VORN_OK || rc == VORN_E_RANGE_NOT_SATISFIABLE ||
                        (may_fail_reads() && rc == 1))
                << rc;
            return;
        }
        // Together with the check against len, this keeps the memcmp below inside both buf and
        // data.
        ASSERT_LE(n, static_cast<size_t>(size - from));
        // Compared before rc is looked at, because a failed read may still have delivered bytes
        // and those must be right too.
        ASSERT_EQ(std::memcmp(buf.data(), data.data() + from, n), 0) << "wrong bytes delivered";
        if (rc != VORN_OK) {
            EXPECT_TRUE(may_fail_reads() && rc == VORN_E_TRANSPORT) << rc;
            return;
        }
        if (len == 0) return;
        // Strategies 1 and 2 must fill the request up to the end: 64 bytes asked at 149990 must
        // give exactly 10. Strategy 0 may give fewer, but not zero.
        if (strategy_now != 0)
            EXPECT_EQ(n, std::min(len, static_cast<size_t>(size - from)))
                << "a live stream over the whole rest gives all that is asked";
        else
            EXPECT_GE(n, 1u) << "a block read before the end gives something";
    }

    void op_read() {
        size_t len = pick_len();
        int64_t from = pos;
        size_t n;
        // Sets n to SIZE_MAX, a count no read can return, so a call that leaves it unwritten is
        // noticed.
        memset(&n, 0xff, sizeof n);
        // A zero-length read passes a null buffer about half the time.
        int rc = vorn_read(h, len ? &buf[0] : (pick(0, 1) ? nullptr : &buf[0]), len, &n);
        ASSERT_NE(n, SIZE_MAX) << "count not written";
        check_read("read", rc, len, n, from);
        // Advances even when rc is an error, since the position must follow the bytes delivered
        // before the failure.
        pos += static_cast<int64_t>(n);
        delivered += n;
    }

    void op_read_at() {
        size_t len = pick_len();
        int64_t off = pick_offset();
        size_t n;
        memset(&n, 0xff, sizeof n);
        int rc = vorn_read_at(h, off, &buf[0], len, &n);
        // A negative offset is refused before the count is written, and the model stays as it was.
        if (off < 0) {
            EXPECT_EQ(rc, VORN_E_SEEK_RANGE);
            EXPECT_EQ(n, SIZE_MAX);
            return;
        }
        if (n == SIZE_MAX) {  // the seek failed: nothing moved
            check_failed_seek(rc, off);
            return;
        }
        check_read("read_at", rc, len, n, off);
        delivered += n;
        // With strategy 0 a positional read leaves the position alone. Otherwise it moves it: 64
        // bytes read at 1000 leave the position at 1064.
        if (strategy_now != 0) pos = off + static_cast<int64_t>(n);
    }

    // Shared by op_seek and op_read_at, neither of which moves pos after a failed seek. A
    // transport error is accepted for any target, but only on the flaky transport.
    void check_failed_seek(int rc, int64_t target) {
        SCOPED_TRACE("seek to " + std::to_string(target) + " failed with " + std::to_string(rc));
        EXPECT_NE(rc, VORN_OK);
        if (rc == VORN_E_TRANSPORT) {
            EXPECT_TRUE(may_fail_reads());
            return;
        }
        // Only a live stream can fail a seek: a skip past its end, or a
        // reopen at or past the end.
        EXPECT_TRUE(rc == VORN_E_TRUNCATED || rc == VORN_E_RANGE_NOT_SATISFIABLE);
        EXPECT_GE(target, static_cast<int64_t>(kSize));
        EXPECT_NE(strategy_now, 0);
    }

    void op_seek() {
        int whence;
        int64_t off;
        const int64_t size = static_cast<int64_t>(kSize);
        // Out of 20 draws, one gives a bad whence, one an offset near INT64_MAX, five an absolute
        // offset, seven a relative one and six an offset from the end.
        switch (pick(0, 19)) {
        case 0:
            whence = static_cast<int>(pick(3, 5)) * (pick(0, 1) ? 1 : -1);
            off = 0;
            break;
        case 1:
            whence = static_cast<int>(pick(1, 2));
            // From the end this always overflows. From the current position it may not: at
            // position 0 the sum still fits and is checked as an ordinary far target.
            off = INT64_MAX - pick(0, 5);
            break;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            whence = 0;
            off = pick_offset();
            break;
        case 7:
        case 8:
        case 9:
            whence = 1;
            off = pick(-100, 100);
            break;
        case 10:
        case 11:
        case 12:
            whence = 1;
            off = pick(-size / 2, size / 2);
            break;
        case 13:
            whence = 1;
            // Lands within one byte of 0, 65536 or 131072 ahead of the current position, to hit
            // both sides of those distances.
            off = 65536 * pick(0, 2) + pick(-1, 1);
            break;
        default:
            whence = 2;
            off = pick(-size - 3, 50);
            break;
        }
        int before_err = vorn_last_error(h);
        // Copied into a string so the comparison after the seek does not depend on the handle's
        // own message storage.
        std::string before_msg = vorn_last_error_msg(h);
        int rc = vorn_seek(h, off, whence);
        SCOPED_TRACE("seek " + std::to_string(off) + " whence " + std::to_string(whence));
        if (whence < 0 || whence > 2) {
            EXPECT_EQ(rc, VORN_E_INVALID_ARG);
            EXPECT_EQ(vorn_last_error(h), VORN_E_INVALID_ARG);
            EXPECT_STREQ(vorn_last_error_msg(h), "bad whence");
            return;
        }
        int64_t base = whence == 0 ? 0 : whence == 1 ? pos : size;
        int64_t target;
        // The three refusals differ: a bad whence and a negative target are recorded on the
        // handle, but an overflowing sum returns its code and leaves the last error untouched.
        if (__builtin_add_overflow(base, off, &target)) {
            EXPECT_EQ(rc, VORN_E_INVALID_ARG);
            EXPECT_EQ(vorn_last_error(h), before_err) << "not recorded";
            EXPECT_EQ(before_msg, vorn_last_error_msg(h));
            return;
        }
        if (target < 0) {
            EXPECT_EQ(rc, VORN_E_SEEK_RANGE);
            EXPECT_STREQ(vorn_last_error_msg(h), "seek < 0");
            return;
        }
        if (rc == VORN_OK)
            pos = target;
        else
            check_failed_seek(rc, target);
    }

    // Cache, bypass and threshold are not tracked, because the expected results do not depend on
    // them. The strategy is, since check_read and op_read_at judge by it. The pick bounds must
    // match the array lengths.
    void op_setting() {
        static const size_t caches[] = {0, 1, 7, 100, 4096, 8192};
        static const size_t bypasses[] = {0, 1, 50, 8192, 100000};
        static const int64_t thresholds[] = {0, 1, 100, 65536, kMiB};
        switch (pick(0, 4)) {
        case 0: EXPECT_EQ(vorn_set_cache_size(h, caches[pick(0, 5)]), VORN_OK); break;
        case 1: EXPECT_EQ(vorn_set_large_read_bypass(h, bypasses[pick(0, 4)]), VORN_OK); break;
        case 2: EXPECT_EQ(vorn_set_seek_threshold(h, thresholds[pick(0, 4)]), VORN_OK); break;
        case 3:
            strategy_now = static_cast<int>(pick(0, 2));
            EXPECT_EQ(vorn_set_strategy(h, strategy_now), VORN_OK);
            break;
        default:
            // Returns to the case's own strategy, so a walk does not stay for good in one drawn at
            // random.
            strategy_now = strategy;
            EXPECT_EQ(vorn_set_strategy(h, strategy_now), VORN_OK);
            break;
        }
    }

    Wire wire;
    int strategy, row;
    // The strategy in force now, which op_setting changes; strategy keeps the test parameter.
    int strategy_now;
    std::mt19937_64 rng;
    std::string data;
    // Null for the fake backends, which is how TearDown and the test body tell the two kinds
    // apart.
    std::unique_ptr<vt::ScriptTransport> st;
    vorn_backend b{};
    vorn_handle *h = nullptr;
    std::vector<unsigned char> buf;
    int64_t pos = 0;
    uint64_t delivered = 0;
};

TEST_P(ReadCorrectness, EveryDeliveredByteIsTheResourceByteAtItsPosition) {
    strategy_now = strategy;
    const int ops = wire == Wire::FakeTrickle ? kTrickleOps : kOps;
    for (int i = 0; i < ops; i++) {
        SCOPED_TRACE("op " + std::to_string(i));
        int64_t k = pick(0, 99);
        // Roughly 45% reads, 15% positional reads, 35% seeks and 5% setting changes.
        if (k < 45)
            op_read();
        else if (k < 60)
            op_read_at();
        else if (k < 95)
            op_seek();
        else
            op_setting();
        // A failed ASSERT in a helper only returns from that helper, so the walk has to be stopped
        // here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(vorn_position(h), pos) << "position drifted from the delivered bytes";
        ASSERT_EQ(vorn_stat_bytes_delivered(h), delivered);
        if (st) {
            // Emptied after each step so the records do not pile up over the whole walk.
            st->log.clear();
            st->requests.clear();
        }
        if (::testing::Test::HasFailure()) return;  // the first divergence is the one to read
    }
}

// Builds names such as ScriptCap61_Strategy1_Defaults. GoogleTest needs them unique and made of
// letters, digits and underscores, which also binds the names in kSettings.
std::string param_name(const ::testing::TestParamInfo<Param> &info) {
    return std::string(wire_name(std::get<0>(info.param))) + "_Strategy" +
           std::to_string(std::get<1>(info.param)) + "_" + kSettings[std::get<2>(info.param)].name;
}

// Five transports, three strategies and five settings rows give 75 walks. Range leaves out its
// upper bound, so 0 to 4 covers kSettings exactly.
INSTANTIATE_TEST_SUITE_P(Walks, ReadCorrectness,
                         ::testing::Combine(::testing::Values(Wire::Fake, Wire::FakeTrickle,
                                                              Wire::ScriptCap61, Wire::ScriptCap997,
                                                              Wire::ScriptFlaky),
                                            ::testing::Values(0, 1, 2), ::testing::Range(0, 5)),
                         param_name);

}  // namespace
