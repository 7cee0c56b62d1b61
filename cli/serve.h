// acmeter-cli serve: polls the meters of one line (from the command line)
// or of many (from a TOML file, --config) and serves what they read on
// GET /metrics in the Prometheus text format. prometheus-cpp writes the
// exposition and its HTTP server (civetweb) answers.
#pragma once

#include "cli/command_line.h"

// Serves at the listen address and polls every line until SIGINT or SIGTERM
// (0); SIGHUP reloads the file. Exit 2 for a file that does not check,
// 3 when the listen address cannot be taken or (one line from the command
// line) its port is there but does not open. A port that is not there yet
// is looked for, one that vanishes is watched for; acmeter_up is 0 for as
// long as it lasts. Never writes to a meter.
int runServe(const CliLine &line);
