#include "cmdline/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

FatalErrorHook installedHook = nullptr;

std::string formatMessage(const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

void setFatalErrorHook(FatalErrorHook hook) { installedHook = hook; }

void fatalError(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string message = formatMessage(format, arguments);
    va_end(arguments);

    if (installedHook)
        installedHook(message);

    // Several workers may fail at once; the first one reports, the others
    // wait here until the process is gone.
    static std::mutex fatalMutex;
    fatalMutex.lock();
    std::fflush(stdout);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    // No clean-up on a fatal path: the process ends at once, without running
    // destructors that other workers may still depend on.
    _exit(1);
}

void warningMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string message = formatMessage(format, arguments);
    va_end(arguments);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}
