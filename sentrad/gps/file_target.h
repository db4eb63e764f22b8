// File targets: the GPS stream appended to a log file that is rotated by size.
//
// A file is opened only once the system is up ("/var/run/tessaro.run" exists); missing
// directories are created. A file whose directories are all on the root partition is
// held to 10 MiB and one rotated file, with three warnings logged once per target.
// Every 10 s a file at or above its limit is renamed to "<path>.01" (older "<path>.NN"
// and "<path>.NN.gz" move up by one, up to the rotation count) and reopened, and the
// compression command runs on "<path>.01" in the background.
#pragma once

#include <string>

struct gps_service;
struct gps_target;

// Opens the target's file; 0, or -1 (the target stays closed and is retried later).
int gpio_gps_file_open(gps_target *target);

// Creates the missing directories of the file's directory chain (mode 0755); true when
// one of them is a mount point (the file is then not on the root partition).
bool gpio_gps_mkdir(const char *path);

// Creates the 10 s rotation timer unless it exists.
void gpio_gps_rotation_arm(gps_service *service);
// The rotation timer's callback (data: the service); deletes itself when no file is open.
void gpio_gps_rotation_tick(void *service);

// The compression command for a rotated file: "<command> <path>.01", or
// "gzip -f <path>.01" without a command.
std::string gpio_gps_rotation_command(const gps_target *target);

// Test seams: the system-up marker, the mount-point test of one directory, and the
// runner of the compression command (default: exec_detached through the shell).
void gpio_gps_set_run_marker(const char *path);
void gpio_gps_set_mount_probe(bool (*is_mount_point)(const char *directory));
void gpio_gps_set_compress_runner(int (*run)(const char *command, int use_shell));
