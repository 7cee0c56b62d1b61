// The one record every handler of the window reads and writes.
#pragma once

#include <cstdint>

struct OperatingState {
    int32_t LinkGood = 0;
    int32_t WriteRegister = 0;
    uint8_t BlinkPhase = 0;
    uint8_t AlarmState = 0;
    uint8_t PortOpen = 0;
    uint8_t PollingOn = 0;
    uint32_t SilenceTicks = 0;   // saturates instead of wrapping back to a "recent" count
    uint8_t SelectedParameter = 0;
    uint8_t WritePending = 0;
    uint8_t SplitWrite = 0;
    uint8_t HighHalfAcked = 0;
    uint8_t RangeIndex = 0;
    uint8_t InputType = 0;
    uint8_t ChosenRange = 0;
    uint8_t ChosenInputType = 0;
    uint8_t WriteValue[4] = {};
    uint8_t ReceiveBuffer[256] = {};
};
