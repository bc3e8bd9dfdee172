/*
 * icv.h: the C interface of the converter modules (C99 and later, C++).
 *
 * A converter module is a shared library named "<FROM>%<TO>.so", for example
 * "IBM-CP935%UTF-8.so", installed in <libdir>/iconv. It exports the six entry
 * points declared here; the modules themselves are compiled against this
 * header, so it is the one definition of their interface. A program either links such a module or,
 * as an iconv framework does, loads it with dlopen() and looks the entry points up with dlsym() by
 * their names; the *_fn types below are their types.
 *
 * Failures are reported the C library's way: -1 (as a pointer from the opens,
 * as a size_t from the conversion calls, as an int from the control call)
 * with errno set: E2BIG, EINVAL, EILSEQ (conversion), ENOMEM (open), EBADF
 * (no converter), ENOTSUP (unknown control request).
 */
#ifndef ICV_ICV_H
#define ICV_ICV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The converter handle; opaque to callers. */
typedef struct conv_state conv_state;

/* What the opens return on failure. */
#define ICV_OPEN_FAILED ((conv_state*)-1)
/* What the conversion calls return on failure. */
#define ICV_FAILED ((size_t)-1)

/* Module files of the two conversions: code page 935 to UTF-8, and back. */
#define ICV_CP935_UTF8_MODULE "IBM-CP935%UTF-8.so"
#define ICV_UTF8_CP935_MODULE "UTF-8%IBM-CP935.so"

/* The entry points have default visibility: a module exports them, and a
 * program that links one finds them, however either is compiled. */
#if defined(__GNUC__)
#define ICV_API __attribute__((visibility("default")))
#else
#define ICV_API
#endif

/* Behaviour word bits: the flags of _icv_open_attr and the value of the
 * CTL_GET_BEHAVIOR / CTL_SET_BEHAVIOR requests. Other bits are kept and
 * reported back but mean nothing. */
enum {
    BHV_SKIP_NUL = 0x0001,           /* whole-buffer mode: drop NUL instead of stopping */
    BHV_SUBSTITUTE_INVALID = 0x0002, /* illegal input -> the target's replacement
                                        (U+FFFD in UTF-8, 0x6F "?" in code page 935) */
    BHV_ILLEGAL_DISCARD = 0x0100,    /* illegal input -> nothing (wins over the others) */
    BHV_ILLEGAL_HEX = 0x0200,        /* illegal input -> "IL--XX" per source byte */
    BHV_ILLEGAL_RESTORE = 0x0400,    /* "IL--XX" in the input -> the byte XX */
    BHV_NON_ID_DISCARD = 0x0800,     /* non-identical character -> nothing */
    BHV_NON_ID_HEX = 0x1000,         /* non-identical -> "NI--XX" per source byte */
    BHV_NON_ID_RESTORE = 0x2000,     /* "NI--XX" in the input -> the byte XX */
    BHV_NON_ID_TRANSLIT = 0x4000     /* non-identical -> transliteration library */
};

/* Control requests of _icv_iconvctl; arg points to one int, written by the
 * GET and IS requests, read by the SET requests. */
enum {
    CTL_GET_BEHAVIOR = 1, /* the whole behaviour word */
    CTL_GET_DISCARD = 2,  /* 1 if either discard bit is set, else 0 */
    CTL_GET_TRANSLIT = 3, /* 1 if BHV_NON_ID_TRANSLIT is set, else 0 */
    CTL_SET_BEHAVIOR = 4, /* replaces the whole word */
    CTL_SET_DISCARD = 5,  /* nonzero: sets both discard bits; 0: clears them */
    CTL_SET_TRANSLIT = 6, /* nonzero: sets BHV_NON_ID_TRANSLIT; 0: clears it */
    CTL_IS_TRIVIAL = 7    /* always 0 */
};

/* Opens a converter (behaviour word 0), or ICV_OPEN_FAILED. */
ICV_API conv_state* _icv_open(void);
/* Opens a converter with the behaviour word `flags`; reserved is unused. */
ICV_API conv_state* _icv_open_attr(int flags, void* reserved);
/* Closes a converter. */
ICV_API void _icv_close(conv_state* cd);
/* Converts from *inbuf into *outbuf, advancing both and their counts. With
 * inbuf or *inbuf null it flushes: writes what the converter still holds
 * and returns to the initial state (with outbuf null too, only resets).
 * Returns the number of bytes converted non-identically, or ICV_FAILED. */
ICV_API size_t _icv_iconv(conv_state* cd, const char** inbuf, size_t* inbytesleft, char** outbuf,
                          size_t* outbytesleft);
/* Reads or changes the behaviour (CTL_*); 0, or -1 with errno set. */
ICV_API int _icv_iconvctl(conv_state* cd, int request, void* arg);
/* Converts one whole buffer in one call (its own converter, flushed at the
 * end); flags: BHV_SKIP_NUL, BHV_SUBSTITUTE_INVALID. Without BHV_SKIP_NUL a
 * NUL byte ends the input. */
ICV_API size_t _icv_iconvstr(const char* input, size_t* input_left, char* output,
                             size_t* output_left, int flags);

/* The entry points' types, for dlsym(). */
typedef conv_state* icv_open_fn(void);
typedef conv_state* icv_open_attr_fn(int flags, void* reserved);
typedef void icv_close_fn(conv_state* cd);
typedef size_t icv_iconv_fn(conv_state* cd, const char** inbuf, size_t* inbytesleft, char** outbuf,
                            size_t* outbytesleft);
typedef int icv_iconvctl_fn(conv_state* cd, int request, void* arg);
typedef size_t icv_iconvstr_fn(const char* input, size_t* input_left, char* output,
                               size_t* output_left, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ICV_ICV_H */
