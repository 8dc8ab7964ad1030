/* The boundary between the C library interposers (fakecam_interpose.c) and the fake camera's
 * state (fakecam.cpp). Internal to the fake camera. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What stat reports for a fake node. */
typedef struct {
    unsigned mode;
    unsigned rdevMajor, rdevMinor;
    unsigned uid, gid;
} fakecam_statinfo;

/* n for the path "/dev/video<n>" (one digit), -1 for every other path. */
int fakecam_node_of_path(const char* path);

/* Calls on a fake node or descriptor; -1 with errno set on failure, as the C library. */
int fakecam_open(int node, const char* path, int flags);
int fakecam_stat(int node, const char* path, fakecam_statinfo* info);
int fakecam_is_fd(int fd);
int fakecam_close(int fd);
int fakecam_ioctl(int fd, unsigned long request, void* arg);
void* fakecam_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
/* Logs an munmap that releases a fake mapping; the caller then unmaps. */
void fakecam_munmap_notice(void* addr, size_t length);

/* While a thread is inside the fake camera, its own calls to the C library go straight through. */
void fakecam_guard_enter(void);
void fakecam_guard_leave(void);

#ifdef __cplusplus
}
#endif
