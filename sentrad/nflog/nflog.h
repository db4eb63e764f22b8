// Firewall log entry points used by start-up.
#pragma once

struct sentrad_context;

// Starts listening on the NFLOG group when [firewall] nflog_start is on.
void gpio_nflog_start(sentrad_context *ctx);
