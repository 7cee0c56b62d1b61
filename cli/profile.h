// Settings profiles: the document backup writes for a meter, which diff
// compares with a meter and apply writes to one. One JSON object a line:
//
//   {"time":"...","address":1,"input":"AC_A","range":"100-5","AL-HI":80,"HI.off":-1,...}
//
// (or a whole file of one object, laid out as a person may write it). The
// settings go under the records' mnemonics, in the meter's units; "input"
// and "range" as the records name them; any may be left out. The file is
// read with QJsonDocument and checked whole before anything is sent, so a
// bad one is refused with nothing written. No I/O here.
#pragma once

#include "protocol/register_map.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

struct ProfileValue {
    const acm::RegisterRow *row = nullptr;
    QString key;       // as the file names it: "input", "range", "AL-HI", ...
    int32_t raw = 0;   // as written to the meter: scaled and rounded, or the list position
    // When rounding to the resolution changed the value: "AL-HI 80.05 is
    // finer than the resolution 0.1".
    QString rounded;
};

struct Profile {
    int line = 0;      // the line of the file its document begins on
    int address = 0;   // 0: the document names none
    int input = -1;    // 0 current (AC_A), 1 voltage (AC_V); -1: not in the profile
    // In the order apply writes them: the input type, then the range (a
    // position on the list of that input type), then the rest in register
    // order.
    std::vector<ProfileValue> values;
};

struct ProfileFile {
    std::vector<Profile> profiles;
    QString error;   // "FILE:LINE: what", the first fault; empty when the file is good
};

// The profiles of a file's text; `name` names the file in messages. With
// strict a value the resolution would round is a fault, as set --strict
// has it; a value beyond the limits always is.
ProfileFile readProfiles(const QString &name, const QByteArray &text, bool strict);

// Which profile each meter is held to. Without --address, each profile's
// own address (every one must name one). With it, a file of one profile
// holds every meter named to it; in a file of several, each meter named
// takes the profile of its address (one it lacks is a fault). Empty when
// good, else what is wrong.
struct MeterProfile {
    uint8_t address;
    const Profile *profile;
};
QString assignProfiles(const ProfileFile &file, const QString &name,
                       const QList<uint8_t> &addresses, bool addressGiven,
                       std::vector<MeterProfile> *out);

// The rows a profile holds, in the order apply writes them: input type,
// range, then every setting of settingRows() that is written (not ON/OF:
// the meter's status word; nor the measured value).
const std::vector<const acm::RegisterRow *> &profileRows();
// A row's key in a profile: "input", "range", or its mnemonic.
QString profileKey(const acm::RegisterRow &row);

// What a meter's poll answer holds for row (a list position for the range).
int32_t meterValue(const acm::RegisterRow &row, const uint8_t *answer);
// The input code of a meter's poll answer: 0 current, anything else voltage.
int meterInput(const uint8_t *answer);

// A value of row as JSON: a number in the meter's units, "AC_A" or "AC_V",
// or the range's text on the list of inputCode (null when on neither).
std::string profileValueJson(const acm::RegisterRow &row, int32_t raw, int inputCode);
// The same as a person reads it: 80, AC_V, 100-5 ("position 20" off the list).
QString profileValueText(const acm::RegisterRow &row, int32_t raw, int inputCode);

// backup's document for a meter from its poll answer: one line, no line end.
std::string profileDocument(const std::string &time, int address, const uint8_t *answer);
