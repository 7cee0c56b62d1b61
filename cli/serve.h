// acmeter-cli serve: polls the meters on one line and serves what they
// read on GET /metrics in the Prometheus text format. prometheus-cpp writes
// the exposition and its HTTP server (civetweb) answers; this file only
// keeps each meter's state and says which requests are served.
#pragma once

#include "cli/command_line.h"

class MeterLink;

// Serves at line.listen and polls line.addresses every line.intervalMs
// until SIGINT or SIGTERM (0). Exit 3 when the listen address cannot be
// taken or the port is there but does not open. A port that is not there
// yet is looked for once a second, one that vanishes is watched for by the
// adapter; acmeter_up is 0 for as long as it lasts. Never writes to a meter.
int runServe(MeterLink &link, const CliLine &line);
