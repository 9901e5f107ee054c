// The C library's system-call layer on this board: standard output and
// standard error end in the firmware's character sink fputc (USART1), one
// byte at a time; there is no input, no file system and no heap.
//
// The C library (newlib-nano, built with its small re-entrancy record) would
// allocate the three standard streams from the heap the first time any of
// them is used. This firmware has no heap, so the streams are built here,
// statically and unbuffered, before main; the library then never allocates
// for them and never needs a buffer. Any request that reaches _sbrk all the
// same is refused and counted (see _sbrk).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The system calls defined below, as the C library calls them.
extern "C" {
_READ_WRITE_RETURN_TYPE _write(int fd, const void* buf, size_t nbyte);
_READ_WRITE_RETURN_TYPE _read(int fd, void* buf, size_t nbyte);
void tavrel_console_streams_init(void);
}

// ---------------------------------------------------------------- local definitions

namespace {

constexpr int STDIN_FD = 0;
constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;
constexpr int STREAM_COUNT = 3;

// Debug halting control and status register: C_DEBUGEN tells whether a
// debugger is attached.
constexpr uintptr_t DHCSR = 0xE000EDF0U;
constexpr uint32_t DHCSR_C_DEBUGEN = 1U << 0;

// ---------------------------------------------------------------- local variables

__FILE streams[STREAM_COUNT];

// ---------------------------------------------------------------- local functions

_READ_WRITE_RETURN_TYPE StreamWrite(struct _reent* reent, void* cookie, const char* buf,
                                    _READ_WRITE_BUFSIZE_TYPE n) {
  (void)reent;
  const __FILE* stream = static_cast<const __FILE*>(cookie);
  return _write(stream->_file, buf, static_cast<size_t>(n));
}

_READ_WRITE_RETURN_TYPE StreamRead(struct _reent* reent, void* cookie, char* buf,
                                   _READ_WRITE_BUFSIZE_TYPE n) {
  (void)reent;
  const __FILE* stream = static_cast<const __FILE*>(cookie);
  return _read(stream->_file, buf, static_cast<size_t>(n));
}

int StreamClose(struct _reent* reent, void* cookie) {
  (void)reent;
  (void)cookie;
  return 0;
}

void SetUpStream(__FILE& stream, int fd, short flags, struct _reent* reent) {
  memset(&stream, 0, sizeof(stream));
  stream._flags = flags;
  stream._file = static_cast<short>(fd);
  stream._data = reent;
  stream._cookie = &stream;
  stream._read = StreamRead;
  stream._write = StreamWrite;
  stream._close = StreamClose;
  // The one-byte buffer every stream carries: unbuffered output goes out
  // character by character and the library needs no buffer of its own.
  stream._bf._base = stream._p = stream._nbuf;
  stream._bf._size = 1;
}

}  // namespace

// ---------------------------------------------------------------- exported data

extern "C" {

// How many times something asked for heap memory. Nothing in this firmware
// does; a debugger that finds this non-zero has found a fault.
volatile uint32_t tavrel_heap_refusals;

// ---------------------------------------------------------------- exported functions

// Start-up, before the static constructors and main: the standard streams,
// unbuffered, marked as initialised so the library leaves them alone.
void tavrel_console_streams_init(void) {
  struct _reent* reent = _REENT;
  SetUpStream(streams[STDIN_FD], STDIN_FD, __SRD | __SNBF, reent);
  SetUpStream(streams[STDOUT_FD], STDOUT_FD, __SWR | __SNBF, reent);
  SetUpStream(streams[STDERR_FD], STDERR_FD, __SWR | __SNBF, reent);
  reent->_stdin = &streams[STDIN_FD];
  reent->_stdout = &streams[STDOUT_FD];
  reent->_stderr = &streams[STDERR_FD];
  reent->__sdidinit = 1;
}

// Standard output and error: each byte through the firmware's sink fputc,
// in order. Either context (the radio event callbacks print from interrupts).
_READ_WRITE_RETURN_TYPE _write(int fd, const void* buf, size_t nbyte) {
  if (fd != STDOUT_FD && fd != STDERR_FD) {
    errno = EBADF;
    return -1;
  }
  FILE* stream = (fd == STDOUT_FD) ? stdout : stderr;
  const unsigned char* bytes = static_cast<const unsigned char*>(buf);
  for (size_t i = 0U; i < nbyte; ++i) {
    (void)fputc(bytes[i], stream);
  }
  return static_cast<_READ_WRITE_RETURN_TYPE>(nbyte);
}

// No input: end of file at once.
_READ_WRITE_RETURN_TYPE _read(int fd, void* buf, size_t nbyte) {
  (void)fd;
  (void)buf;
  (void)nbyte;
  return 0;
}

int _close(int fd) {
  (void)fd;
  errno = EBADF;
  return -1;
}

_off_t _lseek(int fd, _off_t offset, int whence) {
  (void)fd;
  (void)offset;
  (void)whence;
  errno = ESPIPE;
  return -1;
}

// Every descriptor is the console, a character device.
int _fstat(int fd, struct stat* st) {
  (void)fd;
  memset(st, 0, sizeof(*st));
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int fd) {
  (void)fd;
  return 1;
}

// The heap: there is none. Every request is refused with ENOMEM (malloc then
// returns null) and counted in tavrel_heap_refusals; with a debugger attached
// the core also stops on a breakpoint here, so the faulty call is seen where
// it happens. Without a debugger a breakpoint would be a hard fault, so the
// firmware carries on and the caller sees the failure.
void* _sbrk(ptrdiff_t increment) {
  (void)increment;
  tavrel_heap_refusals = tavrel_heap_refusals + 1U;
  if ((*reinterpret_cast<volatile uint32_t*>(DHCSR) & DHCSR_C_DEBUGEN) != 0U) {
    __asm volatile("bkpt #0");
  }
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

}  // extern "C"
