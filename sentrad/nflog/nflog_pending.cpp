// The firewall log comes with the NFLOG work.
#include "nflog/nflog.h"

void gpio_nflog_start(sentrad_context *) {}
