// Loads a library built from the SDK's sample/thread_and_file.cpp and has it read a file on a
// thread of its own: proof that the SDK's declarations and import list reach the system.
//
//   read_in_thread LIBRARY FILE     prints what was read; exit 0, or 1 when anything failed
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: read_in_thread LIBRARY FILE\n", stderr);
        return 1;
    }
    HMODULE library = LoadLibraryW(argv[1]);
    if (!library) {
        std::fprintf(stderr, "read_in_thread: cannot load the library (error %lu)\n",
                     GetLastError());
        return 1;
    }
    using ReadInThread = int32_t (*)(const wchar_t*, char*, uint32_t);
    // Through a plain pointer: the system answers an address of no particular type.
    const auto found = reinterpret_cast<void*>(GetProcAddress(library, "ReadInThread"));
    const auto read = reinterpret_cast<ReadInThread>(found);
    if (!read) {
        std::fputs("read_in_thread: no ReadInThread export\n", stderr);
        return 1;
    }
    char buffer[256] = {};
    const int32_t count = read(argv[2], buffer, sizeof buffer - 1);
    FreeLibrary(library);
    if (count < 0) {
        std::fprintf(stderr, "read_in_thread: ReadInThread answers %d\n", static_cast<int>(count));
        return 1;
    }
    std::fwrite(buffer, 1, static_cast<std::size_t>(count), stdout);
    return 0;
}
