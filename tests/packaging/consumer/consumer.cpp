// The C++ layer from an installed vorn.
#include <vorn.hpp>

#include <cstdio>

// Opens an in-memory payload and exits 0 only when its reported length is 21, terminator excluded.
int main() {
    static const char data[] = "installed and working";
    vorn::fake_transport fake(data, sizeof data - 1);
    auto s = fake.open("mem:consumer");
    if (!s) return 1;
    auto len = s->length();
    if (!len || *len != 21) return 1;
    std::printf("%lld\n", static_cast<long long>(*len));
    return 0;
}
