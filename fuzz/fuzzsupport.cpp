#include "fuzzsupport.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/report.h"

void prepareFuzzing()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    setFatalErrorHook([](const std::string& message) { throw FatalErrorReached(message); });
    char pattern[] = "/tmp/tilesmooth-fuzz-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0)
        std::abort();
    // The libraries' and our own messages would flood the fuzzer's output;
    // run-fuzz.sh silences them with -close_fd_mask=2, which keeps the
    // fuzzer's and the sanitizers' reports. Closing standard error here
    // instead would lose those reports as well.
}

std::string writeInputFile(const std::string& name, const std::uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
    return name;
}
