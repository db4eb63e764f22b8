// Per-section key handlers of the configuration reader and their shared value helpers.
#pragma once

#include "runtime/context.h"

#include <string>

// Value conventions.
bool cfg_bool(const char *value); // true only for exactly "yes"
int cfg_int(const char *value);   // atoi
void cfg_log_oom(const char *where);

// Sections; each returns 0 (unknown keys are ignored).
int gpio_config_watchdog(sentrad_context *ctx, const char *key, char *value);
int gpio_config_gpio(sentrad_context *ctx, const char *key, char *value);
int gpio_config_switch(sentrad_context *ctx, const char *key, char *value);
int gpio_config_sms(sentrad_context *ctx, const char *key, char *value);
int gpio_config_time(sentrad_context *ctx, const char *key, char *value);
int gpio_config_firewall(sentrad_context *ctx, const char *key, char *value);
int gpio_config_ppp(sentrad_context *ctx, const char *key, char *value);
int gpio_config_modem(sentrad_context *ctx, const char *key, char *value);
int gpio_config_wan(sentrad_context *ctx, const char *key, char *value);
int gpio_config_gps(sentrad_context *ctx, const char *key, char *value);

// [gps] outputs: kind is one of the GPS_TARGET_{UDP,TCP,SERIAL,FILE} bits.
int gpio_config_parse_target(sentrad_context *ctx, unsigned kind, char *value);
int gpio_config_parse_server(sentrad_context *ctx, unsigned kind, char *value);

// Phone-number lists of [sms].
void gpio_read_phone_numbers(std::vector<std::string> &list, const char *value);
void gpio_read_phone_numbers_no_check(std::vector<std::string> &list, const char *value);

// Defaults of every section, applied before each read.
void gpio_config_defaults(sentrad_context *ctx);
