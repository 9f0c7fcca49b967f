// Replaces malloc and its relatives for the whole program (the executable's definitions take
// precedence over the C library's for every shared library too) and hands each call on to the
// C library's own allocator. C, so that the declarations match the C library's exactly.
#include "countingalloc.h"

#include <errno.h>
#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

static __thread int counting;
static unsigned long long counted;
static unsigned long long all;

static void note(void)
{
    __atomic_add_fetch(&all, 1, __ATOMIC_RELAXED);
    if (counting)
        __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
}

void countAllocationsOnThisThread(int on)
{
    counting = on;
}

unsigned long long countedAllocations(void)
{
    return __atomic_load_n(&counted, __ATOMIC_RELAXED);
}

unsigned long long allAllocations(void)
{
    return __atomic_load_n(&all, __ATOMIC_RELAXED);
}

void *malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    note();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    note();
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void free(void *pointer)
{
    __libc_free(pointer);
}
