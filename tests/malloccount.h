// The shared counters of the preloaded allocation counter.
#pragma once

enum allockind {
    alloc_project,
    alloc_x11,
    alloc_xcb,
    alloc_toolkit,
    alloc_libc,
    alloc_other,
    nallockinds
};

inline const char *const allockindnames[nallockinds] = {
    "vorbel's own code", "libX11", "libxcb", "Xt and Motif", "libc", "other"};

struct alloccounts {
    long calls[nallockinds];
};
