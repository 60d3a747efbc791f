// vorn.hpp must build without exceptions and RTTI, as the library itself
// does: this unit is compiled with -fno-exceptions -fno-rtti.
#include "vorn.hpp"

int vorn_hpp_noexcept_smoke() {
    static const char data[] = "0123456789";
    vorn::fake_transport fake(data, 10);
    auto s = fake.open("mem:noexcept");
    if (!s) return 1;
    char buf[4];
    auto n = s->read_at(6, vorn::buffer(buf, sizeof buf));
    return n && *n == 4 && buf[0] == '6' ? 0 : 1;
}
