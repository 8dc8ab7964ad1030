/* Interposers of the C library functions that reach a video node. Calls on "/dev/video<n>" and on
 * the descriptors opened there go to the fake camera; every other call goes to the next
 * definition (the C library, or a sanitizer's interceptor) found with dlsym(RTLD_NEXT).
 *
 * The set is what code built against glibc 2.36 calls on x86-64: open/openat and their 64-bit and
 * fortified (__open_2) forms, stat/lstat/fstatat and their 64-bit forms, the pre-2.33 __xstat
 * family, statx, mmap/mmap64, munmap, ioctl and close. Written in C so that the definitions match
 * the C library's declarations exactly. */
#define _GNU_SOURCE
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fakecam_hooks.h"

/* Per-thread nesting depth of calls into the fake camera. The initial-exec model lets the
   interposers read it without a __tls_get_addr call. */
static __thread int inside __attribute__((tls_model("initial-exec")));

/* These calls nest, so the guard is lifted only when every enter has been matched by a leave. */
void fakecam_guard_enter(void) { ++inside; }
void fakecam_guard_leave(void) { --inside; }

/* The next definition of `name`, looked up once. */
#define REAL(name)                                                                 \
    static __typeof__(&name) real_##name;                                          \
    if (!__atomic_load_n(&real_##name, __ATOMIC_ACQUIRE))                          \
        __atomic_store_n(&real_##name, (__typeof__(&name))dlsym(RTLD_NEXT, #name), \
                         __ATOMIC_RELEASE);

/* O_TMPFILE shares bits with O_DIRECTORY, so the full mask must match; O_DIRECTORY alone carries
   no mode argument. */
static int needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/* The node an open or stat of `path` (relative to `dirfd`) reaches, -1 when none. */
static int node_of(int dirfd, const char* path)
{
    (void)dirfd; /* only absolute paths name a video node */
    /* Inside the guard, the fake camera's own opens and stats go to the C library. A null path
       also goes there and is answered there. */
    if (inside || !path) return -1;
    return fakecam_node_of_path(path);
}

/* errno is taken right after the fake call and restored after the guard is lifted, so the caller
   sees the fake camera's error. */
static int fake_open(int node, const char* path, int flags)
{
    fakecam_guard_enter();
    const int result = fakecam_open(node, path, flags);
    const int error = errno;
    fakecam_guard_leave();
    errno = error;
    return result;
}

/* The mode argument is read only when the flags say it was passed; the int type matches how a
   variadic mode_t is promoted. */
#define MODE_ARG(flags)                 \
    mode_t mode = 0;                    \
    if (needs_mode(flags)) {            \
        va_list ap;                     \
        va_start(ap, flags);            \
        mode = (mode_t)va_arg(ap, int); \
        va_end(ap);                     \
    }

int open(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_open(node, path, flags);
    /* The first call resolves the next open with dlsym and keeps it. Threads racing on that first
       call all store the same pointer. */
    REAL(open);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARG(flags);
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(open64);
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(openat);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    MODE_ARG(flags);
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(openat64);
    return real_openat64(dirfd, path, flags, mode);
}

/* The fortified forms take no mode (they refuse O_CREAT). */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

/* Declared above because these headers, with fortification switched off, do not declare the
   fortified forms. */
int __open_2(const char* path, int flags)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(__open_2);
    return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(__open64_2);
    return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(__openat_2);
    return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_open(node, path, flags);
    REAL(__openat64_2);
    return real___openat64_2(dirfd, path, flags);
}

/* ---- stat family ---- */

static int fake_stat_info(int node, const char* path, fakecam_statinfo* info)
{
    fakecam_guard_enter();
    const int result = fakecam_stat(node, path, info);
    const int error = errno;
    fakecam_guard_leave();
    errno = error;
    return result;
}

/* Works for both struct stat and struct stat64. The inode is 1000 plus the minor number, so minor
   3 gives inode 1003 and each node gets its own inode. */
#define FILL_STAT(st, info)                                          \
    do {                                                             \
        memset((st), 0, sizeof *(st));                               \
        (st)->st_mode = (info).mode;                                 \
        (st)->st_rdev = makedev((info).rdevMajor, (info).rdevMinor); \
        (st)->st_uid = (info).uid;                                   \
        (st)->st_gid = (info).gid;                                   \
        (st)->st_nlink = 1;                                          \
        (st)->st_blksize = 4096;                                     \
        (st)->st_dev = makedev(0, 5);                                \
        (st)->st_ino = 1000 + (info).rdevMinor;                      \
    } while (0)

static int fake_stat(int node, const char* path, struct stat* st)
{
    fakecam_statinfo info;
    if (fake_stat_info(node, path, &info) != 0) return -1;
    FILL_STAT(st, info);
    return 0;
}

static int fake_stat64(int node, const char* path, struct stat64* st)
{
    fakecam_statinfo info;
    if (fake_stat_info(node, path, &info) != 0) return -1;
    FILL_STAT(st, info);
    return 0;
}

int stat(const char* path, struct stat* st)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_stat(node, path, st);
    REAL(stat);
    return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_stat64(node, path, st);
    REAL(stat64);
    return real_stat64(path, st);
}

/* A video node is no link: lstat answers as stat. */
int lstat(const char* path, struct stat* st)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_stat(node, path, st);
    REAL(lstat);
    return real_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st)
{
    const int node = node_of(AT_FDCWD, path);
    if (node >= 0) return fake_stat64(node, path, st);
    REAL(lstat64);
    return real_lstat64(path, st);
}

/* For a fake node, flags such as AT_SYMLINK_NOFOLLOW have no effect. */
int fstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_stat(node, path, st);
    REAL(fstatat);
    return real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags)
{
    const int node = node_of(dirfd, path);
    if (node >= 0) return fake_stat64(node, path, st);
    REAL(fstatat64);
    return real_fstatat64(dirfd, path, st, flags);
}

/* The entry points of binaries built against glibc before 2.33; only compatibility versions of
 * them exist now, so they are served through stat/lstat. */
int __xstat(int ver, const char* path, struct stat* st);
int __xstat64(int ver, const char* path, struct stat64* st);
int __lxstat(int ver, const char* path, struct stat* st);
int __lxstat64(int ver, const char* path, struct stat64* st);

/* ver is ignored, and the call goes through this file's stat, so fake nodes are answered and every
   other path reaches the next stat. */
int __xstat(int ver, const char* path, struct stat* st)
{
    (void)ver;
    return stat(path, st);
}

int __xstat64(int ver, const char* path, struct stat64* st)
{
    (void)ver;
    return stat64(path, st);
}

int __lxstat(int ver, const char* path, struct stat* st)
{
    (void)ver;
    return lstat(path, st);
}

int __lxstat64(int ver, const char* path, struct stat64* st)
{
    (void)ver;
    return lstat64(path, st);
}

/* Fills the same fields as FILL_STAT. The device minor 5 matches st_dev = makedev(0, 5). */
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx)
{
    const int node = node_of(dirfd, path);
    if (node >= 0) {
        fakecam_statinfo info;
        if (fake_stat_info(node, path, &info) != 0) return -1;
        memset(stx, 0, sizeof *stx);
        stx->stx_mask = STATX_BASIC_STATS;
        stx->stx_mode = (unsigned short)info.mode;
        stx->stx_rdev_major = info.rdevMajor;
        stx->stx_rdev_minor = info.rdevMinor;
        stx->stx_uid = info.uid;
        stx->stx_gid = info.gid;
        stx->stx_nlink = 1;
        stx->stx_blksize = 4096;
        stx->stx_ino = 1000 + info.rdevMinor;
        stx->stx_dev_minor = 5;
        return 0;
    }
    REAL(statx);
    return real_statx(dirfd, path, flags, mask, stx);
}

/* ---- descriptors ---- */

static int is_fake_fd(int fd) { return !inside && fakecam_is_fd(fd); }

/* A descriptor counts as fake only outside the guard, so the fake camera's own close calls reach
   the C library. */
int close(int fd)
{
    if (is_fake_fd(fd)) {
        fakecam_guard_enter();
        const int result = fakecam_close(fd);
        const int error = errno;
        fakecam_guard_leave();
        errno = error;
        return result;
    }
    REAL(close);
    return real_close(fd);
}

/* The third argument is always read as a pointer; every fake ioctl passes one. */
int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_fake_fd(fd)) {
        fakecam_guard_enter();
        const int result = fakecam_ioctl(fd, request, arg);
        const int error = errno;
        fakecam_guard_leave();
        errno = error;
        return result;
    }
    REAL(ioctl);
    return real_ioctl(fd, request, arg);
}

static void* fake_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    fakecam_guard_enter();
    void* result = fakecam_mmap(addr, length, prot, flags, fd, offset);
    const int error = errno;
    fakecam_guard_leave();
    errno = error;
    return result;
}

/* Anonymous mappings ignore the descriptor, so they never go to the fake camera, even when fd
   happens to equal a fake one. */
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (!(flags & MAP_ANONYMOUS) && is_fake_fd(fd))
        return fake_mmap(addr, length, prot, flags, fd, offset);
    REAL(mmap);
    return real_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    if (!(flags & MAP_ANONYMOUS) && is_fake_fd(fd))
        return fake_mmap(addr, length, prot, flags, fd, (off_t)offset);
    REAL(mmap64);
    return real_mmap64(addr, length, prot, flags, fd, offset);
}

/* Every unmap outside the guard is reported first so the fake camera can log releases of its
   mappings. The real unmap always follows. */
int munmap(void* addr, size_t length)
{
    if (!inside) {
        fakecam_guard_enter();
        fakecam_munmap_notice(addr, length);
        fakecam_guard_leave();
    }
    REAL(munmap);
    return real_munmap(addr, length);
}
