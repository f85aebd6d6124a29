// Windows half of the text converters: the system's UTF-8 code page (65001), no flags, no
// default character, so ill-formed input becomes U+FFFD and is never refused.
#include "platform/platform.h"

#include <windows.h>

namespace tolvex::platform {
namespace {

const wchar_t* asWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
wchar_t* asWide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}

}  // namespace

// The system reads a length of -1 as "up to the terminator" and a destination room of 0 as a
// size query even with a destination; neither is what the interface means, so both are
// answered here before the system is called.

int utf16ToUtf8(const char16_t* source, int sourceUnits, char* destination, int destinationBytes) {
    if (!source || sourceUnits <= 0) return 0;
    if (!destination) {
        return WideCharToMultiByte(CP_UTF8, 0, asWide(source), sourceUnits, nullptr, 0, nullptr,
                                   nullptr);
    }
    if (destinationBytes <= 0) return 0;
    return WideCharToMultiByte(CP_UTF8, 0, asWide(source), sourceUnits, destination,
                               destinationBytes, nullptr, nullptr);
}

int utf8ToUtf16(const char* source, int sourceBytes, char16_t* destination, int destinationUnits) {
    if (!source || sourceBytes <= 0) return 0;
    if (!destination) return MultiByteToWideChar(CP_UTF8, 0, source, sourceBytes, nullptr, 0);
    if (destinationUnits <= 0) return 0;
    return MultiByteToWideChar(CP_UTF8, 0, source, sourceBytes, asWide(destination),
                               destinationUnits);
}

}  // namespace tolvex::platform
