// The receive path of the real window: chunks from the port, both timers,
// the operator's confirm, START and the address, in any order. One window
// serves every input and is put back to its start-up state before each.
//
// Input: a sequence of operations, each an op byte and its operands (see
// step()). Running out of bytes ends the sequence.
#include "app/form1.h"
#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "serial/comm.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Every frame the window hands to the port; the port itself stays closed.
static std::vector<acm::Frame> sent;

// fontconfig keeps caches of the fonts the window asks for the first time
// it lays out a text; they are Qt's for the life of the process.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

TForm1 *form = nullptr;
// FUZZ_RECEIVE_TRACE=1 prints the state after every op: for reading a
// reproducer, not for fuzzing.
bool trace = false;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_receive: %s\n", what);
    __builtin_trap();
}

#define CHECK(cond, what)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fail(what);                                                                            \
    } while (0)

// The controls as the window starts, put back before every input.
struct Controls {
    QList<QPair<QLineEdit *, QString>> edits;
    QList<QPair<QComboBox *, QPair<int, QString>>> combos;
    QList<QPair<QPushButton *, QString>> buttons;
    QList<QPair<QLabel *, QPair<QString, bool>>> labels;
    int progress = 0;

    void save(TForm1 *f)
    {
        for (QLineEdit *e : f->findChildren<QLineEdit *>())
            if (!qobject_cast<QComboBox *>(e->parent()))
                edits.append({e, e->text()});
        for (QComboBox *c : f->findChildren<QComboBox *>())
            combos.append({c, {c->currentIndex(), c->currentText()}});
        for (QPushButton *b : f->findChildren<QPushButton *>())
            buttons.append({b, b->text()});
        for (QLabel *l : f->findChildren<QLabel *>())
            labels.append({l, {l->text(), l->isHidden()}});
        progress = f->ProgressBar1->value();
    }

    void restore(TForm1 *f) const
    {
        for (const auto &[e, text] : edits)
            if (e->text() != text)
                e->setText(text);
        for (const auto &[c, state] : combos) {
            const QSignalBlocker quiet(c);
            c->setCurrentIndex(state.first);
            c->setEditText(state.second);
        }
        for (const auto &[b, text] : buttons)
            b->setText(text);
        for (const auto &[l, state] : labels) {
            if (l->pixmap().isNull() && l->text() != state.first)
                l->setText(state.first);
            l->setHidden(state.second);
        }
        f->ProgressBar1->setValue(progress);
    }
};

Controls startUp;

// The window's members behind S (control pointers, lamps) as constructed:
// a receive that writes past ReceiveBuffer lands there, inside the same
// allocation, where ASan cannot see it. The span runs from the end of S to
// the end of Scroller, by their order in form1.h, where a comment at the
// members keeps that order.
std::vector<char> membersAfterState;

const char *afterState()
{
    return reinterpret_cast<const char *>(&form->S + 1);
}
size_t afterStateSize()
{
    return reinterpret_cast<const char *>(&form->Scroller + 1) - afterState();
}

// Fails the input when the window opens a message box: every entry given to
// Button2Click was accepted by scaledEntry first, so a box means the window
// and scaledEntry disagree (and exec() would wait forever).
class NoMessageBox : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox *>(watched))
            fail("a message box opened");
        return false;
    }
};

struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    size_t take(size_t want, const uint8_t **out)
    {
        const size_t k = std::min(want, n);
        *out = p;
        p += k;
        n -= k;
        return k;
    }
};

// Short texts drawn from what an operator could type, so that entries and
// addresses are often numbers.
QString typedText(Input &in, const char *alphabet, int maxLength)
{
    const size_t size = std::strlen(alphabet);
    QString t;
    for (int k = in.byte() % (maxLength + 1); k > 0; --k)
        t += QLatin1Char(alphabet[in.byte() % size]);
    return t;
}

// The write the operator confirmed and the requests the meter has echoed
// for it so far: a write may only complete once every register of the
// confirmed value was echoed, high word first.
struct Write {
    bool active = false;
    bool split = false;
    uint8_t reg = 0;
    uint8_t value[4] = {};
    std::vector<acm::Frame> echoed;
} inFlight;

void checkCompletedWrite()
{
    auto is = [](const acm::Frame &f, int reg, uint8_t high, uint8_t low) {
        // The address may have changed in between; the rest is the write.
        return f.size() == acm::FrameLength && f[1] == 0x06 && f[2] == 0 && f[3] == reg &&
            f[4] == high && f[5] == low;
    };
    const Write &w = inFlight;
    CHECK(w.active, "a write completed that was never confirmed");
    if (w.split)
        CHECK(w.echoed.size() == 2 && is(w.echoed[0], w.reg, w.value[0], w.value[1]) &&
                  is(w.echoed[1], w.reg + 1, w.value[2], w.value[3]),
              "a two-register write completed without both halves echoed");
    else
        CHECK(w.echoed.size() == 1 && is(w.echoed[0], w.reg, w.value[0], w.value[1]),
              "a write completed without its register echoed");
    inFlight = {};
}

bool crcGood(const uint8_t *bytes, size_t length)
{
    const acm::Crc c = acm::crc(bytes, length);
    return bytes[length] == c.first && bytes[length + 1] == c.second;
}

void checkState()
{
    const OperatingState &s = form->S;
    for (int32_t flag : {s.LinkGood, int32_t(s.BlinkPhase), int32_t(s.PortOpen),
                         int32_t(s.PollingOn), int32_t(s.WritePending), int32_t(s.SplitWrite),
                         int32_t(s.HighHalfAcked), int32_t(s.ChosenInputType)})
        CHECK(flag == 0 || flag == 1, "a flag is neither 0 nor 1");
    CHECK(s.SelectedParameter < acm::CodeCount, "SelectedParameter past the last code");
    CHECK(!s.HighHalfAcked || (s.SplitWrite && s.WritePending),
          "high half acknowledged outside a pending split write");
    for (QLineEdit *m :
         {form->Memo1, form->Memo2, form->Memo3, form->Memo4, form->Memo5, form->Memo6, form->Memo7,
          form->Memo8, form->Memo9, form->Memo10, form->Memo11, form->Memo12, form->Memo13,
          form->Memo14, form->Memo15, form->Memo16, form->Memo17})
        CHECK(m->text().size() <= 7, "a display field shows more than 7 characters");
    const int bar = form->ProgressBar1->value();
    CHECK(bar >= 0 && bar <= 100, "bar outside 0..100");
}

// One chunk from the port, with what it may and may not change.
void deliver(const uint8_t *bytes, size_t length)
{
    OperatingState &s = form->S;
    const acm::Frame before = form->PendingWriteRequest();
    const OperatingState was = s;
    form->Comm1ReceiveData(form->Comm1, bytes, static_cast<quint16>(length));
    CHECK(std::memcmp(afterState(), membersAfterState.data(), membersAfterState.size()) == 0,
          "a chunk overwrote the window's members behind ReceiveBuffer");

    const bool echo =
        length >= 8 && std::equal(before.begin(), before.end(), bytes) && crcGood(bytes, 6);
    const bool completed = was.WritePending == 1 && s.WritePending == 0;
    const bool highAcked = was.HighHalfAcked == 0 && s.HighHalfAcked == 1;
    if (completed || highAcked) {
        CHECK(echo, "a write completed without the echo of its request");
        inFlight.echoed.push_back(before);
    }
    if (completed)
        checkCompletedWrite();
    if (was.WritePending == 1 && echo)
        CHECK(completed || highAcked, "the echo of the request in flight was not taken");
    CHECK(!(was.WritePending == 0 && s.WritePending == 1), "a chunk started a write");

    const bool whole = length >= acm::AnswerLength && crcGood(bytes, acm::AnswerLength - 2);
    // Another meter's answer, or not a read's: neither good nor bad.
    const bool foreign = whole && (bytes[0] != form->address() || bytes[1] != 0x03);
    const bool answer = whole && !foreign;
    if (was.WritePending == 0) {
        if (was.LinkGood == 0 && s.LinkGood == 1)
            CHECK(answer, "a poll answer accepted without 57 CRC-good bytes of its own");
        if (foreign)
            CHECK(s.LinkGood == was.LinkGood && s.SilenceTicks == was.SilenceTicks,
                  "another meter's answer changed the link");
        else
            CHECK(s.LinkGood == (answer ? 1 : 0), "a good answer rejected or a bad one kept");
        CHECK(s.SplitWrite == was.SplitWrite && s.HighHalfAcked == was.HighHalfAcked,
              "a poll answer changed the write in flight");
    } else if (!completed) {
        CHECK(s.LinkGood == was.LinkGood, "a chunk during a write changed the link state");
    }
}

// The operator's confirm; only with an entry the window takes as a number.
void confirm(Input &in)
{
    OperatingState &s = form->S;
    s.SelectedParameter = in.byte() % acm::CodeCount;
    const QString entry = typedText(in, "0123456789.-+e ,", 8);
    form->Memo20->setText(entry);
    const acm::RegisterRow *row = acm::rowForCode(s.SelectedParameter);
    const bool usesEntry = row && row->code != acm::CodeRange && row->code != acm::CodeInputType;
    if (s.LinkGood == 1 && usesEntry &&
        !acm::entryValue(*row, form->Memo20->text().toStdString(),
                         TForm1::decimalSeparator().toLatin1()))
        return;   // would open the "not a valid floating point value" box
    const bool takes = s.LinkGood == 1 && row;
    form->Button2Click();
    if (!takes)
        return;
    CHECK(s.WritePending == 1 && s.HighHalfAcked == 0, "a confirm did not start a write");
    CHECK(s.WriteRegister == row->reg, "write aimed at another register");
    int64_t value;
    if (row->write == acm::WriteRule::Split) {
        CHECK(s.SplitWrite == 1, "a two-register value not written in halves");
        value = int32_t(uint32_t(s.WriteValue[0]) << 24 | uint32_t(s.WriteValue[1]) << 16 |
                        uint32_t(s.WriteValue[2]) << 8 | s.WriteValue[3]);
    } else {
        CHECK(s.SplitWrite == 0, "a one-register value written in halves");
        const uint16_t word = uint16_t(s.WriteValue[0] << 8 | s.WriteValue[1]);
        value = row->lowest < 0 ? int16_t(word) : word;
    }
    CHECK(value >= row->lowest && value <= row->highest, "written value outside the limits");
    inFlight = {true,
                row->write == acm::WriteRule::Split,
                static_cast<uint8_t>(row->reg),
                {s.WriteValue[0], s.WriteValue[1], s.WriteValue[2], s.WriteValue[3]},
                {}};
    if (row->code == acm::CodeRange)
        CHECK(value < acm::CtCount, "range written past the lists");
}

void tick1()
{
    const OperatingState was = form->S;
    const acm::Frame pending = form->PendingWriteRequest();
    sent.clear();
    form->Timer1Timer();
    if (was.PortOpen != 1 || was.PollingOn != 1) {
        CHECK(sent.empty(), "sent while stopped");
        return;
    }
    CHECK(sent.size() == 1, "one tick, not one frame");
    const acm::Frame &f = sent.front();
    CHECK(f.size() == acm::FrameLength && crcGood(f.data(), 6), "a frame on the wire is malformed");
    CHECK(f[0] == form->address(), "a frame for another address");
    if (was.WritePending == 0) {
        CHECK(f == acm::pollRequest(form->address()), "a poll that is not the poll request");
    } else {
        // The meter echoes what it got; that echo must be what completes it.
        CHECK(acm::isEchoOf(f.data(), f.size(), pending),
              "a write that its own echo would not acknowledge");
    }
}

void answer(Input &in)
{
    acm::Frame f{form->address(), 0x03, 2 * acm::RegisterCount};
    for (int k = 0; k < 2 * acm::RegisterCount; ++k)
        f.push_back(in.byte());
    const uint8_t how = in.byte();
    // Now and then another meter's answer on a shared line, or another
    // function's: as whole and CRC-good as the meter's own.
    if (how & 8)
        ++f[0];
    if (how & 16)
        f[1] = 0x04;
    const acm::Crc c = acm::crc(f.data(), f.size());
    f.push_back(c.first);
    f.push_back(c.second);
    for (int k = how & 3; k > 0; --k)
        f.push_back(in.byte());   // trailing noise in the same chunk
    if (how & 4) {
        // The same answer in two chunks, as when a gap falls inside it.
        const size_t cut = 1 + in.byte() % (f.size() - 1);
        deliver(f.data(), cut);
        checkState();
        deliver(f.data() + cut, f.size() - cut);
    } else {
        deliver(f.data(), f.size());
    }
}

void echo(Input &in)
{
    acm::Frame f = form->PendingWriteRequest();
    const uint8_t how = in.byte();
    switch (how % 5) {
    case 0:
        break;
    case 1:   // line noise: the CRC no longer fits
        f[in.byte() % f.size()] ^= std::max<uint8_t>(1, in.byte());
        break;
    case 2: {   // a well-formed frame that is not this echo: other address,
                // register or value, e.g. the late echo of an earlier write
        f.resize(6);
        f[in.byte() % 6] ^= std::max<uint8_t>(1, in.byte());
        const acm::Crc c = acm::crc(f.data(), f.size());
        f.push_back(c.first);
        f.push_back(c.second);
        break;
    }
    case 3: {   // exception answer: the function with its top bit set and a code
        f = {f[0], uint8_t(f[1] | 0x80), in.byte()};
        const acm::Crc c = acm::crc(f.data(), f.size());
        f.push_back(c.first);
        f.push_back(c.second);
        break;
    }
    case 4:   // the echo with more behind it in the same chunk
        for (int k = 1 + (how / 5) % 8; k > 0; --k)
            f.push_back(in.byte());
        break;
    }
    deliver(f.data(), f.size());
}

void choose(Input &in)
{
    QComboBox *const boxes[] = {form->ComboBox4, form->ComboBox7, form->ComboBox9,
                                form->ComboBox10};
    QComboBox *box = boxes[in.byte() % 4];
    const uint8_t pick = in.byte();
    const QString t = pick < 200 && box->count() > 0
        ? box->itemText(pick % box->count())
        : typedText(in, "0123456789ACDEHILNORTV-._/", 7);
    box->setEditText(t);   // as the operator picks or types it: the handler runs
}

void key(Input &in)
{
    static const char keys[] = "0123456789.-+e,x\b";
    const char c = keys[in.byte() % (sizeof keys - 1)];
    QKeyEvent press(QEvent::KeyPress, c == '\b' ? Qt::Key_Backspace : Qt::Key_unknown,
                    Qt::NoModifier, c == '\b' ? QString() : QString(QLatin1Char(c)));
    QCoreApplication::sendEvent(form->Memo20, &press);
}

void step(Input &in)
{
    OperatingState &s = form->S;
    const OperatingState was = s;
    const uint8_t op = in.byte() % 11;
    switch (op) {
    case 0: {   // a chunk of any bytes, as the port delivers it
        const uint8_t *bytes;
        size_t want = in.byte();
        want = (want | size_t(in.byte()) << 8) % 2049;
        const size_t length = in.take(want, &bytes);
        deliver(bytes, length);
        break;
    }
    case 1:
        tick1();
        break;
    case 2:
        form->Timer2Timer();
        break;
    case 3:
        confirm(in);
        break;
    case 4:
        answer(in);
        break;
    case 5:
        form->Button3Click();
        break;
    case 6:
        TForm1::setEditText(form->ComboBox5, typedText(in, " 0123456789+-x", 5));
        break;
    case 7:
        s.PortOpen ^= 1;   // walks the send path; the device itself stays closed
        break;
    case 8:
        echo(in);
        break;
    case 9:
        choose(in);
        break;
    case 10:
        key(in);
        break;
    }
    if (trace) {
        static const char *const names[] = {"chunk",  "tick1",  "tick2",   "confirm",
                                            "answer", "start",  "address", "port",
                                            "echo",   "choose", "key"};
        std::fprintf(stderr,
                     "%-8s link %d port %d polling %d pending %d split %d high %d reg %d "
                     "selected %d silence %u address %d entry \"%s\"",
                     names[op], s.LinkGood, s.PortOpen, s.PollingOn, s.WritePending, s.SplitWrite,
                     s.HighHalfAcked, s.WriteRegister, s.SelectedParameter, s.SilenceTicks,
                     form->address(), qPrintable(form->Memo20->text()));
        if (op == 1 && !sent.empty())
            std::fprintf(stderr, " sent %s", acm::toHexText(sent.back()).c_str());
        std::fprintf(stderr, "\n");
    }
    checkState();
    // Only the meter's echo ends a write or takes its high half, apart
    // from the watchdog of the slow tick; only a confirm starts one.
    const bool chunk = op == 0 || op == 4 || op == 8;
    if (!chunk) {
        CHECK(!(was.HighHalfAcked == 0 && s.HighHalfAcked == 1), "high half taken without a chunk");
        if (op != 2)
            CHECK(!(was.WritePending == 1 && s.WritePending == 0), "a write ended without an echo");
        else if (was.WritePending == 1 && s.WritePending == 0) {
            CHECK(s.SilenceTicks > 10, "the watchdog ended a write before the link went silent");
            inFlight = {};
        }
    }
    if (op != 3)
        CHECK(!(was.WritePending == 0 && s.WritePending == 1), "a write started without a confirm");
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    trace = qEnvironmentVariableIntValue("FUZZ_RECEIVE_TRACE") != 0;
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    qApp->installEventFilter(new NoMessageBox);
    form = new TForm1;
    // The window's sends are captured, and the 5 ms pause after each poll is
    // skipped: no port is open, so it would wait for nothing and cap the rate.
    form->transmit = [](const uint8_t *bytes, size_t count) {
        sent.emplace_back(bytes, bytes + count);
    };
    form->pause = [](int) {};
    // Ticks come from the input only.
    form->Timer1->stop();
    form->Timer2->stop();
    startUp.save(form);
    membersAfterState.assign(afterState(), afterState() + afterStateSize());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    form->S = OperatingState{};
    startUp.restore(form);
    form->FormCreate();
    sent.clear();
    inFlight = {};
    checkState();
    Input in{data, size};
    while (!in.empty())
        step(in);
    return 0;
}
