// Copied into a run's folder under the names of libraries the tool needs:
// loaded, it leaves a file there that says so.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void sayLoaded()
{
    const int descriptor = open("loaded-from-the-folder", O_WRONLY | O_CREAT, 0644);
    if (descriptor >= 0)
        close(descriptor);
}
