// The progress lines of work done out of order, put back in the serial order.
#include "cmdline/progress.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

void OrderedProgress::stepDone(long long step, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // vsnprintf uses up the list it is given, so the measuring call gets a copy and the writing
    // call the original.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(&line[0], line.size(), format, arguments);
    line.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    va_end(arguments);

    const std::lock_guard<std::mutex> lock(mutex);
    waiting.emplace(step, std::move(line));
    // If steps 1 and 2 finish first, their lines wait; step 0 then prints all three. Printing
    // under the lock keeps two threads from mixing their lines.
    for (auto first = waiting.begin(); first != waiting.end() && first->first == nextStep;
         first = waiting.erase(first), ++nextStep)
        std::fputs(first->second.c_str(), stdout);
}
