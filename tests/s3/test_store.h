// The stores every signed-request test reads from, started once per test
// process by a global environment (test_store.cpp): the store, and one
// whose clock runs an hour ahead. Both hold the same objects and keys.
#pragma once

#include "s3_fixture.h"

#include <string>
#include <vector>

namespace vs3 {

inline constexpr char kKeyId[] = "AKIDRIGHT000000001";
inline constexpr char kSecret[] = "rightsecret/Kf93+xQ";
inline constexpr char kTempId[] = "ASIATEMP0000000001";  // needs kToken
inline constexpr char kTempSecret[] = "tempsecret/8Jq";
inline constexpr char kToken[] = "FwoGZXIvYXdzEJr-good-token";
inline constexpr char kOldId[] = "ASIAEXPIRED0000001";  // its token has expired
inline constexpr char kOldSecret[] = "expiredsecret/3Lm";
inline constexpr char kOldToken[] = "FwoGZXIvYXdzEJr-old-token";
inline constexpr char kWrongSecret[] = "wrong-secret/Zz";

// The objects: bkt/dir/obj.bin, and the same bytes as bkt/busy.bin (its
// first request gets 503 SlowDown) and bkt/broken.bin (its first GET breaks
// off after 70000 bytes); bkt/away redirects to bkt/dir/obj.bin on the
// plain listener (another origin), bkt/hop to it on the store.
const std::vector<unsigned char> &object();
S3Store &store();
S3Store &skewed_store();

// Fails the running test when text holds a secret, a token or a whole key id.
void expect_no_secret(const std::string &text);

}  // namespace vs3
