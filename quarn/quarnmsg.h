// Raw text received from the tracking server, as one read delivered it.
#pragma once

#include <message.h>

class quarnmsg : public message {
};
