// The C++ layer: ownership, results and error codes, transports as classes.
#include "vorn.hpp"

#include "script_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Serves a byte array honestly; optionally throws from open or read.
class array_transport : public vorn::transport {
public:
    explicit array_transport(std::string data) : data_(std::move(data)) {}
    // Both flags are looked at on every call, so a test can flip them between two reads of one
    // open stream.
    bool throw_on_open = false;
    bool throw_on_read = false;
    // An open that throws is counted too, although it hands out no response, so the two counts can
    // be expected to match only in runs where no open threw.
    int opens = 0, closes = 0;

    // Each response carries its own answer and cursor, so responses open at the same time don't
    // disturb each other's position.
    struct resp : response {
        vt::Answer a;
        size_t cursor = 0;
    };

    int open(const vorn_request &req, response **out) override {
        opens++;
        if (throw_on_open) throw std::runtime_error("open exploded");
        // Allocated after the throw check, so a throwing open leaks nothing and leaves *out alone.
        // The caller owns the response from here until close deletes it.
        auto *r = new resp;
        r->a = vt::honest_answer(data_, req);
        *out = r;
        return 0;
    }
    int read(response &base, void *buf, size_t cap, size_t &out_n) override {
        // Thrown before the cursor moves: a failed read loses no bytes, and the next one carries
        // on from the same place.
        if (throw_on_read) throw std::runtime_error("read exploded");
        auto &r = static_cast<resp &>(base);
        // The cursor never passes the body's size, so the subtraction can't wrap. With 10 bytes
        // left and a cap of 64 this gives 10, then 0 on the next call, which with return 0 means
        // the end of the body.
        size_t n = std::min(cap, r.a.body.size() - r.cursor);
        memcpy(buf, r.a.body.data() + r.cursor, n);
        r.cursor += n;
        out_n = n;
        return 0;
    }
    void close(response *r) override {
        closes++;
        // Deletes through the base type, which needs a virtual destructor in response.
        delete r;
    }
    // The downcasts here and below hold because open creates no other kind of response.
    int http_status(response &r) override { return static_cast<resp &>(r).a.status; }
    int64_t content_length(response &r) override { return static_cast<resp &>(r).a.content_length; }
    int64_t entity_length(response &r) override { return static_cast<resp &>(r).a.entity_length; }
    int accept_ranges(response &r) override { return static_cast<resp &>(r).a.accept_ranges; }
    int64_t range_start(response &r) override { return static_cast<resp &>(r).a.range_start; }
    int64_t range_end(response &r) override { return static_cast<resp &>(r).a.range_end; }

private:
    std::string data_;
};

TEST(CppLayer, StreamReadsSeeksAndReportsInBothStrategies) {
    const std::string data = vt::pattern(100000, 3);
    for (int strategy : {VORN_STRATEGY_STREAM, VORN_STRATEGY_BLOCK}) {
        // A new transport for each strategy, so the counts compared at the end start from zero.
        array_transport t(data);
        vorn_backend b = t.make_backend();
        auto s = vorn::stream::open(b, "mem:cpp");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->set_strategy(strategy));

        std::vector<char> buf(1000);
        auto n = s->read(buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 1000u);
        EXPECT_EQ(std::string(buf.data(), 1000), data.substr(0, 1000));

        // Whence 2 counts from the end: 100000 - 10 = 99990. The 64-byte read that follows can
        // then only give the last 10 bytes.
        ASSERT_TRUE(s->seek(-10, 2));
        EXPECT_EQ(s->position(), 99990);
        std::array<char, 64> tail{};
        n = s->read(tail);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 10u);
        EXPECT_EQ(std::string(tail.data(), 10), data.substr(99990));
        EXPECT_TRUE(s->eof());

        n = s->read_at(5000, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf.data(), *n), data.substr(5000, *n));
        EXPECT_EQ(s->length().value(), 100000);
        EXPECT_NE(s->report().find("\"strategy\":" + std::to_string(strategy)), std::string::npos);
        EXPECT_GE(s->statistics().requests, 1u);
        // The old stream has to close its responses before the counts are compared, and while t is
        // still alive.
        s = vorn::stream();  // closes
        EXPECT_EQ(t.opens, t.closes);
    }
}

TEST(CppLayer, ErrorsCarryTheCodeNameAndRecordedMessage) {
    const std::string data(1000, 'x');
    vorn::fake_transport fake(data.data(), data.size(), VORN_FAKE_NOT_FOUND);
    ASSERT_TRUE(fake);
    // Opening succeeds even though the resource is missing; the 404 only surfaces at the first
    // read.
    auto s = fake.open("mem:missing");
    ASSERT_TRUE(s);
    char buf[16];
    auto n = s->read(vorn::buffer(buf, sizeof buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().value(), VORN_E_NOT_FOUND);
    EXPECT_TRUE(n.error() == vorn::errc::not_found);
    EXPECT_FALSE(n.error() == vorn::errc::http);
    EXPECT_STREQ(n.error().category().name(), "vorn");
    // The bare code knows only its name; the result adds the text recorded for this failure.
    EXPECT_EQ(n.error().message(), "not_found");
    EXPECT_EQ(n.message(), "not_found: HTTP 404");

    auto bad = s->set_strategy(7);  // invalid, not recorded: just the name
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid_arg");
    EXPECT_EQ(bad.message(), "invalid_arg");
    auto fine = s->set_strategy(0);
    ASSERT_TRUE(fine);
    // Empty although the same stream has failed twice before: a success doesn't pick up an older
    // message.
    EXPECT_EQ(fine.message(), "");
}

// What a failing call returned stays whole after its stream and transport
// are gone: the code's category is the library's, never the stream's (a
// comparison through a category of the stream's own would read freed memory,
// which AddressSanitizer reports), and the message was copied at the failure.
TEST(CppLayer, ErrorsOutliveTheStreamThatMadeThem) {
    std::error_code read_ec, seek_ec;
    // Starts out as a success, so the check for failure after the block can't pass unless the
    // read's result was stored.
    vorn::result<size_t> read = size_t{0};
    vorn::result<void> seek;
    {
        // Locals die in reverse order: the stream goes first, then the transport, then the bytes
        // it was built on.
        const std::string data(1000, 'x');
        vorn::fake_transport fake(data.data(), data.size(), VORN_FAKE_NOT_FOUND);
        auto s = fake.open("mem:gone");
        ASSERT_TRUE(s);
        char buf[16];
        read = s->read(vorn::buffer(buf, sizeof buf));
        read_ec = read.error();
        // A second failure on the same stream, which must leave the message already held in read
        // unchanged.
        seek = s->seek(-1);
        seek_ec = seek.error();
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read_ec == vorn::errc::not_found);
    EXPECT_FALSE(read_ec == vorn::errc::http);
    // Standard error categories are equal only when they are the same object, hence the comparison
    // of addresses.
    EXPECT_EQ(&read_ec.category(), &vorn::category());
    EXPECT_EQ(read_ec.message(), "not_found");
    EXPECT_EQ(read.message(), "not_found: HTTP 404");
    EXPECT_TRUE(seek_ec == vorn::errc::seek_range);
    EXPECT_EQ(seek_ec, vorn::make_error_code(vorn::errc::seek_range));
    // Only the prefix is checked; the wording after the name is left free.
    EXPECT_EQ(seek.message().rfind("seek_range", 0), 0u) << seek.message();
}

TEST(CppLayer, CategoryNamesComeFromTheLibrary) {
    for (int code = 0; code <= 14; code++)
        EXPECT_EQ(vorn::category().message(code), vorn_strerror(code)) << code;
    EXPECT_EQ(vorn::category().message(99), "unknown");
    std::error_condition cond = vorn::errc::dns;
    EXPECT_EQ(cond.message(), "dns");
}

TEST(CppLayer, ThrowingTransportIsSeenAsFailureNotCrash) {
    array_transport t(vt::pattern(4096));
    vorn_backend b = t.make_backend();
    auto s = vorn::stream::open(b, "mem:throw");
    ASSERT_TRUE(s);
    char buf[100];

    // Set once the stream exists, because the transport is first opened by the read below.
    t.throw_on_open = true;
    auto n = s->read(vorn::buffer(buf, sizeof buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), vorn::errc::transport);
    EXPECT_STREQ(vorn_last_error_msg(s->get()), "open_range failed");

    // Now the open succeeds and the read throws; the recorded message tells the two stages apart.
    t.throw_on_open = false;
    t.throw_on_read = true;
    n = s->read(vorn::buffer(buf, sizeof buf));
    ASSERT_FALSE(n);
    EXPECT_STREQ(vorn_last_error_msg(s->get()), "stream read failed");

    t.throw_on_read = false;  // the live stream is kept and still usable
    n = s->read(vorn::buffer(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, sizeof buf);
}

TEST(CppLayer, MoveTransfersOwnershipWithoutDoubleClose) {
    vt::ScriptTransport t;
    t.serve(vt::pattern(500));
    vorn_backend b = t.backend();
    auto opened = vorn::stream::open(b, "mem:move");
    ASSERT_TRUE(opened);
    vorn::stream a = std::move(*opened);
    char buf[10];
    ASSERT_TRUE(a.read(vorn::buffer(buf, sizeof buf)));  // opens the live stream
    // The position of 10 and the open response move along with the handle, and the source is left
    // empty.
    vorn::stream c(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.position(), -1);  // an empty stream answers the NULL sentinels
    EXPECT_EQ(c.position(), 10);
    vorn::stream d;
    d = std::move(c);
    EXPECT_EQ(t.open_now(), 1);
    // Assigning over a stream that owns a handle must close it; if the handle were merely dropped,
    // open_now would stay at 1.
    d = vorn::stream();
    EXPECT_EQ(t.open_now(), 0);
    EXPECT_TRUE(t.each_closed_once());
}

TEST(CppLayer, OpenRejectsWhatTheCRejects) {
    // Value-initialised, so every function slot is null; the refusal must come at open, not at a
    // later call through an empty slot.
    vorn_backend empty{};
    auto s = vorn::stream::open(empty, "mem:x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), vorn::errc::invalid_arg);
}

}  // namespace

// Declared by hand to match its definition in the unit built without exceptions and RTTI. It
// returns 0 when a read of 4 bytes at offset 6 gives the data's tail, starting with '6'.
int vorn_hpp_noexcept_smoke();
TEST(CppLayer, BuildsWithoutExceptionsOrRtti) { EXPECT_EQ(vorn_hpp_noexcept_smoke(), 0); }
