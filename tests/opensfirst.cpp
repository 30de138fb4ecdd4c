// Preloaded into the program under test: opens a file before main, as
// libfaketime opens its shared memory, taking the lowest descriptor free.
#include <fcntl.h>

__attribute__((constructor)) static void openfirst()
{
    open("/dev/zero", O_RDONLY);
}
