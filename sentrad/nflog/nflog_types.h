// Firewall log: NFLOG packets handed to a script.
#pragma once

#include "config/action.h"
#include "runtime/child.h"

struct sentrad_context;

struct nflog_record {
    child_owner owner; // first: one script at a time
    sentrad_context *context = nullptr;
    bool start = false;
    int group = 0;          // 0 means 7; low 5 bits used
    int payload_length = 0;
    gpio_action_list scripts;
    void *handle = nullptr;       // library handle
    void *group_handle = nullptr; // group handle
    int fd = -1;
};
