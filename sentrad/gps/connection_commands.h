// Admin commands of the GPS outputs, handlers after the admin-socket contract: each is
// a one-shot zero-delay timer callback whose data is an admin_request that it owns.
#pragma once

// "connections": the connection table to the requester.
void gpio_gps_cmd_connections(void *request);
// "add_connection" <kind> <value>: adds a temporary output (gone at the next
// configuration re-read) with the configuration syntax of <kind>, then answers
// "Connection added.\n" and the table.
void gpio_gps_cmd_add_connection(void *request);
