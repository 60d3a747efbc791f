// Archives for tests, written and read back in memory with libarchive: an
// archive of each format the archive_cat example reads, and what libarchive
// itself makes of the local bytes (the member names, one member's data), to
// compare the example's output over vorn with.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

enum class ArchiveFormat { kZip, kSevenZip, kTar, kTarGz };

struct ArchiveMember {
    std::string name;
    std::string data;
};

inline const char *format_name(ArchiveFormat f) {
    switch (f) {
    case ArchiveFormat::kZip: return "zip";
    case ArchiveFormat::kSevenZip: return "7z";
    case ArchiveFormat::kTar: return "tar";
    case ArchiveFormat::kTarGz: return "tar.gz";
    }
    return "?";
}

// Member data that does not repeat (and does not compress), so that a
// misplaced read shows.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x >> 7);
    }
    return s;
}

namespace archive_bytes {

inline la_ssize_t append(struct archive *, void *out, const void *p, size_t n) {
    static_cast<std::string *>(out)->append(static_cast<const char *>(p), n);
    return la_ssize_t(n);
}

}  // namespace archive_bytes

// The archive's bytes, or "" when libarchive refused (the test then fails
// on the comparison). zip members are deflated, 7z ones LZMA-compressed.
inline std::string make_archive(ArchiveFormat f, const std::vector<ArchiveMember> &members) {
    std::string out;
    struct archive *a = archive_write_new();
    bool ok = a != nullptr;
    switch (f) {
    case ArchiveFormat::kZip: ok = ok && archive_write_set_format_zip(a) == ARCHIVE_OK; break;
    case ArchiveFormat::kSevenZip: ok = ok && archive_write_set_format_7zip(a) == ARCHIVE_OK; break;
    case ArchiveFormat::kTar:
        ok = ok && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK;
        break;
    case ArchiveFormat::kTarGz:
        ok = ok && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
             archive_write_add_filter_gzip(a) == ARCHIVE_OK;
        break;
    }
    // Whole blocks are written as they fill, the last one unpadded.
    ok = ok && archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
         archive_write_open(a, &out, nullptr, archive_bytes::append, nullptr) == ARCHIVE_OK;
    for (const ArchiveMember &m : members) {
        if (!ok) break;
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(m.data.size()));
        archive_entry_set_mtime(e, 1700000000, 0);
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             (m.data.empty() ||
              archive_write_data(a, m.data.data(), m.data.size()) == la_ssize_t(m.data.size()));
        archive_entry_free(e);
    }
    ok = a != nullptr && archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok ? out : std::string();
}

// What libarchive reads from the local bytes: the listing (names, one a
// line) when member is null, else that member's data. false when libarchive
// fails or the member is missing.
inline bool read_local(const std::string &bytes, const char *member, std::string *out) {
    out->clear();
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    bool ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
    bool found = false;
    struct archive_entry *e;
    while (ok && !found && archive_read_next_header(a, &e) == ARCHIVE_OK) {
        const std::string name = archive_entry_pathname(e);
        if (member == nullptr) {
            *out += name + "\n";
        } else if (name == member) {
            found = true;
            char buf[65536];
            la_ssize_t n;
            while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
            ok = n == 0;
        }
    }
    archive_read_free(a);
    return ok && (member == nullptr || found);
}

// The members' names, one a line, in archive order.
inline std::string names(const std::vector<ArchiveMember> &members) {
    std::string s;
    for (const ArchiveMember &m : members) s += m.name + "\n";
    return s;
}

}  // namespace vt
