// Modem and SMS entry points used by start-up, the configuration reader, the signals
// and termination.
#pragma once

#include "runtime/child.h"

struct sentrad_context;
struct modem_record;
struct sms_settings;

// Bring-up of one modem (loop timer callback; data: modem_record).
void gpio_modem_bringup(void *modem);
// Exit callback of the start-up power command: continues with the bring-up.
void gpio_modem_bringup_exit(int status, child_owner *owner, int unused);
// WAN mode start-up (loop timer callback; data: modem_record) and its exit callback.
void gpio_wan_startup(void *modem);
void gpio_wan_startup_exit(int status, child_owner *owner, int unused);
// Starts or stops the carrier watch of modem1 to match its settings.
void gpio_wan_watch_update(modem_record *modem);

// SMS receive socket "/var/run/gpio_recv.sock".
void gpio_sms_socket_open(sms_settings *sms);
void gpio_sms_socket_close(void);
// Schedules the re-opening of the receive socket after a worker restart (1 s).
void gpio_sms_socket_reopen_later(sms_settings *sms);

// The SMS/AT worker process (entry of the supervised child; data: the context).
void gpio_sms_worker(void *ctx);
