// In-band control: what socket outputs send back into the daemon.
//
// "OUTPUT 0:1" / "OUTPUT 0:0" from any output switch the digital output exactly as the
// admin commands "out_on" / "out_off" do. On an output with direction bit 0x200,
// "TSCTL:<command> [argument]" runs an admin command whose reply comes back on that
// output only, as "$GPTXT,TSCTL,<text>" sentences of at most 64 characters of text, and
// "SHELL:<words>" runs "/etc/scripts.d/shell.sh" with the words as its arguments (no shell
// reads them) and puts its output into the stream. The reply of a TSCTL command travels
// through the output's control reply pipe (non-blocking, close-on-exec, made on first
// use); it is read without waiting and written to the output the way the stream is, so
// a client that never reads loses its replies, never the daemon its time. The pipe lives
// as long as the output's record: a reconnect or a re-read keeps it, so a reply that is
// still on its way reaches the pipe and goes out on the new connection.
#pragma once

struct gps_service;
struct gps_target;

// Installs the handlers above into the output reader (start-up, once).
void gpio_gps_inband_setup(gps_service *service);

// "TSCTL:" data of an output with bit 0x200: 0 when the command was dispatched, -1 when
// not (no pipe, empty or unknown command).
int gpio_tsctl_parse(gps_target *output, const char *data, int length);
// "SHELL:" data of an output with bit 0x200: runs the shell script with its words.
void gpio_gps_shell(gps_target *output, const char *data);
// Event-loop callback of a control reply pipe's read end (data: the output).
void gpio_tsctl_reply_reader(int fd, void *output);

// The script that "SHELL:" lines run; a test seam (null: "/etc/scripts.d/shell.sh").
void gpio_gps_set_shell_script(const char *path);
