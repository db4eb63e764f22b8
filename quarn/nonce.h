// The login salt: 32 random bytes as 64 lower-case hex digits, fresh for every login.
// Empty when the random source cannot be opened (the login is still sent).
#pragma once

#include <string>

std::string make_nonce(const char *source = "/dev/urandom");
