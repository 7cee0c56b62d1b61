// Writes the seed corpora under corpus/: real frames of the meter link built
// with acm::crc, and for fuzz_receive the operator sessions around them as
// op sequences (the op bytes are those of step() in fuzz_receive.cpp).
//   make_seeds DIR     (DIR/fuzz_receive, DIR/fuzz_hextext, ...)
#include "protocol/frame.h"
#include "protocol/register_map.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path root;

void write(const char *target, const char *name, const Bytes &b)
{
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write(const char *target, const char *name, const std::string &s)
{
    write(target, name, Bytes(s.begin(), s.end()));
}

Bytes withCrc(Bytes f)
{
    const acm::Crc c = acm::crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    return f;
}

// The 26 registers of a meter at work: alarms at 100.0 and 20.0 A, a 100-5
// CT, 37.5 A measured, transmitter at 40%.
std::array<uint16_t, acm::RegisterCount> registers()
{
    using namespace acm;
    std::array<uint16_t, RegisterCount> r{};
    r[RegHighAlarm + 1] = 1000;
    r[RegHighOff] = 0xFFF6;   // -10 in the low byte
    r[RegHighDelay] = 5;
    r[RegLowAlarm + 1] = 200;
    r[RegLowOff] = 5;
    r[RegLowDelay] = 5;
    r[RegAveraging] = 10;
    r[RegSampling] = 50;
    r[RegOutputLow + 1] = 0;
    r[RegOutputHigh + 1] = 1000;
    r[RegDecimalPoint] = 1;
    r[RegRange] = 3;       // 100-5
    r[RegInputType] = 0;   // AC_A
    r[RegReturnTime] = 30;
    r[RegMeasured + 1] = 375;
    r[RegAlarm] = 0;
    r[RegTransmitter] = 80;
    r[RegOnOff] = 1;
    return r;
}

Bytes answerFrame(uint8_t address = 1)
{
    Bytes f{address, 0x03, 2 * acm::RegisterCount};
    for (uint16_t v : registers()) {
        f.push_back(v >> 8);
        f.push_back(v & 0xFF);
    }
    return withCrc(f);
}

// The answer acmeter-sim (sim/) gave to 01 03 00 00 00 1A C4 01, and its
// exception answer to the same poll with --exception.
const Bytes simAnswer{0x01, 0x03, 0x34, 0x00, 0x00, 0x03, 0x20, 0x00, 0xf6, 0x00, 0x0a, 0x00,
                      0x00, 0x00, 0x64, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x32, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x01, 0x00,
                      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x01,
                      0xf4, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0xdc, 0xe4};
const Bytes simPollException{0x01, 0x83, 0x04, 0x40, 0xf3};

// fuzz_receive ops
enum : uint8_t { Chunk, Tick1, Tick2, Confirm, Answer, Start, Address, Port, Echo, Choose, Key };

void chunk(Bytes &s, const Bytes &b)
{
    s.push_back(Chunk);
    s.push_back(b.size() & 0xFF);
    s.push_back(b.size() >> 8);
    s.insert(s.end(), b.begin(), b.end());
}

void confirm(Bytes &s, uint8_t code, const char *entry)
{
    static const char alphabet[] = "0123456789.-+e ,";
    s.push_back(Confirm);
    s.push_back(code);
    s.push_back(static_cast<uint8_t>(std::strlen(entry)));
    for (const char *p = entry; *p; ++p)
        s.push_back(static_cast<uint8_t>(std::strchr(alphabet, *p) - alphabet));
}

void answerOp(Bytes &s, uint8_t how, uint8_t cut = 0)
{
    s.push_back(Answer);
    const Bytes a = answerFrame();
    s.insert(s.end(), a.begin() + 3, a.begin() + 3 + 2 * acm::RegisterCount);
    s.push_back(how);
    if (how & 4)
        s.push_back(cut);
}

void receiveSeeds()
{
    const Bytes answer = answerFrame();
    const Bytes highEcho{0x01, 0x06, 0x00, 0x00, 0x00, 0x01, 0x48, 0x0A};
    const Bytes lowEcho{0x01, 0x06, 0x00, 0x01, 0x86, 0x9F, 0xFA, 0x02};
    const Bytes exception{0x01, 0x86, 0x04, 0x43, 0xA3};

    Bytes s;
    chunk(s, answer);
    write("fuzz_receive", "poll_answer", s);

    s = {Port, Start, Tick1};
    chunk(s, simAnswer);
    s.push_back(Tick1);
    chunk(s, simPollException);
    s.insert(s.end(), {Tick2, Tick1});
    chunk(s, simAnswer);
    write("fuzz_receive", "sim_answers", s);

    s = {Port, Start, Tick1};
    chunk(s, answer);
    s.insert(s.end(), {Tick2, Tick1, Tick2});
    chunk(s, Bytes(answer.begin(), answer.begin() + 30));   // cut short
    s.push_back(Tick2);
    write("fuzz_receive", "poll_cycle", s);

    // AL-HI 9999.9: the high word, an exception, then both echoes.
    s = {};
    chunk(s, answer);
    confirm(s, 0, "9999.9");
    s.insert(s.end(), {Port, Start, Tick1});
    chunk(s, exception);
    s.push_back(Tick1);
    chunk(s, highEcho);
    s.push_back(Tick1);
    chunk(s, highEcho);   // a late second echo of the high word
    chunk(s, lowEcho);
    s.push_back(Tick1);
    write("fuzz_receive", "write_split", s);

    // t.aug 50, echoed by the window's own request.
    s = {Port, Start};
    answerOp(s, 0);
    confirm(s, 6, "50");
    s.insert(s.end(), {Tick1, Echo, 1, 3, 0x40, Tick1, Echo, 0, Tick1});
    write("fuzz_receive", "write_single", s);

    // HI.off -9.9: a negative value in one register.
    s = {};
    answerOp(s, 0);
    confirm(s, 1, "-9.9");
    s.insert(s.end(), {Port, Start, Tick1, Echo, 0, Tick1});
    write("fuzz_receive", "write_negative", s);

    // An answer split by a gap, then whole with noise behind it.
    s = {};
    answerOp(s, 4, 20);
    answerOp(s, 2);
    s.insert(s.end(), {Tick2, Tick2});
    write("fuzz_receive", "answer_split", s);

    // A write the meter never confirms: the watchdog gives up.
    s = {};
    chunk(s, answer);
    confirm(s, 3, "-12.5");
    s.insert(s.end(), {Port, Start});
    for (int k = 0; k < 12; ++k)
        s.insert(s.end(), {Tick1, Tick2});
    write("fuzz_receive", "watchdog", s);

    // Range and input type chosen from the lists, typed entry, address 7.
    s = {Address, 1, 8};
    chunk(s, withCrc({7, 0x03, 2 * acm::RegisterCount, 0x00, 0x00}));
    answerOp(s, 0);
    s.insert(s.end(), {Choose, 2, 3, Choose, 1, 1, Choose, 3, 4, Choose, 0, 2});
    s.insert(s.end(), {Key, 1, Key, 2, Key, 10, Key, 5, Key, 16, Key, 3});
    s.insert(s.end(), {Confirm, 11, 0, Port, Start, Tick1, Echo, 0});
    write("fuzz_receive", "choose_and_type", s);

    // A burst at the wrong baud rate fills the largest chunk the port
    // delivers, with an answer at its start; then a good answer, and a
    // well-formed echo of another write while one is pending.
    Bytes burst = answer;
    for (size_t k = burst.size(); k < 2048; ++k)
        burst.push_back(static_cast<uint8_t>(k * 37 + 11));
    s = {};
    chunk(s, burst);
    chunk(s, answer);
    confirm(s, 9, "100");
    s.insert(s.end(), {Echo, 2, 4, 1, Echo, 2, 2, 0x10, Echo, 3, 1, Echo, 0, Echo, 0});
    write("fuzz_receive", "burst_and_other_echo", s);

    // A shared line: answers of another address and of another function,
    // whole and CRC-good, between the meter's own.
    s = {};
    answerOp(s, 8);
    answerOp(s, 16);
    answerOp(s, 0);
    answerOp(s, 8 | 16);
    s.insert(s.end(), {Tick2, Tick2});
    write("fuzz_receive", "foreign_answers", s);
}

void hexSeeds()
{
    const Bytes answer = answerFrame();
    write("fuzz_hextext", "poll_request", acm::toHexText(acm::pollRequest(1)));
    write("fuzz_hextext", "poll_answer", acm::toHexText(answer.data(), answer.size()));
    write("fuzz_hextext", "sim_answer", acm::toHexText(simAnswer.data(), simAnswer.size()));
    write("fuzz_hextext", "echo_spaced", std::string("01 06 00 00 00 01 48 0A"));
    write("fuzz_hextext", "echo_lower", std::string("01060001869ffa02"));
    write("fuzz_hextext", "exception", std::string("01 86 04 43 A3"));
    write("fuzz_hextext", "lone_digits", std::string("1 6 0G0 A"));
}

void integerSeeds()
{
    int n = 0;
    for (const char *t :
         {"1", " 247", "-5", "+12x", "-7 ", "4294967297", "9600", "-2147483648", "  "})
        write("fuzz_integer", ("text_" + std::to_string(n++)).c_str(), std::string(t));
}

void entrySeeds()
{
    int n = 0;
    for (const char *t : {"9999.9", "-1999.9", "0.05", "0.25", "1e3", " 12.5 ", "0,5", "-0", ".5",
                          "5.", "99.995", "2.5e-1"})
        write("fuzz_entry", ("entry_" + std::to_string(n++)).c_str(), std::string(t));
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    for (const Bytes *b : {&simAnswer, &simPollException})
        if (withCrc(Bytes(b->begin(), b->end() - 2)) != *b) {
            std::fprintf(stderr, "a captured frame has a bad CRC\n");
            return 1;
        }
    receiveSeeds();
    hexSeeds();
    integerSeeds();
    entrySeeds();
    return 0;
}
