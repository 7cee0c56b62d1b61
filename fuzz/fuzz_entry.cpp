// The operator's entry as it becomes a register value, and the text a value
// is shown with. scaledEntry is checked against exact integer arithmetic
// written separately here, for every scale and limit of the register table
// and for the whole int32 range.
#include "protocol/register_map.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what, std::string_view text)
{
    std::fprintf(stderr, "fuzz_entry: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    __builtin_trap();
}

bool isDigit(char c)
{
    return '0' <= c && c <= '9';
}
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// An entry as the window takes it: blanks, a sign, digits with at most one
// decimal point, "." or the user's separator (at least one digit in all), an
// optional exponent, blanks.
struct Number {
    bool negative = false;
    std::string digits;   // integer and fraction digits as typed
    long fraction = 0;    // how many of them follow the separator
    long exponent = 0;    // saturated far beyond any input length
};

std::optional<Number> parse(std::string_view t, char sep)
{
    Number n;
    size_t k = 0;
    while (k < t.size() && isBlank(t[k]))
        ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-'))
        n.negative = t[k++] == '-';
    while (k < t.size() && isDigit(t[k]))
        n.digits += t[k++];
    if (k < t.size() && (t[k] == sep || t[k] == '.')) {
        ++k;
        while (k < t.size() && isDigit(t[k])) {
            n.digits += t[k++];
            ++n.fraction;
        }
    }
    if (n.digits.empty())
        return std::nullopt;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
        ++k;
        bool eNegative = false;
        if (k < t.size() && (t[k] == '+' || t[k] == '-'))
            eNegative = t[k++] == '-';
        if (k == t.size() || !isDigit(t[k]))
            return std::nullopt;
        long e = 0;
        for (; k < t.size() && isDigit(t[k]); ++k)
            e = std::min(e * 10 + (t[k] - '0'), 100000000L);
        n.exponent = eNegative ? -e : e;
    }
    while (k < t.size() && isBlank(t[k]))
        ++k;
    if (k != t.size())
        return std::nullopt;
    return n;
}

using i128 = __int128;

i128 pow10(int k)
{
    i128 p = 1;
    while (k-- > 0)
        p *= 10;
    return p;
}

// The entry times `scale`, rounded half to even and clamped; nullopt when
// the significand is too long for exact 128-bit arithmetic.
std::optional<int64_t> exact(const Number &n, int scale, int32_t lowest, int32_t highest)
{
    auto clamp = [&](i128 v) -> int64_t {
        return v < lowest ? lowest : v > highest ? highest : static_cast<int64_t>(v);
    };
    size_t first = n.digits.find_first_not_of('0');
    if (first == std::string::npos)
        return clamp(0);
    size_t last = n.digits.find_last_not_of('0');
    const std::string significand = n.digits.substr(first, last - first + 1);
    if (significand.size() > 18)
        return std::nullopt;
    i128 m = 0;
    for (char c : significand)
        m = m * 10 + (c - '0');
    m *= scale;   // below 10^20
    // value = m * 10^k
    const long k = n.exponent - n.fraction + static_cast<long>(n.digits.size() - 1 - last);
    i128 v;
    if (k >= 0) {
        if (k > 16)   // 10^17 alone is past every int32 limit
            return n.negative ? lowest : highest;
        v = m * pow10(static_cast<int>(k));
    } else if (-k >= 21) {
        v = 0;   // 2 * m < 10^21: below one half
    } else {
        const i128 p = pow10(static_cast<int>(-k));
        v = m / p;
        const i128 twice = 2 * (m % p);
        if (twice > p || (twice == p && v % 2 == 1))
            ++v;
    }
    return clamp(n.negative ? -v : v);
}

void checkEntry(std::string_view text, char sep, int scale, int32_t lowest, int32_t highest)
{
    const std::optional<int32_t> got = acm::scaledEntry(text, sep, scale, lowest, highest);
    const std::optional<Number> n = parse(text, sep);
    if (got.has_value() != n.has_value())
        fail(got ? "accepted a text that is not a number" : "rejected a number", text);
    if (!got)
        return;
    if (*got < lowest || *got > highest)
        fail("result outside the limits", text);
    const std::optional<int64_t> want = exact(*n, scale, lowest, highest);
    if (want && *want != *got) {
        std::fprintf(stderr, "scale %d limits [%d, %d] separator '%c': got %d, expected %lld\n",
                     scale, lowest, highest, sep, *got, static_cast<long long>(*want));
        fail("wrong value", text);
    }
}

// The 15 significant digits the display starts from.
double fifteenDigits(double v)
{
    char sci[40];
    std::snprintf(sci, sizeof sci, "%.14e", v);
    return std::strtod(sci, nullptr);
}

void checkDisplay(double value, char sep)
{
    const std::string s = acm::displayText(value, sep);
    const std::string_view sv(s);
    if (s.empty() || s.size() > 7)
        fail("display text empty or longer than 7", sv);
    int separators = 0;
    for (size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        if (c == sep)
            ++separators;
        else if (!(isDigit(c) || (c == '-' && k == 0)))
            fail("display text has a character other than digits, sign and separator", sv);
    }
    if (separators > 1)
        fail("display text has two separators", sv);
    if ((s[0] == '-') != (value < 0))
        fail("display text sign differs from the value", sv);

    // Where the whole part fits, the text is the value cut after its last
    // shown decimal.
    const double d = fifteenDigits(value);
    if (std::fabs(d) >= 1e6)
        return;
    std::string plain = s;
    size_t point = plain.find(sep);
    int decimals = 0;
    if (point != std::string::npos) {
        plain[point] = '.';
        decimals = static_cast<int>(plain.size() - point - 1);
    }
    const double shown = std::strtod(plain.c_str(), nullptr);
    const double cut = std::fabs(d) - std::fabs(shown);
    const double tolerance = 1e-9;
    if (cut < -tolerance || cut >= std::pow(10.0, -decimals) + tolerance) {
        std::fprintf(stderr, "value %.17g shown as \"%s\"\n", value, s.c_str());
        fail("display text is not the value cut to its shown decimals", sv);
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    for (int k = 0; k < acm::RegisterRowCount; ++k) {
        const acm::RegisterRow &row = acm::Registers[k];
        if (row.write == acm::WriteRule::None || !row.selector)
            continue;   // not written from the entry
        for (char sep : {'.', ','})
            checkEntry(text, sep, row.scale, row.lowest, row.highest);
    }
    for (int scale : {1, 10, 100})
        checkEntry(text, '.', scale, INT32_MIN, INT32_MAX);

    if (size >= 8) {
        double value;
        std::memcpy(&value, data, sizeof value);
        if (std::isfinite(value))
            for (char sep : {'.', ','})
                checkDisplay(value, sep);
        int32_t raw;
        std::memcpy(&raw, data, sizeof raw);
        const std::string m = acm::measuredText(raw, data[4] % 3, data[5] % 5, '.');
        const bool word = m == "Acder" || m == "Disph" || m == "Displ";
        if (m.empty() || m.size() > 7 || (!word && m.find_first_of("eE") != std::string::npos))
            fail("measured value text does not fit the field", m);
    }
    return 0;
}
