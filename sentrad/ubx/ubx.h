// The UBX engine: the only writer of UBX frames to the receiver. It tracks configuration
// messages until the receiver acknowledges them (resending every 5 s, at most 7 sends),
// examines every frame the receiver sends (consuming answers meant for the engine),
// feeds AssistNow data to the receiver and serves the receiver admin commands.
#pragma once

#include <cstddef>

struct gps_service;
struct sentrad_context;

// The daemon's start-up, before the GPS service is set up: the engine (below), the
// receiver restarts of the health checks, the odometer set-up when configured.
// Termination: the engine's shutdown (below).
void gpio_ubx_setup(sentrad_context *ctx);
void gpio_ubx_teardown(sentrad_context *ctx);

// The engine starts empty.
void gpio_ubx_init(gps_service *service);
// Termination: stops an AssistNow transfer and forgets every pending message.
void gpio_ubx_shutdown(gps_service *service);

// Frames one message and writes it to the receiver (nothing when it is closed). CFG
// messages (class 0x06) and id 0x13 are tracked until acknowledged. A payload above
// 65535 bytes is refused (-1); otherwise 0.
int ubx_send(gps_service *service, unsigned char cls, unsigned char id, const unsigned char *payload,
             std::size_t length);
// Number of messages waiting for an acknowledgement.
std::size_t ubx_pending_count(const gps_service *service);

// A complete frame from the receiver (sync bytes, class, id, 16-bit length n, n payload
// bytes, checksum: 8 + n bytes readable). 0: consumed, it does not reach the queue;
// anything else: forward it.
int ubx_handle_frame(gps_service *service, const unsigned char *frame);

// Starts the transfer of the configured AssistNow file to the receiver; its texts go to
// the log and, when `client` > 0, to that descriptor.
void ubx_assist_start(gps_service *service);
void ubx_assist_start_for(gps_service *service, int client);

// Admin commands (one-shot timer callbacks whose data is an admin_request they own).
void gpio_ubx_cmd_version(void *request);     // "gpsversion"
void gpio_ubx_cmd_assist_file(void *request); // "assist_file" [file]
void gpio_ubx_cmd_assist_load(void *request); // "assist_load"
void gpio_ubx_cmd_restart(void *request);     // "gpsrestart" [hot|warm|cold]
void gpio_ubx_cmd_baud(void *request);        // "gpsbaud" <rate>
void gpio_ubx_cmd_nmearate(void *request);    // "nmearate" <msgtype> [<rate>]
void gpio_ubx_cmd_nmeaquery(void *request);   // "nmeaquery" <msgtype>
void gpio_ubx_cmd_save(void *request);        // "gps_save"

// Dead-reckoning commands.
void gpio_ubx_cmd_ekfstatus(void *request);      // "ekfstatus"
void gpio_ubx_cmd_ekfdisable(void *request);     // "ekfdisable"
void gpio_ubx_cmd_ekfenable(void *request);      // "ekfenable"
void gpio_ubx_cmd_ekfon(void *request);          // "ekfon"
void gpio_ubx_cmd_ekfoff(void *request);         // "ekfoff"
void gpio_ubx_cmd_ekfreset(void *request);       // "ekfreset"
void gpio_ubx_cmd_ekfsettings(void *request);    // "ekfsettings"
void gpio_ubx_cmd_esfon(void *request);          // "esfon"
void gpio_ubx_cmd_esfoff(void *request);         // "esfoff"
void gpio_ubx_cmd_esfsettings(void *request);    // "esfsettings"
void gpio_ubx_cmd_esfcalibration(void *request); // "esfcalibration"
void gpio_ubx_cmd_esfalg(void *request);         // "esfalg"
void gpio_ubx_cmd_resetalg(void *request);       // "resetalg"
void gpio_ubx_cmd_gyro_invert(void *request);    // "gyro_invert"
void gpio_ubx_cmd_gyro_revert(void *request);    // "gyro_revert"
void gpio_ubx_cmd_direction(void *request);      // "direction" [invert|revert]
void gpio_ubx_cmd_odometer(void *request);       // "odometer" [on|off] [profile P] [speed S] [distance d]
void gpio_ubx_cmd_odomsg(void *request);         // "odomsg" [on|off]
