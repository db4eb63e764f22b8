// Requests from the tracking server: an MS frame around an air message around a record
// with function code 8001 (report a position now) or 8301 (command; 10 = set interval).
//
// check_server_request() runs every check in the order the server's tooling expects and
// logs the first one that fails. Result: 0 accepted (answer MA), 1 refused (answer MN),
// -1 no answer (a position request: the position itself is the answer). A request with
// parts missing is refused, never trusted.
#pragma once

#include <string>

// A position request sets `immediate`; a set-interval command sets `interval` (seconds).
int check_server_request(const std::string &whole, const std::string &id, bool &immediate, int &interval);

// H "MA" rest "@" for 0, H "MN" rest "@" for 1, "" for -1; rest = the text before the
// first "@" without its leading H "MS" (or "MS").
std::string request_answer(const std::string &whole, int result);
