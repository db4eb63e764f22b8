// Admin commands on the digital I/O and on the message filter. Each is the handler of a
// one-shot timer whose data is its admin_request (see admin_request.h).
#pragma once

void gpio_admin_cmd_show_gpi(void *request);   // "IGN = %d, RST = %d, MDE = %d, IO1 = %d..."
void gpio_admin_cmd_gpi(void *request);        // "%d,%d,%d,%d..."
void gpio_admin_cmd_out_on(void *request);     // PIC output on (unless the PIC is blocked)
void gpio_admin_cmd_out_off(void *request);
void gpio_admin_cmd_hysteresis(void *request); // "ign: A/B , io1: A/B..."
void gpio_admin_cmd_dips(void *request);       // "show_dips" long form, "dips" short form
void gpio_admin_cmd_ledcheck(void *request);   // LED test, three steps 2 s apart
void gpio_admin_cmd_pic(void *request);        // [on|off]; without: "PIC access is ..."
void gpio_admin_cmd_switch(void *request);     // "Switch Ports: ..."

void gpio_admin_cmd_profile(void *request);      // [chain [nr]]
void gpio_admin_cmd_rules(void *request);        // [chain [profile]]
void gpio_admin_cmd_rules_debug(void *request);  // rule states to the log
void gpio_admin_cmd_filter_reset(void *request); // chain [rule]
