// The operator at the window: picks a setting and enters a value for it,
// in range or far outside it, with the window's decimal separator.
#pragma once

#include <QString>

#include <functional>

class Random;
class TForm1;
namespace acm {
struct RegisterRow;
}

// The window with the port open and polling started, as an operator does it.
void openAndStart(TForm1 &f, const QString &path);

class Operator {
public:
    Operator(TForm1 &f, Random &rnd) : f(f), rnd(rnd) { }

    // Chooses a setting that `recentlyUsed` does not refuse and enters a
    // value for it; returns its code. Done in one go, with no turn of the
    // event loop, as ComboBox4 clears Memo20.
    int prepare(const std::function<bool(int code)> &recentlyUsed);

    // The selector and entry of the last prepare(), for the report.
    QString what;

private:
    QString entryText(const acm::RegisterRow &row);

    TForm1 &f;
    Random &rnd;
};
