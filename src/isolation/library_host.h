// One host process per component library for the plug-in's process: every object of the
// library, of every instance, lives in it, as every object of a library loaded in process
// shares its one copy (its statics, a connection it opened, a cache), and its events come in
// one order. Objects are told apart on the wire by ids the plug-in gives them.
//
// A host that ends (crash, hang past its limit, broken protocol) ends every object of its
// library: their sites answer as ones whose component is gone, and the next object of the
// library starts a fresh host.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "isolation/host_connection.h"
#include "platform/thread_safety.h"

namespace tolvex {

// What an object of the host asks and tells: its requests on the main thread, while one of
// its library's requests waits; its notices on the connection's thread.
class RemoteObject {
  public:
    virtual std::string serveHostRequest(std::string_view request) = 0;
    virtual void notice(std::string_view notice) = 0;

  protected:
    ~RemoteObject() = default;
};

class LibraryHost {
  public:
    // The running host of the library, or a fresh one when there is none or it ended; null
    // when the program cannot be started. Main thread.
    static std::shared_ptr<LibraryHost> forLibrary(const std::u16string& program,
                                                   const std::u16string& libraryPath,
                                                   std::chrono::milliseconds timeLimit);
    // Ends every host of the process: all their channels close at once, then the hosts that
    // do not end by themselves are waited for together, for one grace between them all, and
    // made to end. Later objects start fresh hosts. For the plug-in's unloading.
    static void endAll() noexcept;

    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;
    // Lets the host end without waiting for it; what is left is waited for by the next host's
    // end or by endAll.
    ~LibraryHost();

    // A new id for an object of this host, whose requests and notices go to `object` from now
    // on; `object` stays until leave().
    uint32_t enter(RemoteObject& object);
    // The object is gone; its entry in the host ends with it (told to a host that still runs).
    void leave(uint32_t id) noexcept;

    // Sends the request and answers its Reply, as HostConnection::request does; the host's
    // requests meanwhile go to the objects they come from.
    std::string request(const std::string& frame);
    bool ended() const { return connection_->ended(); }
    void abandon() noexcept { connection_->abandon(); }
    const HostConnection::Traffic& traffic() const { return connection_->traffic(); }

  private:
    // The objects, by id; taken under the lock by the connection's thread for their notices.
    // Shared with that thread, which may outlive the host's object while its process ends.
    struct Objects {
        Mutex lock;
        std::unordered_map<uint32_t, RemoteObject*> byId GUARDED_BY(lock);
        RemoteObject* find(uint32_t id) REQUIRES(lock);
    };

    LibraryHost() = default;
    std::string serve(std::string_view request);
    static void notice(Objects& objects, std::string_view notice);

    std::shared_ptr<Objects> objects_ = std::make_shared<Objects>();
    std::unique_ptr<HostConnection> connection_;
    uint32_t nextId_ = 1;
};

}  // namespace tolvex
