/* A C99 program that uses an installed converter module the way an iconv
 * framework does: dlopen() by path, the six entry points by name through the
 * types of icv/icv.h, and the behaviour control. It converts FILE to UTF-8 on
 * standard output in pieces of 7 bytes (so characters are cut), then checks
 * the control requests and the whole-buffer call. Exit status 0 when all went
 * well. Usage: load_module MODULE FILE */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "icv/icv.h"

static int fail(const char* what) {
    fprintf(stderr, "load_module: %s\n", what);
    return 1;
}

/* dlsym's object pointer as a function pointer, the POSIX way. */
#define BIND(var, handle, name)                           \
    do {                                                  \
        *(void**)(&(var)) = dlsym((handle), (name));      \
        if ((var) == NULL) return fail("no entry " name); \
    } while (0)

int main(int argc, char** argv) {
    icv_open_fn* open_fn;
    icv_open_attr_fn* open_attr_fn;
    icv_close_fn* close_fn;
    icv_iconv_fn* iconv_fn;
    icv_iconvctl_fn* iconvctl_fn;
    icv_iconvstr_fn* iconvstr_fn;
    static char text[1 << 20];
    static char out[1 << 22];
    static char whole[1 << 22];
    size_t len, i, out_used = 0;
    conv_state* cd;
    FILE* f;
    void* handle;
    int bits = 0;

    if (argc != 3) return fail("usage: load_module MODULE FILE");
    handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) return fail(dlerror());
    BIND(open_fn, handle, "_icv_open");
    BIND(open_attr_fn, handle, "_icv_open_attr");
    BIND(close_fn, handle, "_icv_close");
    BIND(iconv_fn, handle, "_icv_iconv");
    BIND(iconvctl_fn, handle, "_icv_iconvctl");
    BIND(iconvstr_fn, handle, "_icv_iconvstr");

    f = fopen(argv[2], "rb");
    if (f == NULL) return fail("cannot open the input");
    len = fread(text, 1, sizeof text, f);
    fclose(f);

    cd = open_fn();
    if (cd == ICV_OPEN_FAILED) return fail("_icv_open failed");
    for (i = 0; i < len;) {
        const char* in = text + i;
        size_t piece = len - i < 7 ? len - i : 7;
        size_t inleft = piece;
        char* o = out + out_used;
        size_t oleft = sizeof out - out_used;
        size_t r = iconv_fn(cd, &in, &inleft, &o, &oleft);
        if (r == ICV_FAILED && errno != EINVAL) return fail("_icv_iconv failed");
        if (inleft == piece && r == ICV_FAILED) {
            /* A character longer than what is left: give the rest at once. */
            inleft = len - i;
            r = iconv_fn(cd, &in, &inleft, &o, &oleft);
            if (r == ICV_FAILED) return fail("_icv_iconv failed at the end");
        }
        i = (size_t)(in - text);
        out_used = (size_t)(o - out);
    }
    {
        char* o = out + out_used;
        size_t oleft = sizeof out - out_used;
        if (iconv_fn(cd, NULL, NULL, &o, &oleft) == ICV_FAILED) return fail("flush failed");
        out_used = (size_t)(o - out);
    }
    if (iconvctl_fn(cd, CTL_GET_BEHAVIOR, &bits) != 0 || bits != 0) return fail("CTL_GET_BEHAVIOR");
    bits = BHV_ILLEGAL_HEX;
    if (iconvctl_fn(cd, CTL_SET_BEHAVIOR, &bits) != 0) return fail("CTL_SET_BEHAVIOR");
    bits = 0;
    if (iconvctl_fn(cd, CTL_GET_BEHAVIOR, &bits) != 0 || bits != BHV_ILLEGAL_HEX)
        return fail("CTL_GET_BEHAVIOR after CTL_SET_BEHAVIOR");
    if (iconvctl_fn(cd, 99, &bits) != -1 || errno != ENOTSUP) return fail("request 99");
    close_fn(cd);

    cd = open_attr_fn(BHV_ILLEGAL_DISCARD, NULL);
    if (cd == ICV_OPEN_FAILED) return fail("_icv_open_attr failed");
    if (iconvctl_fn(cd, CTL_GET_DISCARD, &bits) != 0 || bits != 1) return fail("CTL_GET_DISCARD");
    close_fn(cd);

    {
        size_t inleft = len, oleft = sizeof whole;
        if (iconvstr_fn(text, &inleft, whole, &oleft, 0) == ICV_FAILED || inleft != 0)
            return fail("_icv_iconvstr failed");
        if (sizeof whole - oleft != out_used || memcmp(whole, out, out_used) != 0)
            return fail("_icv_iconvstr differs from the piece-wise conversion");
    }
    if (fwrite(out, 1, out_used, stdout) != out_used) return fail("cannot write");
    dlclose(handle);
    return 0;
}
