// The commands that ask the meters they name and end: read, set (with its
// read-back), read-registers and write-register; and watch, which polls in
// rounds until stopped. Polls are judged by acm::isPollAnswerFrom, records
// made by protocol/reading.h, writes driven by protocol/write_cycle.h.
#pragma once

#include "cli/command_line.h"
#include "cli/meter_link.h"
#include "protocol/reading.h"

#include <string>

struct Poller {
    MeterLink &link;
    const CliLine &line;
    char separator;

    Line::Outcome poll(uint8_t address);
    acm::Record reading(uint8_t address, const Line::Outcome &o) const;
    std::string text(const acm::Record &r) const;
};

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
