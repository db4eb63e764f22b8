// Firewall log: NFLOG packets handed to a script.
#pragma once

#include "config/action.h"
#include "runtime/child.h"

struct sentrad_context;
struct nflog_handle;
struct nflog_g_handle;

struct nflog_record {
    child_owner owner; // first: one script at a time
    sentrad_context *context = nullptr;
    bool start = false;
    int group = 0;          // 0 means 7; low 5 bits used
    int payload_length = 0;
    gpio_action_list scripts;
    nflog_handle *handle = nullptr;         // library handle, null when not started
    nflog_g_handle *group_handle = nullptr; // the bound group
    int fd = -1;                            // the handle's socket, registered with the loop
};
