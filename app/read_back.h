// Which control of the window shows each decoded value, by the register's
// mnemonic (protocol/register_map.cpp names the registers, the window names
// its controls). The table lives in layout.cpp beside the controls it names;
// the bench's peer fills the same fields by it.
#pragma once

#include <string_view>

struct ReadBackField {
    const char *mnemonic;
    const char *control;
};

// Every register shown in a field of its own, in the order a good answer
// fills them: the settings, the input type and the measured value.
extern const ReadBackField ReadBackFields[];
extern const int ReadBackFieldCount;

// The control that shows register `mnemonic`, or nullptr.
const char *readBackControl(std::string_view mnemonic);
