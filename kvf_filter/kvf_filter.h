/* Message filter of the GPS outputs: per output chain and profile, rules that let a
 * message type through at most once per time interval and/or travelled distance.
 *
 * Plain C interface of libkvf_filter.so. All state is process-wide; call from one
 * thread only. No function reports an error: malformed input is skipped, unknown chains
 * are created on the fly. Texts returned live in one static buffer (at most 1023
 * characters) that the next kvf_getrules or kvf_getprofiles call overwrites.
 */
#ifndef KVF_FILTER_KVF_FILTER_H
#define KVF_FILTER_KVF_FILTER_H

#include <stdint.h>

#if defined(__GNUC__)
#define KVF_API __attribute__((visibility("default")))
#else
#define KVF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the rules of one configuration line "chain[:profile];name=interval[,distance];...".
 * Returns how many of its rules have a distance greater than 0. */
KVF_API int kvf_config(const char *line);

/* 1: send the `length` raw bytes of `data` to the output of `chain`; 0: drop them.
 * A null chain always gives 1. */
KVF_API int kvf_filter(const char *data, int length, const char *chain);

/* Changes interval and distance of rule `name` in profile 0 of `chain`. */
KVF_API void kvf_modify(const char *chain, const char *name, int interval, int distance);

/* Writes the state of every rule to the system log (LOG_DEBUG). */
KVF_API void kvf_dump(void);

/* Stores a debug level; no other effect. Returns 0. */
KVF_API int kvf_debug(int level);

/* Rule listing of `chain` ("" = all chains) and `profile` (negative = all profiles). */
KVF_API const char *kvf_getrules(const char *chain, int profile);

/* Selects the active profile of `chain`; a negative profile is ignored. */
KVF_API void kvf_profile(const char *chain, int profile);

/* The active profile of `chain` (0 when never set). */
KVF_API int kvf_getprofile(const char *chain);

/* Listing of the active profile of every known chain. */
KVF_API const char *kvf_getprofiles(void);

/* Restarts the time intervals of the rules of `chain`; `which` is "current", "all"
 * (also a null pointer) or a profile number (negative = all profiles). */
KVF_API void kvf_reset(const char *chain, const char *which);

/* Latest odometer values of the receiver (metres): trip distance and total. */
KVF_API void kvf_odoset(uint32_t distance, uint32_t total);

/* Removes every chain and rule; the active profiles stay. */
KVF_API void kvf_clear(void);

#ifdef __cplusplus
}
#endif

#endif
