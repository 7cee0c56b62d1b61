// HexText both ways. The window turns every request into HexText and back
// before it goes on the wire, so a byte lost or changed here is a corrupt
// frame.
#include "protocol/frame.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_hextext: %s\n", what);
    __builtin_trap();
}

int nibble(char c)
{
    if ('0' <= c && c <= '9')
        return c - '0';
    if ('a' <= c && c <= 'f')
        return c - 'a' + 10;
    if ('A' <= c && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The same rule seen per run of hex digits: a non-hex character never forms
// part of a byte, so the one skipped after a lone digit changes nothing.
// Each maximal run splits into pairs from its start; an odd last digit
// stands alone.
acm::Frame byRuns(std::string_view text)
{
    acm::Frame out;
    size_t k = 0;
    while (k < text.size()) {
        if (nibble(text[k]) < 0) {
            ++k;
            continue;
        }
        size_t end = k;
        while (end < text.size() && nibble(text[end]) >= 0)
            ++end;
        for (; k + 1 < end; k += 2)
            out.push_back(static_cast<uint8_t>(nibble(text[k]) << 4 | nibble(text[k + 1])));
        if (k < end)
            out.push_back(static_cast<uint8_t>(nibble(text[k++])));
    }
    return out;
}

void roundTrip(const uint8_t *data, size_t size)
{
    const std::string hex = acm::toHexText(data, size);
    if (hex.size() != 2 * size)
        fail("toHexText does not give two characters a byte");
    for (char c : hex)
        if (!(('0' <= c && c <= '9') || ('A' <= c && c <= 'F')))
            fail("toHexText wrote something other than 0-9A-F");
    const acm::Frame back = acm::fromHexText(hex);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data))
        fail("toHexText -> fromHexText is not the identity");

    // As a person writes it down: lower case, a blank between bytes.
    std::string spaced;
    for (size_t k = 0; k < size; ++k) {
        if (k)
            spaced += ' ';
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * k])));
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * k + 1])));
    }
    const acm::Frame spacedBack = acm::fromHexText(spaced);
    if (spacedBack.size() != size || !std::equal(spacedBack.begin(), spacedBack.end(), data))
        fail("spaced lower-case HexText does not read back");
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const acm::Frame bytes = acm::fromHexText(text);

    size_t hexDigits = 0;
    for (char c : text)
        hexDigits += nibble(c) >= 0;
    // Every hex digit lands in exactly one byte and a byte holds one or two.
    if (bytes.size() > hexDigits)
        fail("more bytes than hex digits");
    if (bytes.size() < (hexDigits + 1) / 2)
        fail("fewer bytes than pairs of hex digits");
    // Each byte uses up a two-character window (one at the very end).
    if (bytes.size() > (size + 1) / 2)
        fail("more bytes than two-character windows");
    if (hexDigits == size && bytes.size() != (size + 1) / 2)
        fail("pure hex text not read as pairs");

    if (bytes != byRuns(text))
        fail("bytes differ from the pairs of each hex run");

    // What it produces reads back unchanged once written out again.
    const acm::Frame again = acm::fromHexText(acm::toHexText(bytes));
    if (again != bytes)
        fail("fromHexText output does not survive another round trip");

    roundTrip(data, size);
    return 0;
}
