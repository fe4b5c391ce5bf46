#pragma once

// A fuzz target's own default for one libFuzzer option, for its LLVMFuzzerInitialize.

#include <cstring>
#include <vector>

namespace nimbrel::fuzz {

// Puts `option` ("-name=value") at the front of the fuzzer's command line unless the command
// line gives that option itself. Call it once per process: the fuzzer reads its options from the
// new list, which lives as long as the process.
inline void defaultOption(int* argc, char*** argv, const char* option) {
    const char* equals = std::strchr(option, '=');
    const size_t name = equals ? static_cast<size_t>(equals - option) + 1 : std::strlen(option);
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], option, name) == 0) return;
    }
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, const_cast<char*>(option));
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

}  // namespace nimbrel::fuzz
