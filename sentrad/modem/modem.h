// Modem and SMS entry points used by start-up, the configuration reader, the signals,
// the administration socket and termination.
#pragma once

#include "runtime/child.h"

struct sentrad_context;
struct modem_record;
struct sms_settings;
struct sms_message;

// The daemon's start-up. The SMS/AT worker is forked right after the first read of the
// configuration, before the loop and the services start; the modem set-up later opens the SMS receive socket and powers the declared modems on (bring-up or WAN
// start-up when that command ends). Termination: the WAN of modem1 stopped when it is
// not pppd's, then the SMS receive socket.
void gpio_sms_worker_setup(sentrad_context *ctx);
void gpio_modem_setup(sentrad_context *ctx);
void gpio_modem_teardown(sentrad_context *ctx);

// Bring-up of one modem (loop timer callback; data: modem_record).
void gpio_modem_bringup(void *modem);
// Exit callback of the start-up power command and of the power cycle: the bring-up.
void gpio_modem_bringup_exit(int status, child_owner *owner, int unused);
// Power-cycle step (exit callback of pppd; status 0 from the power-cycle timers):
// switches the modem off and on again, or only pauses, then the bring-up runs.
void gpio_modem_power_cycle(int status, child_owner *owner, int unused);
// Restart of a modem without a child (configuration re-read): a power cycle at the next tick.
void gpio_modem_restart(modem_record *modem);
// WAN mode start-up (loop timer callback; data: modem_record) and its exit callback: the
// bring-up of modem1 in WAN mode.
void gpio_wan_startup(void *modem);
void gpio_wan_startup_exit(int status, child_owner *owner, int unused);
// The carrier watch (modem/wan_watch.h): start (stops a previous watch first; only logs
// "WAN CARRIER check disabled" unless the modem is in WAN mode), its exit-callback form,
// and stop (the power-cycle step).
void gpio_wan_watch_update(modem_record *modem);
void gpio_wan_watch_start_exit(int status, child_owner *owner, int unused);
void gpio_wan_watch_stop(modem_record *modem);
// Termination in WAN mode: the connection marker goes, the WAN script is stopped.
void gpio_wan_terminate(sentrad_context *ctx);

// SMS commands, daemon side. Init opens the receive socket "/var/run/gpio_recv.sock";
// shutdown closes it with every connection still being read and drops the queue.
void gpio_sms_init(sentrad_context *ctx);
void gpio_sms_shutdown(sentrad_context *ctx);
// The receive socket alone: the worker supervision closes it when the worker dies and
// re-opens it 1 s after the restart.
void gpio_sms_socket_open(sms_settings *sms);
void gpio_sms_socket_close(void);
void gpio_sms_socket_reopen_later(sms_settings *sms);
// Appends a received message and schedules its handling; 0, or -12 when the queue is full.
int gpio_sms_enqueue(sms_settings *sms, const sms_message &record);
// Admin commands "roamingon", "roamingoff", "roamingstatus" (data: admin_request).
void gpio_modem_cmd_roamingon(void *request);
void gpio_modem_cmd_roamingoff(void *request);
void gpio_modem_cmd_roamingstatus(void *request);
// Admin command "fakesms" (data: admin_request): a message as if read from modem slot 0.
void gpio_sms_cmd_fakesms(void *request);

// The SMS/AT worker process (entry of the supervised child; data: the context).
[[noreturn]] void gpio_sms_worker(void *ctx);
