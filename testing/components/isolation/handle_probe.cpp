// Started by the faulty component with inheritance on, with the values of its host's channel
// handles as arguments: exits with how many of them it holds, which should be none.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    int held = 0;
    for (int i = 1; i < argc; ++i) {
        const auto value = static_cast<intptr_t>(std::strtoll(argv[i], nullptr, 10));
        DWORD flags = 0;
        if (value != 0 && GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++held;
    }
    return held;
}
