// A change of the IPv4 unicast routing table: text "ROUTE ADDED" or "ROUTE REMOVED".
#pragma once

#include <message.h>

class routemsg : public message {
};
