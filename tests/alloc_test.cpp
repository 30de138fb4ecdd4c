// Counts calls of the C library's allocator while the core runs whole
// generations; the core must make none.
#include <gtest/gtest.h>

#include <cstddef>

#include "evolution/breeding.h"
#include "evolution/population.h"
#include "evolution/random.h"
#include "harness/runstart.h"

// The replacements below hand each request to these glibc entry points; calling malloc from inside
// malloc would recurse without end.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);

static bool counting;
static long allocations;

extern "C" void *malloc(std::size_t n)
{
    // The flag adds 1 while counting and 0 otherwise, so requests made outside the measured
    // stretch pass through uncounted.
    allocations += counting;
    return __libc_malloc(n);
}

extern "C" void *calloc(std::size_t n, std::size_t m)
{
    allocations += counting;
    return __libc_calloc(n, m);
}

extern "C" void *realloc(void *p, std::size_t n)
{
    allocations += counting;
    return __libc_realloc(p, n);
}

TEST(alloc_test, generations_allocate_nothing)
{
    counting = true;
    startofrun();
    for (int g = 0; g < 20; g++) {
        breedkids();
        rankkids();
        adoptbest();
    }
    // Switched off before the check, so that anything the test library allocates is not counted.
    counting = false;
    EXPECT_EQ(allocations, 0);
}

TEST(alloc_test, counter_sees_allocations)
{
    counting = true;
    void *p = malloc(16);
    counting = false;
    free(p);
    EXPECT_EQ(allocations, 1);
    // Back to zero, as the test above expects a total of 0 and does not reset it itself.
    allocations = 0;
}
