#pragma once
#include <stddef.h>

// Asserts a field's offset and width inside a fixed binary layout.
#define BOOT_FIELD(type, field, offset, width)                                                                         \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset");                                      \
    static_assert(sizeof(((type*)nullptr)->field) == (width), #type "." #field " width")
