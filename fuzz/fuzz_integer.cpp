// Whole numbers from control texts (the address and the baud rate). Checked
// against a plain reading of the rule written separately here.
#include "protocol/frame.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(std::string_view text, int32_t got, int32_t want)
{
    std::fprintf(stderr, "fuzz_integer: \"%.*s\" read as %d, expected %d\n",
                 static_cast<int>(text.size()), text.data(), got, want);
    __builtin_trap();
}

// Leading blanks, an optional sign, then the digits up to the first
// non-digit, kept modulo 2^32 in a wider type. The sign counts only when
// nothing follows the digits.
int32_t reference(std::string_view t)
{
    size_t k = t.find_first_not_of(' ');
    if (k == std::string_view::npos)
        return 0;
    int sign = 1;
    if (t[k] == '+' || t[k] == '-') {
        sign = t[k] == '-' ? -1 : 1;
        ++k;
    }
    const uint64_t wrap = uint64_t(1) << 32;
    uint64_t v = 0;
    size_t digits = 0;
    while (k + digits < t.size() && '0' <= t[k + digits] && t[k + digits] <= '9') {
        v = (v * 10 + uint64_t(t[k + digits] - '0')) % wrap;
        ++digits;
    }
    if (digits == 0)
        return 0;
    if (sign < 0 && k + digits == t.size())
        v = (wrap - v) % wrap;
    // Two's complement of the low 32 bits.
    const int64_t low32 = static_cast<int64_t>(v);
    return static_cast<int32_t>(v >= wrap / 2 ? low32 - static_cast<int64_t>(wrap) : low32);
}

void check(std::string_view text)
{
    const int32_t got = acm::integerFromText(text);
    const int32_t want = reference(text);
    if (got != want)
        fail(text, got, want);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check(text);

    // Any int32 written out plainly, with or without blanks in front, comes
    // back as itself.
    if (size >= 4) {
        int32_t x;
        std::memcpy(&x, data, 4);
        for (const std::string &s : {std::to_string(x), "   " + std::to_string(x)}) {
            const int32_t got = acm::integerFromText(s);
            if (got != x)
                fail(s, got, x);
        }
        if (x >= 0) {
            const std::string plus = "+" + std::to_string(x);
            if (acm::integerFromText(plus) != x)
                fail(plus, acm::integerFromText(plus), x);
        }
    }
    return 0;
}
