// POSIX half of the platform layer: modules, libraries and the runtime's environment.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tolvex::platform {
namespace {

std::u16string widen(const std::string& bytes) {
    std::u16string wide(bytes.size() * 2 + 1, u'\0');
    const int units = utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                                  static_cast<int>(wide.size()));
    wide.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
    return wide;
}

std::string narrow(const std::u16string& wide) {
    if (wide.empty()) return {};
    const int bytes = utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), out.data(), bytes);
    return out;
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Libraries on Linux end in ".so" where their Windows names end in ".dll" (browsers load
// plug-ins only from ".so" files), so a fixed Windows module name also names the ".so" file of
// the same stem.
bool namesModule(const char* name, const char* fileName) {
    if (std::strcmp(fileName, name) == 0) return true;
    const std::size_t length = std::strlen(name);
    constexpr std::size_t kDll = 4;  // ".dll"
    if (length <= kDll || std::strcmp(name + length - kDll, ".dll") != 0) return false;
    return std::strlen(fileName) == length - 1 &&
           std::strncmp(fileName, name, length - kDll) == 0 &&
           std::strcmp(fileName + length - kDll, ".so") == 0;
}

std::optional<std::u16string> fitModulePath(const std::string& path) {
    std::u16string wide = widen(path);
    if (wide.size() + 1 > kModulePathCapacity) return std::nullopt;
    return wide;
}

std::optional<std::string> executablePath() {
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// One object loaded in the process, as the system's module list shows it: the address where
// its image begins (the counterpart of a Windows module handle, the image base) and its path.
// The executable comes first and has no name of its own in the list.
struct LoadedObject {
    ModuleHandle base;
    std::string path;  // empty for the executable
    bool executable;
    // The address ranges its loaded segments occupy, [start, end).
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;
};

std::vector<LoadedObject> loadedObjects() {
    // No exception may leave the callback through the C library's frames: running out of
    // memory stops the walk and is raised once the walk has returned.
    struct Walk {
        std::vector<LoadedObject> objects;
        bool outOfMemory = false;
    } walk;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* state = static_cast<Walk*>(data);
            std::vector<LoadedObject>* list = &state->objects;
            // The image begins at its lowest loaded segment: for a shared object or a
            // position-independent executable that is the load address itself, for a fixed
            // executable the address it was linked at, so no loaded image has a null base.
            ElfW(Addr) lowest = 0;
            bool found = false;
            const bool executable = list->empty();
            try {
                std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;
                for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& header = info->dlpi_phdr[i];
                    if (header.p_type != PT_LOAD) continue;
                    if (!found || header.p_vaddr < lowest) {
                        lowest = header.p_vaddr;
                        found = true;
                    }
                    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
                    segments.emplace_back(start, start + header.p_memsz);
                }
                list->push_back({reinterpret_cast<ModuleHandle>(info->dlpi_addr + lowest),
                                 info->dlpi_name ? std::string(info->dlpi_name) : std::string(),
                                 executable, std::move(segments)});
            } catch (const std::bad_alloc&) {
                state->outOfMemory = true;
                return 1;
            }
            return 0;
        },
        &walk);
    if (walk.outOfMemory) throw std::bad_alloc();
    return std::move(walk.objects);
}

}  // namespace

ModuleHandle moduleHandle(const char* name) {
    // The objects are matched by their file name, as the system's module lookup matches a
    // module's base name; the executable by the name of its file, as on Windows. No name at
    // all names the executable, as it does for the system.
    const std::vector<LoadedObject> objects = loadedObjects();
    for (const LoadedObject& object : objects) {
        if (object.executable) {
            if (!name) return object.base;
            const std::optional<std::string> path = executablePath();
            if (path && std::strcmp(baseName(path->c_str()), name) == 0) return object.base;
        } else if (name && !object.path.empty() &&
                   namesModule(name, baseName(object.path.c_str()))) {
            return object.base;
        }
    }
    return nullptr;
}

ModuleHandle moduleContaining(const void* address) {
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    for (const LoadedObject& object : loadedObjects()) {
        for (const auto& [start, end] : object.segments) {
            if (where >= start && where < end) return object.base;
        }
    }
    return nullptr;
}

std::optional<std::u16string> moduleFileName(ModuleHandle module) {
    if (!module) {
        const std::optional<std::string> path = executablePath();
        if (!path) return std::nullopt;
        return fitModulePath(*path);
    }
    for (const LoadedObject& object : loadedObjects()) {
        if (object.base != module) continue;
        if (object.executable) {
            const std::optional<std::string> path = executablePath();
            if (!path) return std::nullopt;
            return fitModulePath(*path);
        }
        if (object.path.empty()) return std::nullopt;
        return fitModulePath(object.path);
    }
    return std::nullopt;
}

LibraryHandle loadLibrary(const std::u16string& path) {
    if (path.empty()) return nullptr;
    return dlopen(narrow(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findExport(LibraryHandle library, const char* name) {
    if (!library || !name) return nullptr;
    void* symbol = dlsym(library, name);
    if (!symbol) return nullptr;
    // dlsym also searches the libraries that this one depends on (it would find the C
    // library's malloc through any library); a Windows module offers only its own exports,
    // so a symbol that another object defines is not this library's export.
    link_map* own = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || !own) return nullptr;
    Dl_info info{};
    link_map* owner = nullptr;
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
        owner != own) {
        return nullptr;
    }
    return symbol;
}

void freeLibrary(LibraryHandle library) {
    if (library) dlclose(library);
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string currentLocaleName() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? std::string(name) : std::string();
}

bool hasRegistry() {
    return false;
}

SettingRead<std::u16string> registryText(SettingStore, const std::u16string&,
                                         const std::u16string&) {
    return {};
}

SettingRead<std::string> readSmallFile(const std::u16string& path, std::size_t limit) {
    SettingRead<std::string> read;
    // Not blocking: a named pipe in the file's place would otherwise wait for a writer.
    const int file = open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        const int error = errno;
        struct stat link {};
        // A link whose target is gone is there all the same: someone meant a file to be read.
        if (error == ENOENT && lstat(narrow(path).c_str(), &link) == 0) {
            read.found = SettingFound::Unreadable;
            read.problem = "a link to nothing";
            return read;
        }
        if (error == ENOENT || error == ENOTDIR) return read;
        errno = error;
        read.found = SettingFound::Unreadable;
        read.problem = std::string("file: ") + std::strerror(errno);
        return read;
    }
    read.found = SettingFound::Unreadable;
    struct stat status {};
    if (fstat(file, &status) != 0) {
        read.problem = std::string("file: ") + std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        read.problem = "a folder, not a file";
    } else if (!S_ISREG(status.st_mode)) {
        read.problem = "not a plain file";
    } else if (static_cast<unsigned long long>(status.st_size) > limit) {
        read.problem = "larger than " + std::to_string(limit) + " bytes";
    } else {
        // Read to its end, one byte beyond the limit at most: the file may grow meanwhile.
        std::string text;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(file, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                read.problem = std::string("file: ") + std::strerror(errno);
                break;
            }
            if (text.size() + static_cast<std::size_t>(got) > limit) {
                read.problem = "larger than " + std::to_string(limit) + " bytes";
                break;
            }
            if (got == 0) {
                read.found = SettingFound::Text;
                read.text = std::move(text);
                break;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(file);
    return read;
}

}  // namespace tolvex::platform
