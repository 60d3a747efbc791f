// Seeking in the three bases, forward skips and reopens on the live stream,
// failures that leave the position alone, and positional reads.
#include "honest_server_fixture.h"
#include "script_transport.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests that set no seek threshold count on the handle's default being this value: a skip of
// exactly this many bytes stays on the stream, and one byte more reopens.
constexpr int64_t kMiB = 1048576;

using vt::Got;
using vt::read_n;

// The caps of the read calls logged since entry `from`.
std::vector<size_t> read_caps_since(const vt::ScriptTransport &t, size_t from) {
    // An entry counts when it starts with "read#". The number after "cap=" is the size the handle
    // asked for, not what it got, and stoul stops at the first character that is not a digit.
    std::vector<size_t> caps;
    for (size_t i = from; i < t.log.size(); i++) {
        const std::string &e = t.log[i];
        if (e.rfind("read#", 0) == 0) caps.push_back(std::stoul(e.substr(e.find("cap=") + 4)));
    }
    return caps;
}

// Tests of one case use the fixture's handle h and transport t, set up by open_on. Tests that loop
// over rows build their own transport and handle for each row, so request logs, counters and the
// recorded error start afresh.
class Seek : public vt::HonestServerTest {
protected:
    // A handle on an honest server of `size` pattern bytes.
    void open_on(size_t size, int strategy = VORN_STRATEGY_STREAM) {
        // The class name is needed because this open_on hides the base one with four parameters.
        HonestServerTest::open_on(size, strategy, 11, "mem:seek");
    }
};

// --- Bases, without a live stream ---------------------------------------------

TEST_F(Seek, ThreeBasesWithoutALiveStream) {
    struct Step {
        int64_t offset;
        int whence;
        int64_t pos;
        size_t requests;  // total so far: only the first seek from the end probes
    };
    // The steps run in order on one handle, each starting where the last one ended. 100 - 30 gives
    // 70; the first seek from the end learns the length 1000 and gives 990; 5000 lies past the end
    // and is still accepted; 1010 - 1010 gives 0.
    const Step steps[] = {
        {100, 0, 100, 0}, {-30, 1, 70, 0},    {0, 1, 70, 0},    {-10, 2, 990, 1},
        {-20, 2, 980, 1}, {5000, 0, 5000, 1}, {10, 2, 1010, 1}, {-1010, 1, 0, 1},
    };
    // Nothing is read in this test, so no stream opens in any of the strategies and a seek only
    // moves the position.
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        vt::ScriptTransport st;
        st.serve(vt::pattern(1000));
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:bases");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, strategy), VORN_OK);
        for (const Step &s : steps) {
            SCOPED_TRACE("seek " + std::to_string(s.offset) + " whence " +
                         std::to_string(s.whence));
            EXPECT_EQ(vorn_seek(sh, s.offset, s.whence), VORN_OK);
            EXPECT_EQ(vorn_position(sh), s.pos);
            EXPECT_EQ(st.requests.size(), s.requests);
        }
        // Guards the indexing below. The one request is the length probe, a HEAD without a range,
        // which shows as -1 at both ends.
        ASSERT_GE(st.requests.size(), 1u);
        EXPECT_EQ(st.requests[0].head, 1);
        EXPECT_EQ(st.requests[0].start, -1);
        EXPECT_EQ(st.requests[0].end, -1);
        EXPECT_EQ(vorn_stat_reopens(sh), 0u);
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

TEST_F(Seek, RefusedTargetsLeaveThePositionAlone) {
    // The rows start at position 100 with the length 1000 known. So -101 relative and -1001 from
    // the end both land on -1, INT64_MIN + 100 is negative without overflowing, and 1000 +
    // (INT64_MAX - 999) is one more than an int64_t can hold.
    struct Row {
        const char *name;
        int64_t offset;
        int whence;
        int rc;
        const char *msg;  // recorded message, NULL when nothing is recorded
    } rows[] = {
        {"before start", -1, 0, VORN_E_SEEK_RANGE, "seek < 0"},
        {"before start, relative", -101, 1, VORN_E_SEEK_RANGE, "seek < 0"},
        {"before start, from end", -1001, 2, VORN_E_SEEK_RANGE, "seek < 0"},
        {"far before start", INT64_MIN, 1, VORN_E_SEEK_RANGE, "seek < 0"},
        {"bad whence 3", 0, 3, VORN_E_INVALID_ARG, "bad whence"},
        {"bad whence -1", 0, -1, VORN_E_INVALID_ARG, "bad whence"},
        {"relative overflow", INT64_MAX, 1, VORN_E_INVALID_ARG, nullptr},
        {"end overflow", INT64_MAX - 999, 2, VORN_E_INVALID_ARG, nullptr},
    };
    for (int live : {0, 1}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (live ? ", live stream" : ", block mode"));
            vt::ScriptTransport st;
            std::string d = vt::pattern(1000, 2);
            st.serve(d);
            vorn_backend sb = st.backend();
            vorn_handle *sh = vorn_open(&sb, "mem:refused");
            ASSERT_NE(sh, nullptr);
            ASSERT_EQ(vorn_set_strategy(sh, live ? 1 : 0), VORN_OK);
            ASSERT_EQ(read_n(sh, 100).n, 100u);  // learns the length, opens a stream in mode 1
            // A known record that only a recorded failure would replace.
            ASSERT_EQ(vorn_seek(sh, 0, 7), VORN_E_INVALID_ARG);
            // This failure replaces the record of the bad whence before it. The overflow rows
            // return VORN_E_INVALID_ARG without recording it, so for them the record must still
            // read "seek < 0" afterwards.
            ASSERT_EQ(vorn_seek(sh, -5, 0), VORN_E_SEEK_RANGE);
            // Counted after the read, which has already taught the handle the length, so even the
            // rows that seek from the end may add no request.
            size_t reqs = st.requests.size();

            EXPECT_EQ(vorn_seek(sh, r.offset, r.whence), r.rc);
            EXPECT_EQ(vorn_position(sh), 100);
            EXPECT_EQ(st.requests.size(), reqs);
            EXPECT_EQ(vorn_last_error(sh), r.msg ? r.rc : VORN_E_SEEK_RANGE);
            EXPECT_STREQ(vorn_last_error_msg(sh), r.msg ? r.msg : "seek < 0");
            // The live stream is untouched: the next read continues on it.
            Got g = read_n(sh, 50);
            EXPECT_EQ(g.rc, VORN_OK);
            EXPECT_EQ(g.bytes, d.substr(100, 50));
            EXPECT_EQ(st.requests.size(), reqs);
            vorn_close(sh);
            EXPECT_TRUE(st.each_closed_once());
        }
    }
}

TEST_F(Seek, FromTheEndProbesFirstAndKeepsTheLengthWhenTheTargetIsRefused) {
    open_on(100);
    // The probe finds 100 bytes, so the target is -100 and is refused. The length learned on the
    // way stays valid, which is why vorn_length below costs no second request.
    EXPECT_EQ(vorn_seek(h, -200, 2), VORN_E_SEEK_RANGE);
    EXPECT_STREQ(vorn_last_error_msg(h), "seek < 0");
    ASSERT_EQ(nreq(), 1u);
    EXPECT_EQ(t.requests[0].head, 1);
    EXPECT_EQ(vorn_position(h), 0);
    int64_t len = -1;
    EXPECT_EQ(vorn_length(h, &len), VORN_OK);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(nreq(), 1u);
}

TEST_F(Seek, FromTheEndFailsWithTheProbe) {
    open_on(100);
    // Opening the handle sends nothing, so replacing the responder here is early enough for the
    // probe to meet the 404.
    t.responder = [](const vorn_request &) {
        vt::Answer a;
        a.status = 404;
        return a;
    };
    EXPECT_EQ(vorn_seek(h, 0, 2), VORN_E_NOT_FOUND);
    EXPECT_EQ(vorn_seek(h, 0, 2), VORN_E_NOT_FOUND);
    EXPECT_EQ(nreq(), 2u) << "a failed probe is not remembered";
    EXPECT_EQ(vorn_position(h), 0);
}

TEST_F(Seek, NullHandle) {
    EXPECT_EQ(vorn_seek(nullptr, 0, 0), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_seek(nullptr, 0, 3), VORN_E_INVALID_ARG);
    // A value that no call here would produce, so the check below shows that a refused call leaves
    // the count unwritten.
    size_t n = 77;
    char buf[4];
    EXPECT_EQ(vorn_read_at(nullptr, 0, buf, 4, &n), VORN_E_INVALID_ARG);
    EXPECT_EQ(n, 77u);
}

// --- With a live stream --------------------------------------------------------

TEST_F(Seek, ForwardSkipReadsAndDiscardsInPasses) {
    struct Row {
        int64_t ahead;
        std::vector<size_t> caps;
    } rows[] = {
        {1, {1}},
        {3 * 65536 + 10, {65536, 65536, 65536, 10}},
        {kMiB, std::vector<size_t>(16, 65536)},  // exactly the threshold: still a skip
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("ahead " + std::to_string(r.ahead));
        vt::ScriptTransport st;
        std::string d = vt::pattern(3 * kMiB, 4);
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:skip");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(read_n(sh, 100).n, 100u);
        // Both marks are taken after the first read, so the checks below see only what the seek
        // itself read.
        uint64_t fetched = vorn_stat_bytes_fetched(sh);
        size_t mark = st.log.size();

        EXPECT_EQ(vorn_seek(sh, r.ahead, 1), VORN_OK);
        EXPECT_EQ(vorn_position(sh), 100 + r.ahead);
        EXPECT_EQ(st.requests.size(), 1u);
        // The first open of a stream already counts as a reopen, so 1 here means that the seek
        // opened nothing.
        EXPECT_EQ(vorn_stat_reopens(sh), 1u);
        EXPECT_EQ(vorn_stat_bytes_discarded(sh), static_cast<uint64_t>(r.ahead));
        EXPECT_EQ(vorn_stat_bytes_fetched(sh) - fetched, static_cast<uint64_t>(r.ahead));
        EXPECT_EQ(read_caps_since(st, mark), r.caps);

        Got g = read_n(sh, 100);
        EXPECT_EQ(g.bytes, d.substr(static_cast<size_t>(100 + r.ahead), 100));
        EXPECT_EQ(st.requests.size(), 1u);
        vorn_close(sh);
    }
}

TEST_F(Seek, SkipPassesStayWithinTheScratchOnAShortReadingStream) {
    open_on(3 * kMiB);
    t.responder = [&](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(data, req);
        // Limits what one read returns, not what the handle asks for, so a full pass needs two
        // reads: 40000 bytes, then the remaining 25536.
        a.read_cap = 40000;
        return a;
    };
    ASSERT_EQ(read_checked(100).n, 100u);
    // Three passes of 65536 cover 196608 of the 200000 bytes, which leaves a last pass of 3392
    // that one read can fill.
    size_t mark = t.log.size();
    EXPECT_EQ(vorn_seek(h, 200000, 1), VORN_OK);
    // Each pass asks for the rest of at most 65536, then the rest of the next.
    EXPECT_EQ(read_caps_since(t, mark),
              (std::vector<size_t>{65536, 25536, 65536, 25536, 65536, 25536, 3392}));
    EXPECT_EQ(read_checked(1000).n, 1000u);
    EXPECT_EQ(nreq(), 1u);
}

TEST_F(Seek, BackwardAndLongSeeksReopenAtTheTarget) {
    struct Row {
        const char *name;
        int64_t threshold;
        int64_t target;
    } rows[] = {
        {"backward", kMiB, 50},
        {"backward to 0", kMiB, 0},
        {"one past the threshold", kMiB, 100 + kMiB + 1},
        {"threshold 0, one ahead", 0, 101},
        {"small threshold", 1000, 1101},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vt::ScriptTransport st;
        std::string d = vt::pattern(3 * kMiB, 6);
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:reopen");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_seek_threshold(sh, r.threshold), VORN_OK);
        ASSERT_EQ(read_n(sh, 100).n, 100u);

        EXPECT_EQ(vorn_seek(sh, r.target, 0), VORN_OK);
        EXPECT_EQ(vorn_position(sh), r.target);
        ASSERT_EQ(st.requests.size(), 2u);
        EXPECT_EQ(st.requests[1].head, 0);
        EXPECT_EQ(st.requests[1].start, r.target);
        // An end of -1 leaves the range open, so the new stream runs from the target to the end of
        // the resource and can serve later reads too.
        EXPECT_EQ(st.requests[1].end, -1);
        EXPECT_EQ(vorn_stat_reopens(sh), 2u);
        // A reopen reads nothing from the old stream, so the discard counter stays at zero even
        // for the forward targets.
        EXPECT_EQ(vorn_stat_bytes_discarded(sh), 0u);
        EXPECT_EQ(st.ops_on(1).back(), "close") << "the old stream is closed";
        EXPECT_EQ(st.open_now(), 1);

        Got g = read_n(sh, 100);
        EXPECT_EQ(g.bytes, d.substr(static_cast<size_t>(r.target), 100));
        EXPECT_EQ(st.requests.size(), 2u);
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

TEST_F(Seek, SeekToThePositionDoesNothing) {
    open_on(1000);
    // With a threshold of 0, moving ahead by a single byte would reopen, so a seek that wrongly
    // counted as a move would be easy to see.
    ASSERT_EQ(vorn_set_seek_threshold(h, 0), VORN_OK);
    ASSERT_EQ(read_checked(100).n, 100u);
    // The whole log is compared, not just the request count, so a read or a close by either seek
    // would show as well.
    size_t logged = t.log.size();
    EXPECT_EQ(vorn_seek(h, 100, 0), VORN_OK);
    EXPECT_EQ(vorn_seek(h, 0, 1), VORN_OK);
    EXPECT_EQ(t.log.size(), logged) << "no call on the transport";
    EXPECT_EQ(read_checked(10).n, 10u);
    EXPECT_EQ(nreq(), 1u);
}

// At or past the known end there is nothing to stream: the seek drops the
// live stream and succeeds, like lseek, and reads there give 0 bytes with 0.
TEST_F(Seek, SeekToOrPastTheKnownEndDropsTheStream) {
    const std::string d = vt::pattern(1000, 9);
    // The targets are the end itself, one byte past it, and one further ahead than the default
    // threshold. The first read has made the length known, so the end decides before the distance
    // does: no skip and no reopen in any of the three.
    for (int64_t target : {int64_t{1000}, int64_t{1001}, int64_t{100 + kMiB + 1}}) {
        SCOPED_TRACE(target);
        vt::ScriptTransport st;
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:end");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(read_n(sh, 100).n, 100u);
        EXPECT_EQ(vorn_seek(sh, target, 0), VORN_OK);
        EXPECT_EQ(vorn_position(sh), target);
        // Target 1000 is only 900 bytes ahead and well within the threshold, yet those bytes are
        // not read and thrown away.
        EXPECT_EQ(vorn_stat_bytes_discarded(sh), 0u);
        EXPECT_EQ(st.open_now(), 0);
        // End of file follows from the position and the known length, so it is reported before any
        // read has come back empty.
        EXPECT_EQ(vorn_eof(sh), 1);
        Got g = read_n(sh, 10);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.n, 0u);
        EXPECT_EQ(st.requests.size(), 1u);
        // Back inside, the next read opens a stream there.
        ASSERT_EQ(vorn_seek(sh, 500, 0), VORN_OK);
        EXPECT_EQ(read_n(sh, 10).bytes, d.substr(500, 10));
        // One request for the first read and one for this one; the seek to 500 had no stream to
        // move and sent nothing.
        EXPECT_EQ(st.requests.size(), 2u);
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

// A skip that fails part-way drops the live stream and keeps the position, so
// the next read reopens there and gets the right bytes. A body that ends
// before the target while more was due (the length is known) is dropped
// instead, and the seek succeeds: the next read opens at the target.
TEST_F(Seek, FailedSkipDropsTheStreamAndKeepsThePosition) {
    // Each row reads 100 bytes first and then seeks. cut and fail_after count from the start of
    // the body, so fail_after = 400 lets the skip fetch 300 bytes before it fails, and cut = 500
    // leaves it 400 bytes to discard.
    struct Row {
        const char *name;
        bool lengths;        // the answers state lengths and ranges
        size_t cut;          // the first body ends after this many bytes (0: whole)
        int64_t fail_after;  // body bytes before reads fail, -1 = never
        int64_t target;
        int rc;
        const char *msg;
        // The two differ when a read fails: the bytes of the pass under way count as fetched but
        // not as discarded, hence 300 and 0. A pass that meets the end of the body counts its
        // bytes in both.
        uint64_t discarded, fetched;  // by the seek
    } rows[] = {
        {"unknown length, body ends one short", false, 0, -1, 1001, VORN_E_TRUNCATED,
         "discard hit EOF early", 900, 900},
        {"unknown length, body ends long before", false, 0, -1, 1000 + 70000, VORN_E_TRUNCATED,
         "discard hit EOF early", 900, 900},
        {"read fails in first pass", true, 0, 100 + 300, 900, VORN_E_TRANSPORT,
         "stream read failed", 0, 300},
        {"read fails at once", true, 0, 100, 900, VORN_E_TRANSPORT, "stream read failed", 0, 0},
        {"unknown length, skip to exactly the body end", false, 0, -1, 1000, VORN_OK, "ok", 900,
         900},
        {"known length, body ends early", true, 500, -1, 900, VORN_OK, "ok", 400, 400},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vt::ScriptTransport st;
        std::string d = vt::pattern(1000, 8);
        // Only the first answer is cut short or made to fail. The second request gets the whole
        // resource, so the read after the seek can prove that the handle recovers.
        bool first = true;
        st.responder = [&](const vorn_request &req) {
            vt::Answer a = vt::honest_answer(d, req);
            // Short reads make the failure after 300 bytes come in the middle of a pass, after
            // several reads that went well.
            a.read_cap = 64;
            // With each of these at -1 the handle cannot tell an early end from the real one, so a
            // body that ends before the target makes the seek fail as truncated.
            if (!r.lengths) a.entity_length = a.content_length = a.range_start = a.range_end = -1;
            if (first) {
                a.fail_read_after = r.fail_after;
                if (r.cut) a.body.resize(r.cut);
            }
            first = false;
            return a;
        };
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:skipfail");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(read_n(sh, 100).n, 100u);
        uint64_t fetched = vorn_stat_bytes_fetched(sh);

        EXPECT_EQ(vorn_seek(sh, r.target, 0), r.rc);
        EXPECT_EQ(vorn_last_error(sh), r.rc);
        EXPECT_STREQ(vorn_last_error_msg(sh), r.msg);
        // A failed seek must leave the position at 100, although the stream had already moved past
        // it.
        const int64_t pos = r.rc == VORN_OK ? r.target : 100;
        EXPECT_EQ(vorn_position(sh), pos);
        EXPECT_EQ(vorn_stat_bytes_discarded(sh), r.discarded);
        EXPECT_EQ(vorn_stat_bytes_fetched(sh) - fetched, r.fetched);
        EXPECT_EQ(st.requests.size(), 1u);
        // This is the row that skips to exactly the end of the body. The skip gets all it asked
        // for and never has to see the end, so the stream stays open. The row with a cut body also
        // succeeds, but its stream is gone, so it goes on to the reopen checks below.
        if (r.rc == VORN_OK && !r.cut) {
            EXPECT_EQ(st.open_now(), 1) << "the ended body stays the live stream";
            vorn_close(sh);
            EXPECT_TRUE(st.each_closed_once());
            continue;
        }
        EXPECT_EQ(st.open_now(), 0) << "the stream that ran ahead of the position is closed";

        Got g = read_n(sh, 50);
        EXPECT_EQ(g.rc, VORN_OK);
        EXPECT_EQ(g.bytes, d.substr(static_cast<size_t>(pos), 50));
        ASSERT_EQ(st.requests.size(), 2u);
        // The new request starts at the position the handle reports, which is what makes the bytes
        // right: 100 after a failed seek, 900 after the cut body.
        EXPECT_EQ(st.requests[1].start, pos);
        EXPECT_EQ(st.requests[1].end, -1);
        EXPECT_EQ(vorn_position(sh), pos + 50);
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

// With no length known, a long seek reopens at the target and meets a 416:
// that is the end, so the seek succeeds with no live stream, the 416 on
// record; reads there give 0 bytes with 0.
TEST_F(Seek, LongSeekOnAShortResourceMeetsTheEnd) {
    vt::ScriptTransport st;
    const std::string d = vt::pattern(1000, 8);
    st.responder = [&](const vorn_request &req) {
        vt::Answer a = vt::honest_answer(d, req);
        // If the length were known, the seek would drop the stream without a request, since the
        // target is past the end. Hiding it leaves the distance to decide, and that is one byte
        // over the default threshold.
        a.entity_length = a.content_length = -1;
        return a;
    };
    vorn_backend sb = st.backend();
    vorn_handle *sh = vorn_open(&sb, "mem:long");
    ASSERT_NE(sh, nullptr);
    ASSERT_EQ(read_n(sh, 100).n, 100u);
    EXPECT_EQ(vorn_seek(sh, 100 + kMiB + 1, 0), VORN_OK);
    // The seek returned VORN_OK, so after it the recorded error and the return code differ.
    EXPECT_EQ(vorn_last_error(sh), VORN_E_RANGE_NOT_SATISFIABLE);
    EXPECT_EQ(vorn_position(sh), 100 + kMiB + 1);
    ASSERT_EQ(st.requests.size(), 2u);
    EXPECT_EQ(st.requests[1].start, 100 + kMiB + 1);
    // The open that met the 416 counts as a reopen too, although it left no stream.
    EXPECT_EQ(vorn_stat_reopens(sh), 2u);
    EXPECT_EQ(st.open_now(), 0) << "no live stream is left";

    Got g = read_n(sh, 100);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 0u);
    // The read finds no live stream, so it sends one more request at the same position and takes
    // the answer as the end.
    EXPECT_EQ(st.requests.size(), 3u);
    vorn_close(sh);
    EXPECT_TRUE(st.each_closed_once());
}

TEST_F(Seek, FailedReopenLeavesNoStream) {
    open_on(1000);
    ASSERT_EQ(read_checked(100).n, 100u);
    vt::Answer a;
    a.fail = true;
    // The queued answer goes to the next request only, which is the reopen that the seek back to
    // 10 makes. Later requests are answered honestly again.
    t.push(a);
    EXPECT_EQ(vorn_seek(h, 10, 0), VORN_E_TRANSPORT);
    // The old stream is closed and the new one failed, but the position is still that of the last
    // successful call.
    EXPECT_EQ(vorn_position(h), 100);
    EXPECT_EQ(t.open_now(), 0);
    // With no stream, a seek is bookkeeping again.
    EXPECT_EQ(vorn_seek(h, 20, 1), VORN_OK);
    // The first open and the failed reopen; the relative seek from 100 to 120 added none.
    EXPECT_EQ(nreq(), 2u);
    Got g = read_checked(10);
    EXPECT_EQ(g.n, 10u);
    // The read opens its stream at 120, so the seek made without a stream took effect.
    EXPECT_EQ(t.requests.back().start, 120);
}

TEST_F(Seek, BlockModeAcceptsTargetsPastTheEnd) {
    open_on(1000, 0);
    // Length unknown: the read past the end makes one request, answered 416.
    EXPECT_EQ(vorn_seek(h, 2000, 0), VORN_OK);
    EXPECT_EQ(nreq(), 0u);
    Got g = read_n(h, 10);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 0u);
    EXPECT_EQ(nreq(), 1u);
    // Length known now: no request at all.
    EXPECT_EQ(vorn_seek(h, 2, 2), VORN_OK);
    // From the end, 1000 + 2 gives 1002, and 1000 more gives 2002. The request count stays at 1,
    // so the length came with the 416 and the seek from the end needed no probe.
    EXPECT_EQ(vorn_seek(h, 1000, 1), VORN_OK);
    EXPECT_EQ(vorn_position(h), 2002);
    g = read_n(h, 10);
    EXPECT_EQ(g.rc, VORN_OK);
    EXPECT_EQ(g.n, 0u);
    EXPECT_EQ(nreq(), 1u);
}

TEST_F(Seek, SwitchingToBlockModeMakesSeeksBookkeeping) {
    open_on(3 * kMiB);
    ASSERT_EQ(read_checked(100).n, 100u);
    // Leaving stream mode closes the live stream at once, not at the next read or seek.
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    EXPECT_EQ(t.open_now(), 0);
    EXPECT_EQ(vorn_seek(h, 5, 0), VORN_OK);
    // With a stream open, both this target and the one before would have reopened: one lies behind
    // the position, the other further ahead than the threshold. In block mode neither sends a
    // request nor discards a byte.
    EXPECT_EQ(vorn_seek(h, 2 * kMiB, 0), VORN_OK);
    EXPECT_EQ(nreq(), 1u);
    EXPECT_EQ(vorn_stat_bytes_discarded(h), 0u);
}

// --- Positional reads ----------------------------------------------------------

// Past the end a positional read gives 0 bytes with 0 in every strategy:
// with the length known, with a live stream open, or with neither (a 416).
TEST_F(Seek, ReadAtPastTheEndReadsNothingInEveryMode) {
    const std::string d = vt::pattern(1000, 12);
    for (int strategy : {0, 1, 2}) {
        for (int before : {0, 1, 2}) {  // nothing read, one read, the length probed
            // 1000 is the first offset without a byte, and 5000 is well past it.
            for (int64_t at : {int64_t{1000}, int64_t{5000}}) {
                SCOPED_TRACE("strategy " + std::to_string(strategy) + " before " +
                             std::to_string(before) + " at " + std::to_string(at));
                vt::ScriptTransport st;
                st.serve(d);
                vorn_backend sb = st.backend();
                vorn_handle *sh = vorn_open(&sb, "mem:past");
                ASSERT_NE(sh, nullptr);
                ASSERT_EQ(vorn_set_strategy(sh, strategy), VORN_OK);
                if (before == 1) {
                    ASSERT_EQ(read_n(sh, 10).n, 10u);
                }
                int64_t len = 0;
                if (before == 2) {
                    ASSERT_EQ(vorn_length(sh, &len), VORN_OK);
                }
                char buf[10];
                // A preset that differs from the expected 0, so the check shows that the call
                // stores the count even when there is nothing to read.
                size_t n = 99;
                EXPECT_EQ(vorn_read_at(sh, at, buf, sizeof buf, &n), VORN_OK);
                EXPECT_EQ(n, 0u);
                // At most one request prepares the case and one more answers the positional read.
                EXPECT_LE(st.requests.size(), 2u);
                vorn_close(sh);
                EXPECT_TRUE(st.each_closed_once());
            }
        }
    }
}

TEST_F(Seek, ReadAtInBothModes) {
    struct Row {
        int strategy;
        int64_t pos_after;
    } rows[] = {{0, 123}, {1, 510}, {2, 510}};
    for (const Row &r : rows) {
        SCOPED_TRACE("strategy " + std::to_string(r.strategy));
        vt::ScriptTransport st;
        std::string d = vt::pattern(1000, 9);
        st.serve(d);
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:at");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, r.strategy), VORN_OK);
        ASSERT_EQ(vorn_seek(sh, 123, 0), VORN_OK);

        char buf[10];
        size_t n = 0;
        EXPECT_EQ(vorn_read_at(sh, 500, buf, 10, &n), VORN_OK);
        EXPECT_EQ(n, 10u);
        EXPECT_EQ(std::string(buf, 10), d.substr(500, 10));
        EXPECT_EQ(vorn_position(sh), r.pos_after);
        EXPECT_EQ(vorn_stat_bytes_delivered(sh), 10u);

        // Another positional read ahead: served by the cached block in block
        // mode, by a skip on the live stream in stream mode.
        EXPECT_EQ(vorn_read_at(sh, 600, buf, 10, &n), VORN_OK);
        EXPECT_EQ(std::string(buf, 10), d.substr(600, 10));
        EXPECT_EQ(st.requests.size(), 1u);
        // In stream mode the handle stands at 510 after the first read, so reaching 600 throws
        // away 90 bytes.
        EXPECT_EQ(vorn_stat_bytes_discarded(sh), r.strategy == VORN_STRATEGY_BLOCK ? 0u : 90u);
        vorn_close(sh);
        EXPECT_TRUE(st.each_closed_once());
    }
}

TEST_F(Seek, ReadAtArgumentErrors) {
    for (int strategy : {VORN_STRATEGY_BLOCK, VORN_STRATEGY_STREAM}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        vt::ScriptTransport st;
        st.serve(vt::pattern(1000));
        vorn_backend sb = st.backend();
        vorn_handle *sh = vorn_open(&sb, "mem:atargs");
        ASSERT_NE(sh, nullptr);
        ASSERT_EQ(vorn_set_strategy(sh, strategy), VORN_OK);
        ASSERT_EQ(vorn_seek(sh, 7, 0), VORN_OK);
        char buf[10];
        size_t n;

        // Setting each byte to 0xff makes n equal to SIZE_MAX, which shows below whether a refused
        // call wrote to it.
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read_at(sh, -1, buf, 10, &n), VORN_E_SEEK_RANGE);
        EXPECT_EQ(n, SIZE_MAX);
        EXPECT_EQ(vorn_position(sh), 7);
        EXPECT_STREQ(vorn_last_error_msg(sh), "seek < 0");

        // The buffer is checked by the read, after the seek has been made.
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read_at(sh, 500, nullptr, 10, &n), VORN_E_INVALID_ARG);
        EXPECT_EQ(n, SIZE_MAX);
        // In stream mode the seek to 500 stands although the read was refused; block mode restores
        // 7.
        EXPECT_EQ(vorn_position(sh), strategy == VORN_STRATEGY_BLOCK ? 7 : 500);
        // The record is still the one left by the call with offset -1.
        EXPECT_EQ(vorn_last_error(sh), VORN_E_SEEK_RANGE) << "argument errors are not recorded";

        // A missing count pointer is refused before the seek, unlike a missing buffer: in stream
        // mode the position stays at 500 and does not become 0.
        EXPECT_EQ(vorn_read_at(sh, 0, buf, 10, nullptr), VORN_E_INVALID_ARG);
        EXPECT_EQ(vorn_position(sh), strategy == VORN_STRATEGY_BLOCK ? 7 : 500);

        // A NULL buffer with length 0 is a read of nothing.
        memset(&n, 0xff, sizeof n);
        EXPECT_EQ(vorn_read_at(sh, 300, nullptr, 0, &n), VORN_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_position(sh), strategy == VORN_STRATEGY_BLOCK ? 7 : 300);
        // Holds for the calls above in both modes: the refused ones and the empty read all end
        // before anything is asked of the transport. In stream mode the position moved with no
        // stream open.
        EXPECT_TRUE(st.requests.empty());
        vorn_close(sh);
    }
}

TEST_F(Seek, ReadAtInBlockModeRestoresThePositionAfterAFailure) {
    open_on(1000, 0);
    ASSERT_EQ(vorn_seek(h, 40, 0), VORN_OK);
    vt::Answer a;
    a.status = 500;
    // Used up by the first positional read, so the one at 5000 gets an honest answer.
    t.push(a);
    char buf[10];
    size_t n = 99;
    EXPECT_EQ(vorn_read_at(h, 500, buf, 10, &n), VORN_E_HTTP);
    // Unlike an argument error, a read that fails on the way does set the count, here to 0.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vorn_position(h), 40);
    // A read past the end, and one failing part-way in a direct read.
    EXPECT_EQ(vorn_read_at(h, 5000, buf, 10, &n), VORN_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vorn_position(h), 40);
    // With the limit at 5, the read of 10 bytes goes straight to the caller's buffer and not
    // through a cached block.
    ASSERT_EQ(vorn_set_large_read_bypass(h, 5), VORN_OK);
    // Builds the honest answer for exactly bytes 100 to 109, both ends included, and then makes
    // its body fail after 3 of them.
    a = vt::honest_answer(data, vorn_request{"", 0, 100, 109, nullptr, 0});
    a.fail_read_after = 3;
    t.push(a);
    EXPECT_EQ(vorn_read_at(h, 100, buf, 10, &n), VORN_E_TRANSPORT);
    // The bytes that arrived before the failure are in the buffer and are counted, so the caller
    // gets both an error and 3 usable bytes.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, 3), data.substr(100, 3));
    // The request ends at the last byte wanted, which shows that the read took the direct path.
    EXPECT_EQ(t.requests.back().end, 109);
    EXPECT_EQ(vorn_position(h), 40);
}

}  // namespace
