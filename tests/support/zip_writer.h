// A small zip writer for tests: stored members only, with the knobs the
// lister's tests turn (archive comment, ZIP64 end records, wrong counts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt {
namespace zip_bytes {

inline uint32_t crc32(const std::string &s) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline void put16(std::string *s, uint64_t v) {
    for (int i = 0; i < 2; ++i) s->push_back(char(v >> (8 * i)));
}
inline void put32(std::string *s, uint64_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(char(v >> (8 * i)));
}
inline void put64(std::string *s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s->push_back(char(v >> (8 * i)));
}

}  // namespace zip_bytes

struct Member {
    std::string name;
    std::string data;
    std::string extra;    // extra field, in both headers
    std::string comment;  // file comment, in the directory only
};

struct ZipOptions {
    std::string comment;        // archive comment after the end record
    bool zip64 = false;         // ZIP64 end records, classic fields saturated
    int64_t entries_delta = 0;  // a wrong entry count in the end record
    int64_t dir_offset_delta = 0;
};

inline std::string make_zip(const std::vector<Member> &members, const ZipOptions &o = {}) {
    using namespace zip_bytes;
    std::string out, dir;
    for (const Member &m : members) {
        const uint64_t local_off = out.size();
        const uint32_t crc = crc32(m.data);
        std::string fields;      // version .. name length, shared by both headers
        put16(&fields, 0);       // flags
        put16(&fields, 0);       // method: stored
        put16(&fields, 0x6000);  // time
        put16(&fields, 0x5821);  // date
        put32(&fields, crc);
        put32(&fields, m.data.size());  // compressed
        put32(&fields, m.data.size());  // uncompressed
        put16(&fields, m.name.size());
        put16(&fields, m.extra.size());

        put32(&out, 0x04034b50);
        put16(&out, 20);
        out += fields + m.name + m.extra + m.data;

        put32(&dir, 0x02014b50);
        put16(&dir, 0x031e);  // made by: unix, 3.0
        put16(&dir, 20);
        dir += fields;
        put16(&dir, m.comment.size());
        put16(&dir, 0);  // disk
        put16(&dir, 0);  // internal attributes
        put32(&dir, 0);  // external attributes
        put32(&dir, local_off);
        dir += m.name + m.extra + m.comment;
    }
    const uint64_t dir_off = out.size() + o.dir_offset_delta;
    const uint64_t entries = members.size() + o.entries_delta;
    out += dir;
    if (o.zip64) {
        const uint64_t rec_off = out.size();
        put32(&out, 0x06064b50);
        put64(&out, 44);  // size of the rest of the record
        put16(&out, 0x032d);
        put16(&out, 45);
        put32(&out, 0);
        put32(&out, 0);
        put64(&out, entries);
        put64(&out, entries);
        put64(&out, dir.size());
        put64(&out, dir_off);
        put32(&out, 0x07064b50);  // locator
        put32(&out, 0);
        put64(&out, rec_off);
        put32(&out, 1);
    }
    put32(&out, 0x06054b50);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, o.zip64 ? 0xffff : entries);
    put16(&out, o.zip64 ? 0xffff : entries);
    put32(&out, o.zip64 ? 0xffffffffu : dir.size());
    put32(&out, o.zip64 ? 0xffffffffu : dir_off);
    put16(&out, o.comment.size());
    return out + o.comment;
}

// The lister's expected output: one name a line.
inline std::string listing(const std::vector<Member> &members) {
    std::string s;
    for (const Member &m : members) s += m.name + "\n";
    return s;
}

}  // namespace vt
