// acmeter-cli's two outputs: data on standard output, a line at a time as
// it comes, and what it has to say on standard error. A reader that goes
// away (EPIPE) ends the work quietly, as it does for any filter; any other
// failed or short write is said once and fails the run.
#pragma once

#include <QString>

#include <functional>
#include <string>

// "acmeter-cli: text" on standard error.
void say(const QString &text);

// Standard output, when it is a regular file ("watch --csv >> plant.csv",
// JSON lines alike): only whole lines stay in it (a write the disk had no
// room for is cut back, a half line left by a killed run is cut away before
// the next), and the header goes only where it is empty, so a file appended
// to run after run, or emptied by logrotate's copytruncate, has one header
// at its top. False, with why, for a file of another column set.
bool adoptStdoutFile(const std::string &header, std::string *why);
bool stdoutIsFile();

// Every line of data goes out here, at once: a collector reads it as it
// comes. False once standard output takes no more.
bool emitLine(const std::string &text);
bool outputClosed();   // the reader went away
bool outputFailed();   // a write failed, said on stderr
inline bool outputGone()
{
    return outputClosed() || outputFailed();
}

// The status of a run whose own verdict is status, given its output.
int withOutput(int status);

// What print wrote through stdio, flushed: a failure is said once and is
// status 1; a reader that went away is no failure, as for watch.
int printed(const std::function<void()> &print);
