#include "isolation/library_host.h"

#include <map>
#include <utility>
#include <vector>

#include "isolation/wire_messages.h"
#include "site/callback_channel.h"

namespace tolvex {

namespace {

// The hosts of the process by program and library; main thread only.
using HostKey = std::pair<std::u16string, std::u16string>;
std::map<HostKey, std::weak_ptr<LibraryHost>>& runningHosts() {
    static auto* hosts = new std::map<HostKey, std::weak_ptr<LibraryHost>>;
    return *hosts;
}

// Connections closed and not yet waited for: each one's own thread gives its host the moment
// to end. Main thread only.
std::vector<std::unique_ptr<HostConnection>>& endingConnections() {
    static auto* connections = new std::vector<std::unique_ptr<HostConnection>>;
    return *connections;
}

// The connections whose host ended, or whose moment to end is over, are finished with.
void sweepEnding() noexcept {
    std::vector<std::unique_ptr<HostConnection>>& ending = endingConnections();
    std::erase_if(ending,
                  [](const std::unique_ptr<HostConnection>& c) { return c->readyToFinish(); });
}

}  // namespace

std::shared_ptr<LibraryHost> LibraryHost::forLibrary(const std::u16string& program,
                                                     const std::u16string& libraryPath,
                                                     std::chrono::milliseconds timeLimit) {
    auto& hosts = runningHosts();
    const HostKey key{program, libraryPath};
    if (const auto found = hosts.find(key); found != hosts.end()) {
        if (std::shared_ptr<LibraryHost> running = found->second.lock()) {
            if (!running->ended()) return running;
        }
    }
    sweepEnding();
    std::shared_ptr<LibraryHost> host(new LibraryHost);
    host->connection_ = HostConnection::start(
        program, timeLimit, [objects = host->objects_](std::string_view r) { notice(*objects, r); });
    if (!host->connection_) return nullptr;
    hosts[key] = host;
    return host;
}

LibraryHost::~LibraryHost() {
    if (!connection_) return;
    connection_->close();
    try {
        sweepEnding();
        endingConnections().push_back(std::move(connection_));
    } catch (...) {
        // Without room in the list the end is waited for here.
        connection_.reset();
    }
}

void LibraryHost::endAll() noexcept {
    std::vector<std::shared_ptr<LibraryHost>> running;
    for (auto& [key, weak] : runningHosts()) {
        if (std::shared_ptr<LibraryHost> host = weak.lock()) {
            try {
                running.push_back(std::move(host));
            } catch (...) {
                host->connection_->close();
            }
        }
    }
    // Every channel closes first; the hosts then end side by side.
    for (const std::shared_ptr<LibraryHost>& host : running) host->connection_->close();
    for (const std::shared_ptr<LibraryHost>& host : running) host->connection_->finish();
    endingConnections().clear();
    runningHosts().clear();
}

uint32_t LibraryHost::enter(RemoteObject& object) {
    LockGuard<Mutex> guard(objects_->lock);
    const uint32_t id = nextId_++;
    objects_->byId[id] = &object;
    return id;
}

void LibraryHost::leave(uint32_t id) noexcept {
    {
        LockGuard<Mutex> guard(objects_->lock);
        objects_->byId.erase(id);
    }
    try {
        // Not answered: the host ends the entry between the requests it serves.
        wire::Release release;
        release.head.depth = eventBufferDepth.load();
        release.head.object = id;
        connection_->tell(wire::encode(release));
    } catch (...) {
        // Without memory for the frame the entry stays in the host until it ends.
    }
}

std::string LibraryHost::request(const std::string& frame) {
    return connection_->request(frame, [this](std::string_view r) { return serve(r); });
}

RemoteObject* LibraryHost::Objects::find(uint32_t id) {
    const auto found = byId.find(id);
    return found == byId.end() ? nullptr : found->second;
}

namespace {

// Every request and notice of the host begins with the object it comes from.
uint32_t objectOf(std::string_view frame) {
    wire::Reader r(frame);
    return r.u32();
}

}  // namespace

std::string LibraryHost::serve(std::string_view request) {
    const uint32_t id = objectOf(request);
    RemoteObject* object = nullptr;
    {
        LockGuard<Mutex> guard(objects_->lock);
        object = objects_->find(id);
    }
    // A request of an object the plug-in let go of, or never made: the host does not follow.
    if (!object) throw wire::wire_error("a request of no object");
    return object->serveHostRequest(request);
}

void LibraryHost::notice(Objects& objects, std::string_view notice) {
    const uint32_t id = objectOf(notice);
    // Under the lock, so that the object does not leave while its notice is handed over.
    LockGuard<Mutex> guard(objects.lock);
    // The events of an object let go of are dropped, as a detached host part drops them.
    if (RemoteObject* object = objects.find(id)) object->notice(notice);
}

}  // namespace tolvex
