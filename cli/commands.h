// The commands that ask the meters they name and end: read, set (with its
// read-back), read-registers and write-register; and watch, which polls in
// rounds until stopped. Polls are judged by acm::isPollAnswerFrom, records
// made by protocol/reading.h, writes driven by protocol/write_cycle.h.
#pragma once

#include "cli/command_line.h"
#include "cli/meter_link.h"
#include "cli/profile.h"
#include "protocol/reading.h"

#include <string>
#include <vector>

struct Poller {
    MeterLink &link;
    const CliLine &line;
    char separator;

    Line::Outcome poll(uint8_t address);
    acm::Record reading(uint8_t address, const Line::Outcome &o) const;
    std::string text(const acm::Record &r) const;
};

// One setting on its way to a meter: its row, the value written (clamped
// and scaled, or the list position), and how messages name both.
struct SettingWrite {
    const acm::RegisterRow *row = nullptr;
    int32_t value = 0;
    QString name;        // AL-HL, ..., CT, VOLT, INPUT, or a profile's key
    QString valueText;   // what the value means: "9999.9", "100-5", "AC_V"
    // A range position means a CT ratio or a voltage range by this list.
    CliLine::RangeList rangeList = CliLine::NoList;
};

// What became of a setting written.
struct WriteDone {
    bool ok = false;
    QString why;                     // when not: one line, as stderr says it
    std::vector<acm::Frame> words;   // the requests of the write, in order
    QByteArray answer;               // the read-back's poll answer, when one came
};

// Writes the setting to one meter through the write cycle, each word done
// on the meter's echo, then (verify) polls the meter and compares: an echo
// is not proof, since a line that echoes every byte echoes a write too.
// set and apply both write through here.
WriteDone writeSetting(Poller &p, uint8_t address, const SettingWrite &setting, bool verify);

// A record that holds only its event, stamped now.
acm::Record eventRecord(uint8_t address, acm::RecordEvent event);

// Why a request of `what` to a meter came to nothing, in one line.
QString failure(uint8_t address, const QString &what, const Line::Outcome &o, int timeoutMs,
                int tries);

int runRead(Poller &p);
int runSet(Poller &p);
int runReadRegisters(Poller &p);
int runWriteRegister(Poller &p);
// Rounds until a signal, or until standard output takes no more.
int runWatch(Poller &p);
// Commissioning: the devices on a line (scan.cpp); profiles of the meters'
// settings kept, compared and written (profile_commands.cpp).
int runScan(MeterLink &link, const CliLine &line);
int runBackup(Poller &p);
// diff and apply: the file, read and checked whole before the port opens,
// and the profile each meter is held to; 0, or 2 with what is wrong said.
int loadProfiles(const CliLine &line, ProfileFile *file, std::vector<MeterProfile> *meters);
int runDiff(Poller &p, const std::vector<MeterProfile> &meters);
int runApply(Poller &p, const std::vector<MeterProfile> &meters);
