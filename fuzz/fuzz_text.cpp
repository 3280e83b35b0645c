// The extension rule and the option parser on arbitrary text: the bytes are
// split into words at NUL and blank characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "fuzzsupport.h"
#include "imageio/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    prepareFuzzing();
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == ' ')
            words.emplace_back();
        else
            words.back() += c;
    }
    for (const std::string& word : words) {
        const auto extension = getFileExtension(word);
        if (extension && (extension->empty() || extension->find('.') != std::string::npos))
            __builtin_trap();  // an extension is a non-empty run without dots
    }
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(&word[0]);
    options::resetToDefaults();
    parseCommandLine(static_cast<int>(pointers.size()), pointers.data());
    options::resetToDefaults();
    return 0;
}
