// The component host program: started by the plug-in with one end of an anonymous channel,
// it loads the component library the plug-in names and serves that library's objects across
// it.
#include <cstdio>

#include "host/component_server.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    tolvex::platform::Channel channel = tolvex::platform::inheritedChannel(argc, argv);
    if (!channel) {
        std::fputs("This program is started by the plug-in.\n", stderr);
        return 2;
    }
    tolvex::component_host::ComponentServer server(std::move(channel));
    server.run();
}
